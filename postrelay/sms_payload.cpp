#include "sms_payload.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "byteorder.h"
#include "httprequest.h"
#include "logging.h"
#include "parsing.h"
#include "tcprequest.h"
#include "textutil.h"

namespace gw::postrelay {

namespace {

// A record longer than this is not a record of this format.
constexpr std::int32_t RECORD_FILE_ENTRY_MAX = 64 * 1024;

std::string cut(std::string value, std::size_t max) {
    if (value.size() > max) value.resize(max);
    return value;
}

const char* encoding_name(int enc_type) {
    switch (enc_type) {
        case 1: return "Extended ASCII";
        case 2: return "Unicode";
        default: return "ASCII";
    }
}

bool starts_with_ok(const std::string& answer, bool connected_too) {
    return answer.starts_with("OK") || (connected_too && answer.starts_with("Connected"));
}

void log_text(const std::string& text, int kind) { recvapi_logger(text.c_str(), nullptr, kind); }

}  // namespace

bool parse_record(PostrelayState& state, const std::string& text, bool with_encoding) {
    std::string copy = text;
    char* cursor = nullptr;
    char* fields[5] = {};
    fields[0] = token_split_r(copy.data(), FIELD_DELIM, &cursor);
    for (int i = 1; i < 5 && fields[i - 1]; ++i) fields[i] = token_split_r(nullptr, FIELD_DELIM, &cursor);
    if (!fields[4]) return false;
    const char* enc = with_encoding ? token_split_r(nullptr, FIELD_DELIM, &cursor) : nullptr;

    ParsedRecord& r = state.record;
    // Longer fields are cut to the sizes the record has room for.
    r.modem = cut(fields[0], RECORD_MODEM_MAX);
    r.sender = cut(fields[1], RECORD_SENDER_MAX);
    r.date = cut(fields[2], RECORD_DATE_MAX);
    r.time = cut(fields[3], RECORD_DATE_MAX);
    std::string message = fields[4];
    if (const auto crlf = message.find("\r\n"); crlf != std::string::npos) message.resize(crlf);
    message = cut(message, RECORD_TEXT_MAX);
    r.enc_type = enc ? leading_int(enc) : 0;
    r.total_length = static_cast<int>(r.modem.size() + r.sender.size() + r.date.size() + r.time.size() +
                                      message.size() + 2);
    if (state.protocol != 0) {
        xml_text_escape(message.c_str(), &r.text);
    } else {
        r.text = message;
    }
    return true;
}

int fill_structure(PostrelayState& state, std::FILE* file) {
    while (true) {
        unsigned char raw[4];
        if (std::fread(raw, 1, sizeof raw, file) != sizeof raw) return 0;
        const std::int32_t length = get_i32(raw);
        if (length == 0 || length == -1) return 0;
        if (length < 0 || length > RECORD_FILE_ENTRY_MAX) {
            TRACE(3, "record of length %d ends the record file", static_cast<int>(length));
            return 0;
        }
        std::string entry(static_cast<std::size_t>(length), '\0');
        if (std::fread(entry.data(), 1, entry.size(), file) != entry.size()) return 0;
        entry.resize(std::char_traits<char>::length(entry.c_str()));
        TRACE(5, "(Filling structure)");
        if (parse_record(state, entry, true)) return 1;
        TRACE(3, "record without its five fields skipped: [%s]", entry.c_str());
    }
}

std::string form_prefix(const PostrelayState& state) {
    if (state.target.authentication)
        return "username=" + state.target.username + "&password=" + state.target.password + "&XMLDATA=";
    return "XMLDATA=";
}

void fill_header_message_details(PostrelayState& state, std::string& body) {
    const ParsedRecord& r = state.record;
    const Target& t = state.target;
    body.clear();
    if (state.protocol != 0) {
        body += form_prefix(state);
        body += XML_DECLARATION;
        body += "\r\n<Response>\r\n<MessageNotification>\r\n";
        body += "<ModemNumber>" + r.modem + "</ModemNumber>\r\n<SenderNumber>" + r.sender + "</SenderNumber>\r\n";
        body += "<Message>" + r.text + "</Message>\r\n";
        body += "<Date>" + r.date + "</Date>\r\n<Time>" + r.time + "</Time>\r\n";
        if (t.send_enc == 1) body += std::string("<EncodingFlag>") + encoding_name(r.enc_type) + "</EncodingFlag>\r\n";
        body += "</MessageNotification>\r\n</Response>\r\n";
        return;
    }
    if (t.authentication) body += t.username + "\r\n" + t.password + "\r\n";
    body += r.modem + "\r\n" + r.sender + "\r\n" + r.date + "\r\n" + r.time + "\r\n";
    if (t.send_enc == 1) body += std::string(encoding_name(r.enc_type)) + "\r\n";
    body += r.text + "\r\n";
}

void fill_header_message_details_from_file(PostrelayState& state, std::string& body, bool& first_record) {
    const ParsedRecord& r = state.record;
    const Target& t = state.target;
    if (first_record) state.fail_summary.clear();
    if (state.protocol != 0) {
        if (first_record) {
            body += form_prefix(state);
            body += XML_DECLARATION;
            body += "\r\n<Response>\r\n";
        }
        body += "<MessageNotification>\r\n<ModemNumber>" + r.modem + "</ModemNumber>\r\n<SenderNumber>" + r.sender +
                "</SenderNumber>\r\n<Date>" + r.date + "</Date>\r\n<Time>" + r.time + "</Time>\r\n";
        if (t.send_enc == 1) body += std::string("<EncodingFlag>") + encoding_name(r.enc_type) + "</EncodingFlag>\r\n";
        body += "<Message>" + r.text + "</Message>\r\n</MessageNotification>\r\n";
    } else {
        if (first_record) body += t.authentication ? t.username + "\r\n" + t.password + "\r\n" : std::string("\r\n");
        body += r.modem + "\r\n" + r.sender + "\r\n" + r.date + "\r\n" + r.time + "\r\n";
        if (t.send_enc == 1) body += std::string(encoding_name(r.enc_type)) + "\r\n";
        body += r.text + "\r\n";
    }
    state.fail_summary += "FROM:" + r.sender + "\r\nDATE:" + r.date + "\r\nTIME:" + r.time + "\r\nSMS:" + r.text + "\r\n";
    if (state.fail_summary.size() > FAIL_SUMMARY_MAX) state.fail_summary.resize(FAIL_SUMMARY_MAX);
    first_record = false;
}

void sms_per_modem(PostrelayState& state, int modem_number, const std::string& record_text) {
    TRACE(5, "(modem_number:%d, buff:%p:[%s])", modem_number, static_cast<const void*>(record_text.c_str()),
          record_text.c_str());
    if (!parse_record(state, record_text, false)) {
        TRACE(3, "record without its five fields dropped: [%s]", record_text.c_str());
        return;
    }
    std::string body;
    fill_header_message_details(state, body);
    if (state.target.hostname.empty()) {
        TRACE(5, "host[modem_number:%d - 1]:[%s]", modem_number, state.target.hostname.c_str());
        faillog_entry(state, strprintf("faillog: FAILED: HOSTNAME Not Configured for modem %d\n", modem_number));
        return;
    }
    if (state.protocol == 1) {
        const std::string url = build_url(state);
        std::string encoded;
        url_encode_form(body, encoded, form_prefix(state).size());
        std::string header;
        if (SendRequest(state, true, url, encoded, &header, nullptr) && !header.empty())
            parse_response_header(state, header);
    } else if (state.protocol == 0) {
        std::string answer;
        if (TCPRequest(state, body, &answer, 0) && !starts_with_ok(answer, false)) {
            TRACE(3, "FAILED:  TCP Server Responded with %s", answer.c_str());
            log_sink().write(LOG_INFO, "livelog: FAILED:  TCP Server Responded with " + answer);
            faillog_entry(state, "faillog: FAILED:  TCP Server Responded with " + answer + "\n");
        }
    }
}

namespace {

constexpr const char* SEND_TO_HTTPSERVER = "send_messages_to_httpserver";

void post_batch_http(PostrelayState& state, const std::string& url, std::string& body) {
    body += "</Response>\r\n";
    const std::size_t prefix = form_prefix(state).size();
    TRACE_FROM(SEND_TO_HTTPSERVER, 5, "Encoding text start at postition: %d", static_cast<int>(prefix));
    std::string encoded;
    url_encode_form(body, encoded, prefix);
    TRACE_FROM(SEND_TO_HTTPSERVER, 5, "Done encoding text");
    const std::string sending = "Sending HTTP Non-Polling Receive API message:\n " + mask_http_password(encoded);
    log_text(sending, RECVAPI_LIVE);
    std::string header;
    const int rtn = SendRequest(state, true, url, encoded, &header, nullptr);
    if (!header.empty()) {
        parse_response_header(state, header);
    } else if (rtn == 0) {
        log_text(sending, RECVAPI_FAIL);
        log_text("HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Failed to connect to server", RECVAPI_LIVE_AND_FAIL);
    }
}

void post_batch_tcp(PostrelayState& state, std::string& body) {
    const std::string masked = mask_tcp_password(body, state.target.authentication != 0);
    TRACE_FROM(SEND_TO_HTTPSERVER, 5, "--TCP--\r\nSTART = %s\r\nEND", masked.c_str());
    const std::string sending = "Sending TCP Non-Polling Receive API message:\n" + masked;
    log_text(sending, RECVAPI_LIVE);
    std::string answer;
    const int rtn = TCPRequest(state, body, &answer, 0);
    if (rtn && starts_with_ok(answer, true)) {
        log_text("TCP send was successful", RECVAPI_LIVE);
        return;
    }
    log_text(sending, RECVAPI_FAIL);
    log_text(rtn ? "TCP NON-POLLING RECEIVE API DELIVERY FAILED:  TCP Server Responded with: " + answer
                 : std::string("TCP NON-POLLING RECEIVE API DELIVERY FAILED:  Failed to connect to TCP Server"),
             RECVAPI_LIVE_AND_FAIL);
}

// The URL is traced once per record file.
void post_batch(PostrelayState& state, std::string& body, bool& url_traced) {
    if (state.target.hostname.empty()) {
        log_text("NON-POLLING RECEIVE API DELIVERY FAILED:HOSTNAME  Not Configured.", RECVAPI_LIVE_AND_FAIL);
        return;
    }
    const std::string url = build_url(state);
    if (!url_traced) TRACE_FROM(SEND_TO_HTTPSERVER, 5, "URL:[%s]", url.c_str());
    url_traced = true;
    if (state.protocol == 1)
        post_batch_http(state, url, body);
    else if (state.protocol == 0)
        post_batch_tcp(state, body);
}

}  // namespace

void send_messages_to_httpserver(PostrelayState& state, const std::string& path, int modem_number) {
    TRACE(5, "filename_message:[%s], modem_number:%d", path.c_str(), modem_number);
    g_send_in_progress = 1;
    PostingFile held;
    std::FILE* file = held.open(state, path) ? held.stream() : nullptr;
    std::string body;
    bool first = true;
    int in_batch = 0;
    bool url_traced = false;
    while (file) {
        const bool got = fill_structure(state, file) == 1;
        if (got) {
            fill_header_message_details_from_file(state, body, first);
            ++in_batch;
        }
        if ((got && in_batch == RECORDS_PER_BATCH) || (!got && in_batch > 0)) {
            post_batch(state, body, url_traced);
            body.clear();
            first = true;
            in_batch = 0;
        }
        if (!got) break;
    }
    TRACE(5, "Function End 2");
    held.remove();
    held.close();
    g_send_in_progress = 0;
    if (!state.timer_running) sendmessagetoinboxkeeper(state, "req_sms_data 0");
}

std::string record_file_entry(const std::string& record_text) {
    std::string out;
    append_i32(out, static_cast<std::int32_t>(record_text.size() + 1));
    out += record_text;
    out.push_back('\0');
    return out;
}

}  // namespace gw::postrelay
