// A file's bytes for comparing in a test.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace gw::test {

// Empty when the file is missing: the tests then fail on the content.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace gw::test
