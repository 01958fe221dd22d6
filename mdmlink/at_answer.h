// What the modem's answers say: the lines of an answer and its final
// result code, for both paces of the exchange.
#pragma once

#include <string>
#include <string_view>

namespace gw::mdmlink {

// The final result codes the driver acts on.
enum class FinalResult {
    none,  // not one: information, a report, or nothing yet
    ok,
    error,
    cme_error,  // "+CME ERROR: <n>"
    cms_error,  // "+CMS ERROR: <n>"
};

// The final result code one line is, spaces around it ignored.
FinalResult final_result(std::string_view line);

// An answer read line by line.
struct AnswerScan {
    // The last final result code on an ended line; the message line of a
    // report is never taken for one.
    FinalResult final = FinalResult::none;
    bool body_due = false;       // a "+CMT:" or status report header still without its message line
    std::string_view unended;    // what follows the last line end, spaces around it dropped
};
AnswerScan scan_answer(std::string_view text);

// Whether the collected text holds a whole answer: a final result code on a
// line of its own and no report still arriving behind it; with `prompt`, a
// ">" anywhere is enough.
bool answer_complete(const std::string& text, bool prompt);
// Whether unsolicited text has ended: on a line end, with no "+CMT:"
// report still waiting for its message line.
bool reports_complete(const std::string& text);

// The rule of the fixed waits: a code counts anywhere in the text, also
// inside another line ("OK" in a message text ends the answer as well).
// "OK" first; otherwise the error kinds, any "ERROR" at last.
FinalResult stated_result(std::string_view text);
// The error kind alone, an "OK" beside it ignored; none without "ERROR".
FinalResult stated_error(std::string_view text);
// The same as stated_result after the first `expected` only; none without it.
FinalResult stated_result_after(std::string_view text, std::string_view expected);
// "+CME ERROR: 515": the modem is busy, the command is tried again later.
bool busy_answer(std::string_view text);

// What the answer to a message's bytes says, by the same rule.
enum class SendAnswer {
    none,        // neither: no answer or an unknown one
    accepted,    // "+CMGS:" or "OK"
    refused,     // any other "ERROR"
    congestion,  // "+CMS ERROR: 42", 512 or 513: the network is busy, try later
};
SendAnswer send_answer(const std::string& text);

}  // namespace gw::mdmlink
