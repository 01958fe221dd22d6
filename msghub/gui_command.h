// The GUI command parser, called for every GUI/API payload the loop does
// not handle itself; the commands and their replies are in
// settings_commands.
#pragma once

#include <string>
#include <string_view>

#include "msghub.h"

namespace gw::msghub {

inline constexpr const char* GUI_ERROR = "ERROR";
inline constexpr const char* SAVE_ADDRESS_BOOK_COMMAND = "save-address-book ^|^";

// The reply text (the loop cuts it to 599 characters).
std::string gui_command_parser(HubState& hub, std::string_view payload);

}  // namespace gw::msghub
