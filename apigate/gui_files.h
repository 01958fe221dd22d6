// Files the GUI endpoints read and rewrite: settings files of key=value
// lines (changed in place of their lines, the rest kept) and small files
// read whole with a bound.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace gw::apigate {

// One key of a settings file: a line matches when it begins with the key
// and "=" right after it; the first such line gives the value (without
// its line feed, untrimmed). nullopt when the file or the line is missing.
std::optional<std::string> settings_value(const std::string& path, const std::string& key);

// The text of a settings file after setting each key: every line of a key
// is replaced by "key=value", a key without a line is appended; other
// lines stay as they are, in place.
std::string settings_text_with(const std::string& old_text,
                               const std::vector<std::pair<std::string, std::string>>& changes);

// Replaces path with text through a temporary file in the same directory
// (written, flushed to disk, renamed over it), so a reader sees the old
// or the new file whole. The file keeps its mode (and owner where we may);
// a new file gets new_mode. force_mode: the mode is new_mode whatever it was.
bool replace_file_safely(const std::string& path, const std::string& text, mode_t new_mode = 0644,
                         bool force_mode = false);

// settings_text_with on the file (missing: empty), then replace_file_safely.
bool set_settings(const std::string& path, const std::vector<std::pair<std::string, std::string>>& changes,
                  mode_t new_mode = 0644, bool force_mode = false);

// A regular file (not followed through a symbolic link) of at most max
// bytes; nullopt when missing, something else, or larger.
std::optional<std::string> read_small_file(const std::string& path, std::size_t max);

}  // namespace gw::apigate
