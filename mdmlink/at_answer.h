// What the modem's answers say: the lines of an answer and its final
// result code, for both paces of the exchange.
#pragma once

#include <string>

namespace gw::mdmlink {

// Whether the collected text holds a whole answer: a final result code on a
// line of its own and no report still arriving behind it; with `prompt`, a
// ">" anywhere is enough.
bool answer_complete(const std::string& text, bool prompt);
// Whether unsolicited text has ended: on a line end, with no "+CMT:"
// report still waiting for its message line.
bool reports_complete(const std::string& text);

// What the answer to a message's bytes says, by the rules the driver has
// always used: a code anywhere in the text counts, also inside another line.
enum class SendAnswer {
    none,        // neither: no answer or an unknown one
    accepted,    // "+CMGS:" or "OK"
    refused,     // any other "ERROR"
    congestion,  // "+CMS ERROR: 42", 512 or 513: the network is busy, try later
};
SendAnswer send_answer(const std::string& text);

}  // namespace gw::mdmlink
