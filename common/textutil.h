// Small text helpers every program needs: fixed-size record fields end at
// their first NUL, and numbers come in two kinds — settings and records
// that were always read with atoi's leniency, and values we must check.
#pragma once

#include <cstddef>
#include <string_view>

namespace gw {

// The text up to the first NUL (all of it when there is none).
inline std::string_view cut_at_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

// atoi's meaning, which files and peers rely on: leading white space, a
// sign, then as many digits as there are; no digits gives 0 ("12abc" is 12,
// "" is 0). Unlike atoi an out-of-range value is clamped, not undefined.
// max_chars: only that many are read, as from a copy into a fixed buffer.
int leading_int(std::string_view s, std::size_t max_chars = std::string_view::npos);

// The whole text is an optional sign and digits within [min, max]; out is
// left alone otherwise.
bool parse_int(std::string_view s, int& out, int min, int max);

// 0 to 15 for a hexadecimal digit of either case; -1 for anything else.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace gw
