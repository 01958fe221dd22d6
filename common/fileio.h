// Small descriptor helpers shared by the programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw {

// Writes all of data, going on after a signal and after short writes; false
// on an error.
bool write_all(int fd, std::string_view data);

// The file's bytes from offset from_end before its end (0: the whole file);
// nullopt when it cannot be opened. A read error ends the bytes early.
// (Plain descriptors, not streams: the appliance's binary has no room for
// the stream and locale library.)
std::optional<std::string> read_file(const char* path, std::size_t from_end = 0);

// Replaces the file's content with data, making it (mode 0666 less the
// umask) when missing; false on an error.
bool write_file(const char* path, std::string_view data);

}  // namespace gw
