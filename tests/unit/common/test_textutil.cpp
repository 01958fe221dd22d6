#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "textutil.h"

namespace {

using namespace std::string_literals;

TEST(CutAtNul, EndsAtTheFirstNul) {
    EXPECT_EQ(gw::cut_at_nul("P_JB\0rest"s), "P_JB");
    EXPECT_EQ(gw::cut_at_nul("no nul"), "no nul");
    EXPECT_EQ(gw::cut_at_nul("\0x"s), "");
}

// The leniency that settings files and records rely on, as atoi reads them.
TEST(LeadingInt, ReadsAsAtoiDoesAndClampsOverflow) {
    const struct {
        std::string text;
        int value;
        std::size_t max_chars = std::string_view::npos;
    } cases[] = {
        {"12", 12},
        {"12abc", 12},
        {"", 0},
        {"abc", 0},
        {"  \t\n-7", -7},
        {"+5", 5},
        {"- 5", 0},
        {"0x1A", 0},
        {"3 4", 3},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999999999999", INT_MIN},
        {"15\r", 15},
        {"4\0" "5"s, 4},
        {"123", 12, 2},
        {"   7", 0, 3},
        {"00000000000000000012", 0, 16},
        {"-2147483649", -214748364, 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gw::leading_int(c.text, c.max_chars), c.value) << '"' << c.text << "\" " << c.max_chars;
}

TEST(ParseInt, TakesOnlyWholeNumbersInRange) {
    const struct {
        const char* text;
        int min, max;
        bool ok;
        int value;
    } cases[] = {
        {"8080", 1, 65535, true, 8080},
        {"65535", 1, 65535, true, 65535},
        {"65536", 1, 65535, false, -1},
        {"0", 1, 65535, false, -1},
        {"-3", -5, 5, true, -3},
        {"+3", -5, 5, true, 3},
        {"", 0, 10, false, -1},
        {"-", 0, 10, false, -1},
        {"12abc", 0, 100, false, -1},
        {" 12", 0, 100, false, -1},
        {"12 ", 0, 100, false, -1},
        {"99999999999999999999", INT_MIN, INT_MAX, false, -1},
        {"-2147483648", INT_MIN, INT_MAX, true, INT_MIN},
    };
    for (const auto& c : cases) {
        int out = -1;
        EXPECT_EQ(gw::parse_int(c.text, out, c.min, c.max), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.value) << '"' << c.text << '"';
    }
}

// Both cases count, and the characters next to each range do not.
TEST(HexDigit, EveryDigitAndItsNeighbours) {
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1}, {':', -1},
                 {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'\xff', -1}};
    for (const auto& c : cases) EXPECT_EQ(gw::hex_digit(c.c), c.value) << c.c;
    static_assert(gw::hex_digit('b') == 11);
}

}  // namespace
