#include "status_push.h"

#include "httprequest.h"
#include "logging.h"
#include "parsing.h"
#include "settings.h"
#include "sms_payload.h"
#include "tcprequest.h"

namespace gw::postrelay {

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    xml_text_escape(text.c_str(), &out);
    return out;
}

std::string reason_of(const dlr::StatusPush& p) {
    if (p.state == dlr::DLR_NO_REPORT) return "no delivery report came in time";
    return std::string(p.code >= 0 ? dlr::tp_status(p.code).meaning : std::string_view("delivered"));
}

}  // namespace

std::string status_push_body(const PostrelayState& state, const dlr::StatusPush& p) {
    const std::string crlf = "\r\n";
    const std::string status(dlr::recipient_state_name(p.state));
    const std::string code = p.code >= 0 ? std::to_string(p.code) : "";
    if (state.protocol == settings::PROTOCOL_TCP) {
        std::string body;
        if (state.target.authentication == 1) body += state.target.username + crlf + state.target.password + crlf;
        for (const std::string& line :
             {std::string("DELIVERY-STATUS"), std::to_string(p.id), p.number, status, code, p.date, p.time, reason_of(p)})
            body += line + crlf;
        return body;
    }
    std::string body = form_prefix(state);
    body += std::string(XML_DECLARATION) + crlf + "<Response>" + crlf + "<DeliveryNotification>" + crlf;
    body += "<MessageId>" + std::to_string(p.id) + "</MessageId>" + crlf;
    body += "<RecipientNumber>" + escaped(p.number) + "</RecipientNumber>" + crlf;
    body += "<Status>" + status + "</Status>" + crlf;
    if (!code.empty()) body += "<StatusCode>" + code + "</StatusCode>" + crlf;
    body += "<Reason>" + escaped(reason_of(p)) + "</Reason>" + crlf;
    body += "<Date>" + p.date + "</Date>" + crlf + "<Time>" + p.time + "</Time>" + crlf;
    body += "</DeliveryNotification>" + crlf + "</Response>" + crlf;
    return body;
}

void post_delivery_status(PostrelayState& state, const std::string& fields) {
    dlr::StatusPush p;
    if (!dlr::decode_status_push(fields, p)) {
        TRACE(3, "delivery status request not understood: [%s]", fields.c_str());
        return;
    }
    if (state.target.hostname.empty()) {
        faillog_entry(state, "faillog: FAILED: HOSTNAME Not Configured for the delivery status of message " +
                                 std::to_string(p.id) + "\n");
        return;
    }
    std::string body = status_push_body(state, p);
    TRACE(3, "Posting the delivery status of message %u for [%s]", p.id, p.number.c_str());
    if (state.protocol == settings::PROTOCOL_HTTP) {
        std::string encoded;
        url_encode_form(body, encoded, form_prefix(state).size());
        std::string header;
        if (SendRequest(state, true, build_url(state), encoded, &header, nullptr) && !header.empty())
            parse_response_header(state, header);
        else if (header.empty())
            faillog_entry(state, "faillog: FAILED: no answer to the delivery status of message " + std::to_string(p.id) + "\n");
    } else if (state.protocol == settings::PROTOCOL_TCP) {
        std::string answer;
        if (TCPRequest(state, body, &answer, 0) && answer.rfind("OK", 0) != 0)
            faillog_entry(state, "faillog: FAILED:  TCP Server Responded with " + answer + "\n");
    }
}

}  // namespace gw::postrelay
