#include "at_answer.h"

#include "status_report.h"

namespace gw::mdmlink {

namespace {

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    return line;
}

bool has(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

FinalResult final_result(std::string_view line) {
    line = trimmed(line);
    if (line == "OK") return FinalResult::ok;
    if (line == "ERROR") return FinalResult::error;
    if (line.starts_with("+CME ERROR:")) return FinalResult::cme_error;
    if (line.starts_with("+CMS ERROR:")) return FinalResult::cms_error;
    return FinalResult::none;
}

AnswerScan scan_answer(std::string_view text) {
    AnswerScan scan;
    while (true) {
        const std::size_t end = text.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            scan.unended = trimmed(text);
            return scan;
        }
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end + 1);
        if (line.empty()) continue;
        if (scan.body_due) {
            scan.body_due = false;  // the message line of the report
        } else if (line.starts_with("+CMT:") || pdu_status_report_header(line)) {
            scan.body_due = true;
        } else if (const FinalResult r = final_result(line); r != FinalResult::none) {
            scan.final = r;
        }
    }
}

// Ended lines only: "+CMS ERROR: 4" may still become 42, a congestion
// answer; a "+..." line not yet ended may be a report that has begun.
bool answer_complete(const std::string& text, bool prompt) {
    if (prompt && has(text, ">")) return true;
    const AnswerScan scan = scan_answer(text);
    return scan.final != FinalResult::none && !scan.body_due && !scan.unended.starts_with('+');
}

bool reports_complete(const std::string& text) {
    return !text.empty() && text.back() == '\n' && !scan_answer(text).body_due;
}

FinalResult stated_result(std::string_view text) {
    return has(text, "OK") ? FinalResult::ok : stated_error(text);
}

FinalResult stated_error(std::string_view text) {
    if (has(text, "+CMS ERROR:")) return FinalResult::cms_error;
    if (has(text, "+CME ERROR:")) return FinalResult::cme_error;
    if (has(text, "ERROR")) return FinalResult::error;
    return FinalResult::none;
}

FinalResult stated_result_after(std::string_view text, std::string_view expected) {
    const std::size_t at = text.find(expected);
    return at == std::string_view::npos ? FinalResult::none : stated_result(text.substr(at));
}

bool busy_answer(std::string_view text) { return has(text, "+CME ERROR: 515"); }

SendAnswer send_answer(const std::string& text) {
    if (has(text, "+CMGS:") || has(text, "OK")) return SendAnswer::accepted;
    if (has(text, "+CMS ERROR: 42") || has(text, "+CMS ERROR: 512") || has(text, "+CMS ERROR: 513"))
        return SendAnswer::congestion;
    if (has(text, "ERROR")) return SendAnswer::refused;
    return SendAnswer::none;
}

}  // namespace gw::mdmlink
