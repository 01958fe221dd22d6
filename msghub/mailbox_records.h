// What the server hands to the mailbox programs: the outbox records for
// the sent-items program and the messages to the inbox program. Written
// in statistics.cpp beside the other records' writers.
#pragma once

#include <string>
#include <string_view>

#include "msghub.h"

namespace gw::msghub {

// Bytes sent, or a negative value.
long send_outbox_add(HubState& hub, const std::string& record_path);
// Marks the LB peer's pending outbox record with the value and offers it
// to the sent-items program.
void set_outbox_status(HubState& hub, int value);

// Type 1: header and the text with its NUL; type 4: header only.
// 1, or -1 when the header (or the text after it) could not be sent
// (traced unless trace_failure is false).
int send_to_inboxkeeper(HubState& hub, int type, int value, std::string_view text, bool trace_failure = true);

}  // namespace gw::msghub
