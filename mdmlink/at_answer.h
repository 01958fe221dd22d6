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

}  // namespace gw::mdmlink
