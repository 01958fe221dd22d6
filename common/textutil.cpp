#include "textutil.h"

#include <climits>

namespace gw {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads sign and digits from s[i]; false when no digit follows. The value
// saturates just past the int range so the caller can clamp or refuse.
bool read_digits(std::string_view s, std::size_t& i, long long& value) {
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t first = i;
    long long v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
        if (v <= INT_MAX) v = v * 10 + (s[i] - '0');
    value = negative ? -v : v;
    return i > first;
}

}  // namespace

int leading_int(std::string_view s, std::size_t max_chars) {
    s = s.substr(0, max_chars);
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    long long v = 0;
    if (!read_digits(s, i, v)) return 0;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool parse_int(std::string_view s, int& out, int min, int max) {
    std::size_t i = 0;
    long long v = 0;
    if (!read_digits(s, i, v) || i != s.size() || v < min || v > max) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace gw
