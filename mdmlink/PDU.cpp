#include "PDU.h"

#include <cstdio>

#include "clock.h"
#include "driver.h"
#include "encoding.h"
#include "logging.h"
#include "mdmlink.h"
#include "receive_cmt_sms.h"
#include "status_report.h"
#include "utilities.h"

namespace gw::mdmlink {

namespace {

void append_octet(std::string& out, int value) {
    char buf[3];
    (void)std::snprintf(buf, sizeof buf, "%02x", value & 0xFF);
    out += buf;
}

}  // namespace

bool has_digit(std::string_view number) { return number.find_first_of("0123456789") != std::string_view::npos; }

int check_international_number(std::string& number) {
    std::string cleaned;
    for (std::size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        if ((c >= '0' && c <= '9') || (i == 0 && c == '+')) cleaned += c;
    }
    number = cleaned;
    const int limit = drv().intl_max_digits;
    if (limit == 0) return 1;
    const int digits = static_cast<int>(number.size()) - (!number.empty() && number[0] == '+' ? 1 : 0);
    return digits <= limit ? 1 : 0;
}

std::string pdu_destination_address(std::string_view cleaned_number) {
    const bool international = !cleaned_number.empty() && cleaned_number[0] == '+';
    const std::string_view digits = international ? cleaned_number.substr(1) : cleaned_number;
    std::string out;
    append_octet(out, static_cast<int>(digits.size()));
    out += international ? "91" : "81";
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (i + 1 < digits.size()) {
            out += digits[i + 1];
            out += digits[i];
        } else {
            out += 'f';
            out += digits[i];
        }
    }
    return out;
}

namespace {

constexpr const char* FORMAT_DATA = "PDU_format_data";

// A refused or digitless number builds nothing; a refused one is logged
// as failed.
bool number_sendable(p_sendquenode& node) {
    if (!check_international_number(node.send_number)) {
        TRACE_FROM(FORMAT_DATA, 2, "Message failed to send, International dialing number failure: [%s]",
                   node.send_number.c_str());
        event_log(node.send_number, "FAILED TO", "faillog", std::string_view(INTERNATIONAL_REFUSED_TEXT));
        return false;
    }
    if (!has_digit(node.send_number)) {
        TRACE_FROM(FORMAT_DATA, 2, "Message failed to send, Invalid phone number: [%s]", node.send_number.c_str());
        return false;
    }
    return true;
}

void trace_span(const p_sendquenode& node, int length) {
    if (node.total_spans > 1)
        TRACE_FROM(FORMAT_DATA, 5, "Multi-span message. Adjust text length. Text length: %d", length);
    TRACE_FROM(FORMAT_DATA, 5, "Span's text length: %d, max span length: %d", length, node.max_span_len);
    TRACE_FROM(FORMAT_DATA, 5, "Format message for PDU send. number: [%s]", node.send_number.c_str());
    if (node.span_pos) TRACE_FROM(FORMAT_DATA, 5, "Format message for PDU send. span_pos: [%d]", node.span_pos);
    else TRACE_FROM(FORMAT_DATA, 5, "Format message for PDU send. span_pos: [NULL]");
    TRACE_FROM(FORMAT_DATA, 4, "pdu_combine_send: %d", node.pdu_combine_send);
}

// The user data length: septets or octets of the text, its numbered
// prefix and the concatenation header.
int user_data_length(const p_sendquenode& node, int length, int prefix_len, bool header) {
    if (node.total_spans <= 1) {
        TRACE_FROM(FORMAT_DATA, 5, "Not multi-span. Add user data length.");
        return node.enctype == 2 ? length / 2 : length;
    }
    TRACE_FROM(FORMAT_DATA, 5, "Multi-span message. Spans: %d, Total Spans: %d", node.span, node.total_spans);
    if (header) {
        TRACE_FROM(FORMAT_DATA, 5, "Use UDH to combine spans.");
        return node.enctype == 0 ? length + 7 : node.enctype == 1 ? length + 6 : length / 2 + 6;
    }
    TRACE_FROM(FORMAT_DATA, 5, "No UDH, add (1of3).");
    return node.enctype == 2 ? (length + prefix_len) / 2 : length + prefix_len;
}

// The span's text as user data: packed septets, octets in hex, or the
// UCS2 hex as it is. False when the packing fails.
bool append_user_data(std::string& out, const std::string& text, int enctype, bool header) {
    if (enctype == 0) {
        TRACE_FROM(FORMAT_DATA, 5, "pack message to 7 bit data. Message: [%s]", text.c_str());
        if (text.empty()) return true;
        std::string packed(2 * text.size() + 3, '\0');
        if (pack_7bit_to_hex(text.data(), static_cast<int>(text.size()), header ? 1 : 0, packed.data(),
                             static_cast<int>(packed.size())) != 0)
            return false;
        out += packed.c_str();
    } else if (enctype == 1) {
        std::string hex(2 * text.size() + 1, '\0');
        bytes_to_hex(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), hex.data(),
                     static_cast<int>(hex.size()));
        out += hex.c_str();
    } else {
        out += text;
    }
    return true;
}

}  // namespace

int PDU_format_data(std::string& out, std::size_t out_size, p_sendquenode& node) {
    if (!number_sendable(node)) return 0;
    const SpanLayout layout = sendqueue_span_layout(node, node.span, node.span_pos, node.total_spans);
    const int length = layout.length;
    trace_span(node, length);
    if (out_size < PDU_MIN_ROOM) return -1;
    out.clear();

    const bool header = node.total_spans > 1 && layout.header;
    out += "00";
    out += submit_first_octet(header);
    out += "00";
    out += pdu_destination_address(node.send_number);
    out += "00";
    out += node.enctype == 0 ? "00" : node.enctype == 1 ? "04" : "08";
    append_octet(out, user_data_length(node, length, static_cast<int>(layout.prefix.size()), header));
    if (header) {
        out += "050003";
        append_octet(out, node.span_pdu_ref);
        append_octet(out, node.total_spans);
        append_octet(out, node.span);
    }

    node.last_span_len = length;
    const std::string text = layout.prefix + node.sms_text.substr(static_cast<std::size_t>(node.span_pos),
                                                                  static_cast<std::size_t>(length));
    TRACE(5, "Copy span's text to buffer. sms_text: [%s], span_pos: %d, send_len: %d", node.sms_text.c_str(),
          node.span_pos, length);
    if (!append_user_data(out, text, node.enctype, header)) return -1;
    if (out.size() + 1 >= out_size) return -1;
    out += CTRL_Z;
    return 1;
}

int PDU_sendsms(int ttyfd, p_sendquenode& node) {
    TRACE(5, "Received Pointer: p_sendnode address: %p", static_cast<void*>(&node));
    TRACE(5, "Received Pointer: p_sendnode->sms_text: [%s], address: %p", node.sms_text.c_str(),
          static_cast<const void*>(node.sms_text.data()));
    TRACE(5, "Preparing to Send PDU message, number: [%s], span: %d of %d,  entire text: [%s], enc: %d, priority: %d",
          node.send_number.c_str(), node.span, node.total_spans, node.sms_text.c_str(), node.enctype, node.priority);
    std::string pdu;
    const int built = PDU_format_data(pdu, PDU_BUFFER - 1, node);
    if (built == 0) return -1;  // a refused number fails the recipient, as in text mode
    if (built < 0 || pdu.empty()) {
        TRACE(2, "Error creating PDU data for message. Number: [%s], Text: [%s], Enc: %d", node.send_number.c_str(),
              node.sms_text.c_str(), node.enctype);
        event_log(node.send_number, "FAILED TO", "faillog", std::string_view("Error creating message PDU data."));
        return 0;
    }
    // One carriage return ends the command line: at_command_write adds it.
    char command[32];
    (void)std::snprintf(command, sizeof command, "%s=%d", "AT+CMGS", static_cast<int>(pdu.size() / 2 - 1));
    return send_dialogue(ttyfd, command, pdu, true, node.send_number, pdu);
}

}  // namespace gw::mdmlink
