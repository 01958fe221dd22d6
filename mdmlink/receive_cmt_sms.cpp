#include "receive_cmt_sms.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock.h"
#include "driver.h"
#include "encoding.h"
#include "logging.h"
#include "mdmlink.h"
#include "parsing.h"
#include "receive_stored_sms.h"
#include "settings.h"
#include "status_report.h"
#include "utilities.h"

namespace gw::mdmlink {

namespace {

constexpr const char* CMT_TEXT_PREFIX = "+CMT: \"";
constexpr const char* ACK_COMMAND = "AT+CNMA";
constexpr int HEX_CHARSET = 2;

// The next "+CMT:" report or stored-message header ("+CMGR:", "+CMGL:").
std::size_t next_message(const std::string& text, std::size_t from) {
    std::size_t first = std::string::npos;
    for (const char* tag : {"+CMT:", "+CMGR:", "+CMGL:"}) first = std::min(first, text.find(tag, from));
    return first;
}

// Where the report at the start of text ends: what the parser took, or,
// for one it could not take, its text as far as the header could have
// promised (CMT_TEXT_MAX) and never past the next report.
std::size_t report_span(const std::string& text, std::size_t parsed_end) {
    if (parsed_end > 0) return parsed_end;
    const std::size_t eol = text.find("\r\n");
    const std::size_t most = eol == std::string::npos ? text.size() : eol + 2 + CMT_TEXT_MAX + 2;
    return std::min({most, next_message(text, 1), text.size()});
}

void acknowledge() {
    TRACE(3, "Call function to send:[%s]\n", ACK_COMMAND);
    issue_command_and_wait_for_OK(drv().ttyfd, ACK_COMMAND);
}

}  // namespace

// ---------------------------------------------------------------- header fields

bool HeaderCursor::expect(char c) {
    if (pos_ >= line_.size() || line_[pos_] != c) return false;
    ++pos_;
    return true;
}

bool HeaderCursor::field(std::string_view delimiters, std::size_t min, std::size_t max, std::string_view& out) {
    const std::size_t at = line_.find_first_of(delimiters, pos_);
    if (at == std::string_view::npos) return false;
    const std::size_t length = at - pos_;
    if (length < min || length > max) return false;
    out = line_.substr(pos_, length);
    delimiter_ = line_[at];
    pos_ = at + 1;
    return true;
}

bool HeaderCursor::alpha() {
    std::string_view ignored;
    if (pos_ < line_.size() && line_[pos_] == '"') {
        ++pos_;
        return field("\"", 0, line_.size(), ignored) && expect(',');
    }
    return field(",", 0, line_.size(), ignored);
}

int decimal_value(std::string_view digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits.size() && i < 9 && std::isdigit(static_cast<unsigned char>(digits[i])); ++i)
        value = value * 10 + (digits[i] - '0');
    return value;
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string hex_text_to_bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const char pair[3] = {hex[i], hex[i + 1], '\0'};
        out += static_cast<char>(hex_to_int(pair) & 0xFF);
    }
    return out;
}

int text_mode_encoding(int dcs, int text_charset_wanted) {
    const int alphabet = dcs_alphabet(dcs);
    return alphabet >= 0 ? alphabet : text_charset_wanted;
}

// ---------------------------------------------------------------- module state

CmtModuleState& cmt_state() {
    static CmtModuleState state;
    return state;
}

void reset_cmt_state() { cmt_state() = CmtModuleState{settings::MUNG_INCOMING_PLUS.file, 0, {}}; }

void apply_plus_replacement(std::string& text) {
    const std::string& path = cmt_state().mung_path.empty() ? std::string(settings::MUNG_INCOMING_PLUS.file)
                                                             : cmt_state().mung_path;
    std::string value;
    if (read_status_value(path.c_str(), settings::MUNG_INCOMING_PLUS.key, &value, MUNG_VALUE_MAX) != 0) return;
    const auto replacement = static_cast<char>(std::strtol(value.c_str(), nullptr, 0) & 0xFF);
    // 0 (no number) would cut the text at its first plus sign.
    if (replacement == '+' || replacement == '\0') return;
    std::replace(text.begin(), text.end(), '+', replacement);
}

// ---------------------------------------------------------------- text mode

CmtParse CMT_parse_text_report(std::string_view text, int text_charset_set, int text_charset_wanted,
                               CmtTextReport& out) {
    out = CmtTextReport{};
    const std::string_view prefix = CMT_TEXT_PREFIX;
    if (text.substr(0, prefix.size()) != prefix) return CmtParse::error;
    const std::size_t header_end = text.find("\r\n");
    if (header_end == std::string_view::npos) return CmtParse::error;
    HeaderCursor h(text.substr(0, header_end), prefix.size());

    std::string_view originator, date, time, zone, type, first, pid, dcs, sca, sca_type, length;
    if (!h.field("\"", 1, CMT_ORIGINATOR_MAX, originator) || !h.expect(',') || !h.alpha() || !h.expect('"') ||
        !h.field(",", CMT_DATE_LENGTH, CMT_DATE_LENGTH, date) ||
        !h.field("+-", CMT_TIME_LENGTH, CMT_TIME_LENGTH, time))
        return CmtParse::error;
    out.sms.sender = originator;
    out.sms.date = date;
    out.sms.time = time;

    // The time-zone sign was the delimiter: two digits and the quote remain.
    if (!h.field("\"", 2, 2, zone) || !all_digits(zone) || !h.expect(',') ||
        !h.field(",", 1, CMT_SHORT_FIELD_MAX, type) || !h.field(",", 1, CMT_SHORT_FIELD_MAX, first) ||
        !h.field(",", 1, CMT_SHORT_FIELD_MAX, pid) || !h.field(",", 1, CMT_SHORT_FIELD_MAX, dcs) ||
        !h.field(",", 1, CMT_SCA_MAX, sca) || !h.field(",", 1, CMT_SHORT_FIELD_MAX, sca_type))
        return CmtParse::lost_csdh;
    length = h.rest();
    if (length.size() > CMT_LENGTH_DIGITS_MAX || !all_digits(length)) return CmtParse::lost_csdh;

    out.first_octet = decimal_value(first);
    out.dcs = decimal_value(dcs);
    out.length = decimal_value(length);
    out.sms.encoding = text_mode_encoding(out.dcs, text_charset_wanted);

    std::size_t bytes = static_cast<std::size_t>(out.length);
    if (out.sms.encoding == 2)
        bytes *= 4;
    else if (text_charset_set == HEX_CHARSET)
        bytes *= 2;
    out.text_length = std::min(bytes, CMT_TEXT_MAX);
    const std::size_t text_at = header_end + 2;
    const std::size_t available = text.size() - text_at;
    out.end = text_at + std::min(out.text_length, available);

    if ((out.first_octet & FIRST_OCTET_UDHI) && out.dcs > MMS_DCS_ABOVE) return CmtParse::mms;
    if (out.length == 0) return CmtParse::zero_length;
    // The text and the line end after it must both be there.
    if (available < out.text_length + 2) return CmtParse::incomplete;

    const std::string_view raw = text.substr(text_at, out.text_length);
    if (out.sms.encoding != 2 && text_charset_set == HEX_CHARSET)
        out.sms.text = hex_text_to_bytes(raw);
    else
        out.sms.text = raw;
    return CmtParse::ok;
}

std::size_t parse_CMT_message(const std::string& text) {
    DriverState& d = drv();
    CmtTextReport report;
    const CmtParse result = CMT_parse_text_report(text, d.text_charset_set, d.text_charset_wanted, report);
    // text runs to the end of the read; only this report is shown, so a
    // read full of broken reports costs log lines in step with its size,
    // not with its size squared.
    const std::string shown = text.substr(0, report_span(text, report.end));
    livelog(shown, "RECV");
    if (result != CmtParse::error)
        TRACE(5, "message_to_server[SMSG%d^|^%s]\n", d.modem_index, report.sms.sender.c_str());
    switch (result) {
        case CmtParse::error:
            TRACE(3, "Error parsing +CMT: message. Message[%s]\n", shown.c_str());
            return 0;
        case CmtParse::lost_csdh:
            TRACE(3, "Error parsing +CMT: message. Lost AT+CSDH=1 setting. Message[%s]\n", shown.c_str());
            TRACE(2, "Resending modem init strings to fix short messages.\n");
            issue_init_commands(d.ttyfd);
            TRACE(3, "Error parsing +CMT: message. Message[%s]\n", shown.c_str());
            return 0;
        case CmtParse::mms:
            TRACE(3, "+CMT message contains MMS, ignoring...\n");
            acknowledge();
            return report.end;
        case CmtParse::zero_length:
            TRACE(3, "Zero Length Message, acknowledge and ignore.\n");
            acknowledge();
            return report.end;
        case CmtParse::incomplete:
            TRACE(3, "message text is incomplete.\n");
            TRACE(3, "Error parsing +CMT: message. Message[%s]\n", shown.c_str());
            return 0;
        case CmtParse::ok: break;
    }
    TRACE(4, "msg_length=%d, msg_bytelen=%d.\n", report.length, static_cast<int>(report.text_length));
    ReceivedSms& sms = report.sms;
    if (sms.encoding != 2 && d.text_charset_set == HEX_CHARSET)
        TRACE(4, "\nModem in Hex mode, Need to convert message to ASCII:[%s]\n",
              text.substr(report.end - report.text_length, report.text_length).c_str());
    apply_plus_replacement(sms.text);
    if (sms.encoding == 0) {
        std::vector<char> iso(sms.text.size() + 1);
        convert_7bit_to_ISO(sms.text.data(), static_cast<int>(sms.text.size()), iso.data());
        sms.text.assign(iso.data());
    }
    sms.text.resize(::strnlen(sms.text.c_str(), sms.text.size()));  // a C string from here on
    event_log(sms.sender, "RECV FROM", "recvlog", std::string_view(sms.text));
    TRACE(4, "Send to msghub:[%s]\n",
          received_record(d.modem_index, sms.sender, sms.date, sms.time, sms.text, sms.encoding).c_str());
    if (send_received_message(sms.sender, sms.date, sms.time, sms.text, sms.encoding) != 0) {
        // Unacknowledged, the modem keeps the message and offers it again.
        TRACE(3, "Server did not take the message; not acknowledged.\n");
        return report.end;
    }
    acknowledge();
    return report.end;
}

// ---------------------------------------------------------------- PDU mode

int PDU_CMT_parse_msg(const std::string& text, std::size_t* end) {
    TRACE(5, "+CMT PDU message to parse:[%s]", text.c_str());
    std::string tpdu;
    int length = 0;
    const int found = PDU_extract_tpdu(text, "+CMT:", 1, tpdu, end, &length);
    if (length > 0) TRACE(5, "TPDU Length (bytes): %d", 2 * length);
    // An empty message is acknowledged like a reported one, so the modem
    // does not keep it.
    const int parsed = found == 1 ? PDU_parse_msg_data(tpdu) : -1;
    if (parsed == PDU_NOT_REPORTED) {
        // Unacknowledged, the modem keeps the message and offers it again.
        TRACE(3, "Server did not take the message; not acknowledged.");
        return -1;
    }
    if (parsed >= 0) {
        TRACE(3, "Send acknowledgement to modem for received message.");
        issue_command_and_wait_for_OK(drv().ttyfd, ACK_COMMAND);
        return 1;
    }
    TRACE(3, "Error parsing PDU +CMT message!");
    return -1;
}

// ---------------------------------------------------------------- reading

void receive_new_sms() {
    DriverState& d = drv();
    const PacedExchanges paced;
    std::string got;
    const Pacing pacing;
    pacing.wait_before_read(1);
    const int n = pacing.by_answers() ? read_unsolicited(d.ttyfd, got, 1) : read_modem_raw(d.ttyfd, got, RESPONSE_BUFFER);
    if (n > 0) {
        TRACE(4, "modem response buff:[%s]\n", got.c_str());
        livelog(got, "RECV");
        // A burst longer than one read can end inside a report: the rest of
        // it is on the line already and is read now, or the report would be
        // lost and the next read's answer taken for its acknowledgement.
        std::string text = got;
        std::size_t last = static_cast<std::size_t>(n);
        for (int more = 0; more < 4 && last == RESPONSE_BUFFER - 1 && !pacing.by_answers() &&
                           cut_report_start(text) != std::string::npos;
             ++more) {
            timeval tv{0, 100'000};
            std::string rest;
            if (d.io->wait_readable(d.ttyfd, &tv) <= 0 || read_modem_raw(d.ttyfd, rest, RESPONSE_BUFFER) <= 0) break;
            last = rest.size();
            livelog(rest, "RECV");
            text += rest;
        }
        check_response_for_events(text);
        if (const auto at = got.find("CSQ:"); at != std::string::npos) {
            const auto colon = got.find(':');
            int rssi;
            if (colon + 2 <= got.size() && std::sscanf(got.c_str() + colon + 2, "%d", &rssi) == 1)
                set_text(d.sigVal, sizeof d.sigVal, std::to_string(rssi));
        }
    }
    CMTI_process_queue();
}

namespace {

// Where the last `tag` at the start of a line begins, or npos.
std::size_t last_at_line_start(const std::string& text, const char* tag) {
    std::size_t at = text.rfind(tag);
    while (at != std::string::npos && at > 0 && text[at - 1] != '\n') at = text.rfind(tag, at - 1);
    return at;
}

}  // namespace

std::size_t cut_report_start(const std::string& text) {
    std::size_t at = last_at_line_start(text, "+CMT:");
    // Routed status reports come only while delivery reports are asked for.
    if (delivery_state().enabled) {
        const std::size_t cds = last_at_line_start(text, "+CDS:");
        if (cds != std::string::npos && (at == std::string::npos || cds > at)) at = cds;
    }
    if (at == std::string::npos) return std::string::npos;
    const std::size_t header_end = text.find("\r\n", at);
    if (header_end == std::string::npos) return at;
    // A status report in text form is its header line alone.
    if (text.compare(at, 5, "+CDS:") == 0 && text.find(',', at) < header_end) return std::string::npos;
    return text.find("\r\n", header_end + 2) == std::string::npos ? at : std::string::npos;
}

void read_all_sms_from_buffer(const std::string& text) {
    const DriverState& d = drv();
    // A send dialogue is open; the sender passes its answers through the
    // event check again once it is done.
    if (d.cmt_enabled == 0) return;
    if (text.find("+CMT:") == std::string::npos) return;
    if (cmt_state().defer_depth > 0) {
        cmt_state().deferred.push_back(text);
        return;
    }
    TRACE(5, "(buff:[%s], tty:[%s])\n", text.c_str(), d.global_ttySX.c_str());
    const PacedExchanges paced;  // the acknowledgements
    // Reports that come in the answer to an acknowledgement wait until this
    // text's are done: reported, and acknowledged, in the order they came.
    const CmtDefer later;
    // Reports and stored messages in the order they stand: the text of a
    // message (a report's, or a stored one's as long as its header says)
    // is skipped whole, so a "+CMT:" quoted in it is never a report, and
    // every "+CMT:" outside them is.
    std::size_t at = next_message(text, 0);
    while (at != std::string::npos) {
        std::size_t next;
        if (text.compare(at, 5, "+CMT:") != 0) {
            next = std::max(stored_message_end(text, at, d.pdu_mode_applied, d.text_charset_set), at + 1);
        } else {
            const std::string report = text.substr(at);
            std::size_t end = 0;
            if (d.pdu_mode_applied == 1)
                PDU_CMT_parse_msg(report, &end);
            else
                end = parse_CMT_message(report);
            next = at + std::max<std::size_t>(end, 1);
        }
        at = next_message(text, next);
    }
    TRACE(3, "Finished reading all +CMT in buffer\n");
}

void wait_for_any_CMT(int timeout) {
    DriverState& d = drv();
    while (true) {
        timeval tv{timeout, 0};
        const int ready = d.io->wait_readable(d.ttyfd, &tv);
        if (ready == 0) return;
        if (ready < 0) {
            if (errno == EINTR) {
                run_sleep_interrupt_hook();
                continue;
            }
            return;
        }
        TRACE(5, "FD_ISSET(ttyfd:%d)\n", d.ttyfd);
        receive_new_sms();
        return;
    }
}

CmtDefer::CmtDefer() { ++cmt_state().defer_depth; }

CmtDefer::~CmtDefer() {
    CmtModuleState& s = cmt_state();
    if (--s.defer_depth > 0) return;
    // Taken one by one: handling a report runs more dialogue, whose
    // answers pass the event check too.
    while (!s.deferred.empty()) {
        const std::string text = std::move(s.deferred.front());
        s.deferred.erase(s.deferred.begin());
        read_all_sms_from_buffer(text);
    }
}

}  // namespace gw::mdmlink
