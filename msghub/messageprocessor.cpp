#include "messageprocessor.h"

#include <algorithm>
#include <string>

#include "logging.h"
#include "send_request.h"

namespace gw::msghub {

int message_processor(HubState& hub, std::string_view text, int source) {
    if (source == TRIGGER_FROM_MDMLINK) hub.current_user = DEFAULT_USER;
    const std::string shown(text.substr(0, text.find('\0')));
    TRACE(3, "No action required. [%s]", shown.c_str());
    return ACTION_NONE;
}

// The api2/api3 requests belong with the processor they feed.
int api_ProcessTrigs(HubState&, std::string_view payload) {
    const std::string shown(payload.substr(0, std::min<std::size_t>(payload.find('\0'), 120)));
    TRACE(5, "(message:[%s])", shown.c_str());
    return 0;
}

}  // namespace gw::msghub
