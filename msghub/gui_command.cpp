#include "gui_command.h"

#include <string>

#include "logging.h"

namespace gw::msghub {

std::string gui_command_parser(HubState&, std::string_view payload) {
    const std::string shown(payload.substr(0, std::min<std::size_t>(payload.find('\0'), 80)));
    TRACE(3, "GUI command not handled: [%s]", shown.c_str());
    return GUI_ERROR;
}

}  // namespace gw::msghub
