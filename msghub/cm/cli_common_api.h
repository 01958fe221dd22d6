// Read and change one key of a small "key=value" options file without
// disturbing its other lines. Rewrites go through a fresh temporary file
// that then replaces the old one, so readers never see half a file.
#pragma once

#include <string>

namespace gw::msghub {

inline constexpr std::size_t OPTION_LINE_MAX = 255;
inline constexpr const char* CLI_SET_TEMPLATE = "/tmp/cm-cli-common-api-write-XXXXXX";
inline constexpr const char* WRITE_OPTION_TEMPLATE = "/tmp/msghub-write-XXXXXX";

// 1 on success, 0 on failure. A missing file is created with one line.
int cli_set_option(const char* path, const char* key, const char* value);
// 1 and the value when a line "key=..." exists; 0 otherwise (out unchanged).
int cli_get_option(const char* path, const char* key, std::string& out);
// The GUI command parser's writer: 0 on success, -1 on failure.
int write_option(const char* path, const char* key, const char* value);

// The shared rewrite: true when the file now holds key=value. The
// temporary file is made from the template (mkstemp).
bool rewrite_option(const char* path, const char* key, const char* value, const char* temp_template);

}  // namespace gw::msghub
