// Small descriptor helpers shared by the programs.
#pragma once

#include <string_view>

namespace gw {

// Writes all of data, going on after a signal and after short writes; false
// on an error.
bool write_all(int fd, std::string_view data);

}  // namespace gw
