// Shared pieces of the fuzz targets: traces silenced, a private work
// directory, and an input cut into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "capture_sink.h"
#include "logging.h"

namespace gw::fuzz {

// The parsers trace what they reject; at millions of runs that is
// gigabytes of standard error and syslog, so every trace goes nowhere.
inline void silence_traces() {
    static gw::test::NullSink quiet;
    gw::set_log_sink(&quiet);
}

// One fixed directory, so seeds can name files in it. fuzz.sh gives each
// target a private /tmp and /var: nothing reaches the machine's own files
// and parallel targets do not meet.
inline const std::string& work_dir() {
    static const std::string dir = [] {
        const std::string path = "/tmp/gwfuzz";
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

inline std::string write_file(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

// Parts separated by the byte 0xFF (never part of the texts these
// parsers take, so a seed reads as the plain messages it holds).
inline std::vector<std::string> split_parts(std::string_view input, std::size_t max_parts) {
    std::vector<std::string> parts;
    while (parts.size() + 1 < max_parts) {
        const auto at = input.find('\xff');
        if (at == std::string_view::npos) break;
        parts.emplace_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    parts.emplace_back(input);
    return parts;
}

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace gw::fuzz
