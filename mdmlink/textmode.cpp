#include "textmode.h"

#include <algorithm>
#include <cstdio>

#include "PDU.h"
#include "driver.h"
#include "logging.h"
#include "status_report.h"
#include "utilities.h"

namespace gw::mdmlink {

std::string textmode_span_text(p_sendquenode& node) {
    const SpanLayout layout = sendqueue_span_layout(node, node.span, node.span_pos, node.total_spans);
    node.last_span_len = layout.length;
    std::string text = layout.prefix;  // text mode has no header: a multi-span message always gets the prefix
    // The length comes from the layout and counts units of sms_text without the prefix, so
    // last_span_len measures progress through the job and not the bytes written.
    text.append(node.sms_text, static_cast<std::size_t>(node.span_pos), static_cast<std::size_t>(layout.length));
    // Carriage returns go as line feeds, up to the first NUL as stated.
    const std::size_t nul = text.find('\0');
    std::replace(text.begin(), nul == std::string::npos ? text.end() : text.begin() + static_cast<long>(nul), '\r',
                 '\n');
    // Ctrl-Z ends the entry at the modem's prompt, so it has to come last.
    text += CTRL_Z;
    return text;
}

int textmode_sendsms(int ttyfd, p_sendquenode& node) {
    DriverState& d = drv();
    TRACE(3, "Start textmode_sendsms");
    TRACE(3, "declare buffers");
    TRACE(3, "Setup abort");
    TRACE(3, "Set message terminator");
    TRACE(3,
          "Preparing to send message in Text Mode: number: [%s], sms_text: [%s], sms_len: %d,span: %d, total_spans: "
          "%d, span_len: %d, span_pos: %d, enc: %d, priority: %d",
          node.send_number.c_str(), node.sms_text.c_str(), node.sms_len, node.span, node.total_spans,
          node.max_span_len, node.span_pos, node.enctype, node.priority);
    // Text mode never uses the header, whatever pdu_combine_send says.
    p_sendquenode view = node;
    view.pdu_mode_status = 0;
    const std::string text = textmode_span_text(view);
    node.last_span_len = view.last_span_len;

    if (!check_international_number(node.send_number)) {
        TRACE(3, "International dialing number error! Number: [%s]", node.send_number.c_str());
        event_log(node.send_number, "FAILED TO", "faillog", std::string_view(INTERNATIONAL_REFUSED_TEXT));
        return -1;
    }
    if (!has_digit(node.send_number)) {
        TRACE(3, "Send number is invalid! Number: [%s]", node.send_number.c_str());
        return -1;
    }
    // One carriage return ends the command line: at_command_write adds it.
    char command[TEXTMODE_COMMAND_BUFFER];  // a longer number is cut
    (void)std::snprintf(command, sizeof command, "%s=%s", "AT+CMGS", node.send_number.c_str());

    const PacedExchanges paced;
    if (node.enctype != d.text_charset_set || (delivery_reports_on() && !delivery_state().text_srr_set)) {
        TRACE(3, "Chaing modem to encoding type: %d", node.enctype);
        set_text_encoding(node.enctype);
    }
    TRACE(3, "Start sending message. number: [%s], span: %d of %d, text: [%s], enc: %d, priority: %d",
          node.send_number.c_str(), node.span, node.total_spans, text.c_str(), node.enctype, node.priority);
    return send_dialogue(ttyfd, command, text, false, node.send_number, text);
}

}  // namespace gw::mdmlink
