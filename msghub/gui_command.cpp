#include "gui_command.h"

#include <string>

#include "settings_commands.h"

namespace gw::msghub {

std::string gui_command_parser(HubState& hub, std::string_view payload) { return hub_gui_command(hub, payload); }

}  // namespace gw::msghub
