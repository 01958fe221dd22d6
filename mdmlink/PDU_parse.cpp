#include "PDU_parse.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "concat_join.h"
#include "driver.h"
#include "logging.h"
#include "mdmlink.h"

// Parsing was split from PDU.cpp; its trace lines keep that module name.
#define TRACE_MODULE "PDU"
#include "trace_module.h"

namespace gw::mdmlink {

namespace {

constexpr int TON_MASK = 0x70;
constexpr int TON_ALPHANUMERIC = 0x50;
constexpr int FO_MTI_MASK = 0x03;
constexpr int FO_UDHI = 0x40;
constexpr std::size_t SCTS_OCTETS = 7;

bool all_hex(std::string_view text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Bounds-checked octet reader over validated hexadecimal text.
class Octets {
public:
    explicit Octets(std::string_view hex) : hex_(hex) {}
    std::size_t size() const { return hex_.size() / 2; }
    int at(std::size_t i) const { return hex_pair_to_byte(hex_.data() + 2 * i); }
    std::string_view hex(std::size_t first, std::size_t count) const { return hex_.substr(2 * first, 2 * count); }
    // The two digits of an octet in their semi-octet order (low first).
    std::string swapped(std::size_t i) const { return {hex_[2 * i + 1], hex_[2 * i]}; }

private:
    std::string_view hex_;
};

// count septets packed after fill bits; empty on failure. septets, when
// given, gets the codes before conversion.
bool unpack_text(std::string_view hex, int count, int fill, SevenBitTables tables, std::string& out,
                 std::string* septets = nullptr) {
    if (count <= 0 || static_cast<std::size_t>(count) > PDU_TEXT_MAX) return false;
    const std::string packed(hex);
    std::vector<char> codes(static_cast<std::size_t>(count) + 1);
    if (unpack_7bit_from_hex(packed.c_str(), count, fill, codes.data(), count + 1) != count) return false;
    std::vector<char> iso(static_cast<std::size_t>(count) + 1);
    convert_7bit_to_ISO(codes.data(), count, iso.data(), tables);
    out.assign(iso.data());
    if (septets) septets->assign(codes.data(), static_cast<std::size_t>(count));
    return true;
}

// The last well-formed concatenation element of a header (a later one
// overrides an earlier one; one with a part number outside 1..total is
// ignored, as a receiver should).
ConcatPart find_concat(const Octets& pdu, std::size_t first, std::size_t end) {
    ConcatPart found;
    std::size_t at = first;
    while (at + 2 <= end) {
        const int iei = pdu.at(at);
        const std::size_t length = static_cast<std::size_t>(pdu.at(at + 1));
        const std::size_t data = at + 2;
        if (data + length > end) break;
        ConcatPart c;
        if (iei == 0x00 && length == 3) {
            c = {pdu.at(data), pdu.at(data + 1), pdu.at(data + 2)};
        } else if (iei == 0x08 && length == 4) {
            c = {pdu.at(data) << 8 | pdu.at(data + 1), pdu.at(data + 2), pdu.at(data + 3)};
        }
        if (c.total > 0 && c.seq >= 1 && c.seq <= c.total) found = c;
        at = data + length;
    }
    return found;
}

std::string decode_sender(const Octets& pdu, int digits, int type_of_address, SevenBitTables tables) {
    const std::size_t octets = (static_cast<std::size_t>(digits) + 1) / 2;
    std::string sender;
    if ((type_of_address & TON_MASK) == TON_ALPHANUMERIC) {
        // Letters, packed like a 7-bit text; the length counts semi-octets.
        const int septets = digits * 4 / 7;
        if (septets > 0 && !unpack_text(pdu.hex(3, octets), septets, 0, tables, sender)) sender.clear();
    } else {
        for (std::size_t i = 0; i < octets; ++i) sender += pdu.swapped(3 + i);
        sender.resize(static_cast<std::size_t>(digits));
    }
    if (sender.size() > PDU_SENDER_MAX) sender.clear();
    return sender;
}

}  // namespace

int dcs_alphabet(int dcs) {
    const int alphabet = (dcs >> 2) & 0x03;
    switch (dcs >> 4) {
        case 0x0: case 0x1: case 0x4: case 0x5:  // general data coding, uncompressed
            return alphabet == 3 ? -1 : alphabet;
        case 0xC: case 0xD: return 0;            // message waiting, 7-bit
        case 0xE: return 2;                      // message waiting, UCS2
        case 0xF: return (dcs & 0x04) ? 1 : 0;   // data coding / message class
        default: return -1;                      // compressed or reserved
    }
}

namespace {

// The sender, the service centre's time stamp and the encoding mark; the
// alphabet of the data coding scheme, -1 when it names none.
int decode_envelope(const Octets& pdu, int digits, std::size_t pid_at, SevenBitTables tables, ReceivedSms& out) {
    out.sender = decode_sender(pdu, digits, pdu.at(2), tables);
    const int dcs = pdu.at(pid_at + 1);
    const std::size_t scts = pid_at + 2;
    out.date = pdu.swapped(scts) + "/" + pdu.swapped(scts + 1) + "/" + pdu.swapped(scts + 2);
    out.time = pdu.swapped(scts + 3) + ":" + pdu.swapped(scts + 4) + ":" + pdu.swapped(scts + 5);
    const int alphabet = dcs_alphabet(dcs);
    if (alphabet >= 0) {
        out.encoding = alphabet;
    } else {
        const int bits = dcs & 0x0C;
        out.encoding = bits == 0x04 ? 1 : bits == 0x08 ? 2 : 0;
    }
    return alphabet;
}

// The octets of the user data header with its length octet, 0 without
// one; false when the header runs past the user data.
bool header_octets(const Octets& pdu, int first, std::size_t ud_at, std::size_t& header) {
    header = 0;
    if ((first & FO_UDHI) == 0) return true;
    const std::size_t ud_octets = pdu.size() - ud_at;
    if (ud_octets < 1) return false;
    header = static_cast<std::size_t>(pdu.at(ud_at)) + 1;
    return header <= ud_octets;
}

// 7-bit text: the header's septets and fill bits skipped.
PduDecode decode_septets(const Octets& pdu, int udl, std::size_t header, std::size_t text_at, SevenBitTables tables,
                         ReceivedSms& out) {
    const int header_septets = static_cast<int>((8 * header + 6) / 7);
    const int fill = 7 * header_septets - 8 * static_cast<int>(header);
    const int count = udl - header_septets;
    if (count < 0) return PDU_BAD;
    if (count == 0) return PDU_EMPTY;
    const std::size_t octets = (static_cast<std::size_t>(fill) + 7 * static_cast<std::size_t>(count) + 7) / 8;
    if (text_at + octets > pdu.size()) return PDU_BAD;
    if (!unpack_text(pdu.hex(text_at, octets), count, fill, tables, out.text, &out.payload)) return PDU_BAD_TEXT;
    return PDU_DECODED;
}

// 8-bit data as bytes, UCS2 as its hexadecimal text.
PduDecode decode_octets(const Octets& pdu, int alphabet, int udl, std::size_t header, std::size_t text_at,
                        ReceivedSms& out) {
    if (static_cast<std::size_t>(udl) < header) return PDU_BAD;
    const std::size_t octets = static_cast<std::size_t>(udl) - header;
    if (text_at + octets > pdu.size()) return PDU_BAD;
    if (octets == 0) return PDU_EMPTY;
    if (alphabet == 1) {
        std::vector<unsigned char> bytes(octets + 1);
        const std::string hex(pdu.hex(text_at, octets));
        if (hex_to_bytes(hex.c_str(), static_cast<int>(hex.size()), bytes.data(), static_cast<int>(bytes.size())) !=
            static_cast<int>(octets))
            return PDU_BAD;
        out.payload.assign(reinterpret_cast<const char*>(bytes.data()), octets);
        // Texts travel as C strings from here on.
        out.text.assign(reinterpret_cast<const char*>(bytes.data()), ::strnlen(reinterpret_cast<const char*>(bytes.data()), octets));
        return PDU_DECODED;
    }
    out.text.assign(pdu.hex(text_at, octets));
    out.payload = out.text;
    return PDU_DECODED;
}

}  // namespace

PduDecode PDU_decode_deliver(std::string_view tpdu, SevenBitTables tables, ReceivedSms& out) {
    out = ReceivedSms{};
    if (tpdu.size() % 2 != 0 || !all_hex(tpdu)) return PDU_BAD;
    const Octets pdu(tpdu);
    if (pdu.size() < 3) return PDU_BAD;
    const int first = pdu.at(0);
    if ((first & FO_MTI_MASK) != 0) return PDU_BAD;
    const int digits = pdu.at(1);
    const std::size_t address_octets = (static_cast<std::size_t>(digits) + 1) / 2;
    const std::size_t pid_at = 3 + address_octets;
    const std::size_t udl_at = pid_at + 2 + SCTS_OCTETS;
    const std::size_t ud_at = udl_at + 1;
    if (ud_at > pdu.size()) return PDU_BAD;

    const int alphabet = decode_envelope(pdu, digits, pid_at, tables, out);
    const int udl = pdu.at(udl_at);
    std::size_t header = 0;  // H: UDHL and the header octets
    if (!header_octets(pdu, first, ud_at, header)) return PDU_BAD;
    const std::size_t text_at = ud_at + header;
    if (header > 0) out.concat = find_concat(pdu, ud_at + 1, text_at);
    out.alphabet = alphabet;
    if (alphabet == 0) return decode_septets(pdu, udl, header, text_at, tables, out);
    return decode_octets(pdu, alphabet, udl, header, text_at, out);
}

int PDU_extract_tpdu(std::string_view text, std::string_view prefix, int length_comma, std::string& tpdu,
                     std::size_t* end, int* length_octets) {
    tpdu.clear();
    if (text.size() < PDU_REPORT_MIN_CHARS || text.substr(0, prefix.size()) != prefix) return -1;
    const std::size_t line_end = text.find('\r');
    if (line_end == std::string_view::npos) return -1;
    std::size_t comma = std::string_view::npos;
    for (int i = 0; i < length_comma; ++i) {
        comma = text.find(',', comma == std::string_view::npos ? 0 : comma + 1);
        if (comma == std::string_view::npos || comma > line_end) return -1;
    }
    std::size_t p = comma + 1;
    while (p < line_end && text[p] == ' ') ++p;
    long length = 0;
    int digits = 0;
    for (; p < line_end && std::isdigit(static_cast<unsigned char>(text[p])) && digits < 6; ++p, ++digits)
        length = length * 10 + (text[p] - '0');
    if (length_octets) *length_octets = static_cast<int>(length);
    if (digits == 0 || length < PDU_MIN_TPDU_OCTETS) return -1;

    std::size_t start = line_end + 1;
    if (start < text.size() && text[start] == '\n') ++start;
    if (start + 2 > text.size() || !all_hex(text.substr(start, 2))) return -1;
    const std::size_t sca_octets = hex_pair_to_byte(text.data() + start);
    const std::size_t tpdu_at = start + 2 + 2 * sca_octets;
    const std::size_t tpdu_chars = 2 * static_cast<std::size_t>(length);
    if (tpdu_at + tpdu_chars > text.size() || !all_hex(text.substr(start, tpdu_at + tpdu_chars - start))) return -1;
    tpdu.assign(text.substr(tpdu_at, tpdu_chars));
    if (end) *end = tpdu_at + tpdu_chars;
    return 1;
}

int PDU_parse_msg_data(const std::string& tpdu) {
    const DriverState& d = drv();
    TRACE(5, "Recv PDU message data to parese:[%s]", tpdu.c_str());
    TRACE(5, "msg_to_msghub:[SMSG%d]", d.modem_index);
    ReceivedSms sms;
    switch (PDU_decode_deliver(tpdu, sevenbit_tables(), sms)) {
        case PDU_DECODED: break;
        case PDU_EMPTY:
            // An empty part still belongs to its set.
            if (const int taken = concat_take_part(sms); taken != 0) return taken;
            TRACE(3, "Zero Length Message, not reported.");
            return 0;
        case PDU_BAD_TEXT:
            TRACE(3, "Error parsing sms text.");
            [[fallthrough]];
        case PDU_BAD:
            TRACE(3, "Error parsing PDU data!");
            return -1;
    }
    if (const int taken = concat_take_part(sms); taken != 0) return taken;
    const std::string record = received_record(d.modem_index, sms.sender, sms.date, sms.time, sms.text, sms.encoding);
    TRACE(3, "Send Message to SMS Server:[%s]", record.c_str());
    event_log(sms.sender, "RECV FROM", "recvlog", std::string_view(sms.text));
    if (send_received_message(sms.sender, sms.date, sms.time, sms.text, sms.encoding) != 0) return PDU_NOT_REPORTED;
    return 1;
}

int PDU_CMGR_parse_message(const std::string& text) {
    TRACE(5, "+CMGR PDU message to parse:[%s]", text.c_str());
    std::string tpdu;
    int length = 0;
    const int found = PDU_extract_tpdu(text, "+CMGR:", 2, tpdu, nullptr, &length);
    if (length > 0) TRACE(5, "TPDU Length (bytes): %d", 2 * length);
    const int parsed = found == 1 ? PDU_parse_msg_data(tpdu) : -1;
    if (parsed == PDU_NOT_REPORTED) return PDU_NOT_REPORTED;
    if (parsed >= 0) return 1;
    TRACE(3, "Error parsing PDU +CMGR message!");
    return -1;
}

}  // namespace gw::mdmlink
