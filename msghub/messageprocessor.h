// Received messages, API job reports and api2/api3 texts as possible
// commands (triggers). A hook until the message processor is built: it
// only logs and asks for no action.
#pragma once

#include <string_view>

#include "msghub.h"

namespace gw::msghub {

inline constexpr int TRIGGER_FROM_GUI = 0;
inline constexpr int TRIGGER_FROM_MDMLINK = 1;
inline constexpr int ACTION_SEND_JOB = 0;
inline constexpr int ACTION_NONE = 7;

// The action code; 0 means a send job was built and the current job line
// names it.
int message_processor(HubState& hub, std::string_view text, int source);

}  // namespace gw::msghub
