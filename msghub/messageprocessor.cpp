#include "messageprocessor.h"

#include <string>

#include "logging.h"

namespace gw::msghub {

int message_processor(HubState& hub, std::string_view text, int source) {
    if (source == TRIGGER_FROM_MDMLINK) hub.current_user = DEFAULT_USER;
    const std::string shown(text.substr(0, text.find('\0')));
    TRACE(3, "No action required. [%s]", shown.c_str());
    return ACTION_NONE;
}

}  // namespace gw::msghub
