#include "at_answer.h"

#include <string>

#include "status_report.h"

namespace gw::mdmlink {

namespace {

bool final_result_line(const std::string& line) {
    return line == "OK" || line == "ERROR" || line.rfind("+CMS ERROR:", 0) == 0 || line.rfind("+CME ERROR:", 0) == 0;
}


}  // namespace

// Whether the collected text holds a whole answer: a final result code on a
// line of its own, with no report still arriving behind it (a "+CMT:" whose
// message line is missing, or a "+..." line not yet ended). Ended lines
// only: "+CMS ERROR: 4" may still become 42, a congestion answer.
bool answer_complete(const std::string& text, bool prompt) {
    if (prompt && text.find('>') != std::string::npos) return true;
    bool final_seen = false;
    bool body_due = false;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find_first_of("\r\n", pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const auto first = line.find_first_not_of(' ');
        line = first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(' ') + 1 - first);
        if (end == std::string::npos) return final_seen && !body_due && line.rfind('+', 0) != 0;
        pos = end + 1;
        if (line.empty()) continue;
        if (body_due) {
            body_due = false;  // the message line of a "+CMT:" report
        } else if (line.rfind("+CMT:", 0) == 0 || pdu_status_report_header(line)) {
            body_due = true;
        } else if (final_result_line(line)) {
            final_seen = true;
        }
    }
}

// Whether unsolicited text has ended: on a line end, with no "+CMT:"
// report still waiting for its message line.
bool reports_complete(const std::string& text) {
    if (text.empty() || text.back() != '\n') return false;
    bool body_due = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) continue;
        body_due = !body_due && (line.starts_with("+CMT:") || pdu_status_report_header(line));
    }
    return !body_due;
}

SendAnswer send_answer(const std::string& text) {
    const auto has = [&text](const char* what) { return text.find(what) != std::string::npos; };
    if (has("+CMGS:") || has("OK")) return SendAnswer::accepted;
    if (has("+CMS ERROR: 42") || has("+CMS ERROR: 512") || has("+CMS ERROR: 513")) return SendAnswer::congestion;
    if (has("ERROR")) return SendAnswer::refused;
    return SendAnswer::none;
}

}  // namespace gw::mdmlink
