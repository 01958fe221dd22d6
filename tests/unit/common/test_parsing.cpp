#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture_sink.h"
#include "parsing.h"
#include "temp_dir.h"

using gw::test::TempDir;

namespace {

TEST(ReadConfigValue, MatchesWholeKeyAndKeepsValueVerbatim) {
    TempDir dir;
    struct Case {
        const char* content;
        const char* key;
        int result;
        const char* value;
    } cases[] = {
        {"timeout=45\r\n", "timeout", 1, "45\r"},
        {"timeouts=45\n", "timeout", -1, ""},
        {"status=enable\nstatus=disable\n", "status", 1, "enable"},
        {"a=1\nkey= spaced \n", "key", 1, " spaced "},
        {"key=\n", "key", 1, ""},
        {"key=last line without newline", "key", 1, "last line without newline"},
        {"x key=1\n", "key", -1, ""},
        {"key=a=b\n", "key", 1, "a=b"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("conf", c.content);
        std::string out = "untouched";
        EXPECT_EQ(gw::read_config_value(path.c_str(), c.key, out), c.result) << c.content;
        if (c.result == 1) {
            EXPECT_EQ(out, c.value) << c.content;
        }
    }
    std::string out;
    EXPECT_EQ(gw::read_config_value(dir.file("missing").c_str(), "key", out), -1);
    EXPECT_EQ(gw::read_config_value(nullptr, "key", out), -1);
}

TEST(ReadConfigValue, TruncatesToOutSize) {
    TempDir dir;
    const std::string path = dir.write("conf", "name=abcdefgh\n");
    std::string out;
    EXPECT_EQ(gw::read_config_value(path.c_str(), "name", out, 4), 1);
    EXPECT_EQ(out, "abc");
}

TEST(ReadStatusValue, Results) {
    TempDir dir;
    const std::string path = dir.write("stats", "smsCount=12\nsigVal 17\nsim_number=\nempty \n  =lead=7\n");
    struct Case {
        const char* key;
        int out_size;
        int result;
        const char* value;
    } cases[] = {
        {"sigVal", 10, 0, "17"},
        {"smsCount", 10, 0, "12"},
        {"smsCount", 2, 0, "1"},
        {"sim_number", 10, -3, ""},  // empty value: search goes on, nothing else matches
        {"empty", 10, -3, ""},
        {"lead", 10, 0, "7"},
        {"sms", 10, -3, ""},
        {"smsCount", 0, -1, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(gw::read_status_value(path.c_str(), c.key, &out, c.out_size), c.result) << c.key;
        if (c.result == 0) {
            EXPECT_EQ(out, c.value) << c.key;
        }
    }
    std::string out;
    EXPECT_EQ(gw::read_status_value(dir.file("none").c_str(), "sigVal", &out, 10), -2);
    EXPECT_EQ(gw::read_status_value(path.c_str(), nullptr, &out, 10), -1);
    EXPECT_EQ(gw::read_status_value(path.c_str(), "sigVal", nullptr, 10), -1);
}

std::vector<std::string> split_all(std::string text, const std::vector<const char*>& delimiters) {
    std::vector<std::string> fields;
    char* cursor = nullptr;
    char* s = text.data();
    for (const char* d : delimiters) {
        char* field = gw::token_split_r(s, d, &cursor);
        s = nullptr;
        if (!field) break;
        fields.emplace_back(field);
    }
    return fields;
}

TEST(TokenSplit, ExactDelimiterVersusCharacterSet) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        std::vector<const char*> delimiters;
        V expected;
    } cases[] = {
        {"a^|^^|^b", {"^|^", "^|^", "^|^"}, V{"a", ""}},
        {"SMSG0^|^+123^|^09/03/09^|^hi | there^^|^0^|^", {"^|^", "^|^", "^|^", "^|^", "^|^", "^|^"},
         V{"SMSG0", "+123", "09/03/09", "hi | there^", "0"}},
        {"post-sms-modem 1 /var/tmp/a b.xml]|[", {" ", " ", "]|["}, V{"post-sms-modem", "1", "/var/tmp/a b.xml"}},
        {"no delimiter", {"^|^"}, V{}},
        {"", {"^|^"}, V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_all(c.text, c.delimiters), c.expected) << c.text;

    // The character-set reader some peers use collapses runs and drops empties.
    std::string text = "a^|^^|^b";
    std::vector<std::string> by_chars;
    for (char* t = std::strtok(text.data(), "^|^"); t; t = std::strtok(nullptr, "^|^")) by_chars.emplace_back(t);
    EXPECT_EQ(by_chars, (V{"a", "b"}));
}

TEST(TokenSplit, ProcessCursorRestartsWithNewString) {
    std::string first = "a^|^b^|^";
    std::string second = "x^|^";
    EXPECT_STREQ(gw::token_split(first.data(), "^|^"), "a");
    EXPECT_STREQ(gw::token_split(second.data(), "^|^"), "x");
    EXPECT_EQ(gw::token_split(nullptr, "^|^"), nullptr);

    // A new string without any delimiter must not leave the old cursor behind.
    std::string third = "p^|^q^|^";
    std::string plain = "plain";
    EXPECT_STREQ(gw::token_split(third.data(), "^|^"), "p");
    EXPECT_EQ(gw::token_split(plain.data(), "^|^"), nullptr);
    EXPECT_EQ(gw::token_split(nullptr, "^|^"), nullptr);

    char* cursor = nullptr;
    EXPECT_EQ(gw::token_split_r(nullptr, "^|^", &cursor), nullptr);
    EXPECT_EQ(gw::token_split_r(third.data(), "^|^", nullptr), nullptr);
}

TEST(InPlaceFixes, TrimChompAndTranslate) {
    struct Case {
        const char* in;
        const char* trimmed;
        const char* chomped;
    } cases[] = {
        {"abc \t\r\n\v\f", "abc", "abc \t\r"},
        {"   ", "", "   "},
        {"a\nb\n", "a\nb", "a\nb"},
        {"x\ny", "x\ny", "x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string a = c.in, b = c.in;
        EXPECT_STREQ(gw::trim_trailing_space(a.data()), c.trimmed);
        EXPECT_STREQ(gw::chomp_newline(b.data()), c.chomped);
    }
    EXPECT_EQ(gw::trim_trailing_space(nullptr), nullptr);
    EXPECT_EQ(gw::chomp_newline(nullptr), nullptr);

    gw::test::ScopedCapture capture;
    std::string text = "a\rb\rc";
    EXPECT_STREQ(gw::lame_imitation_tr(text.data(), '\r', '\n'), "a\nb\nc");
    ASSERT_EQ(capture.sink.stderr_lines.size(), 2u);
    EXPECT_EQ(capture.sink.stderr_lines[1], "debug: parsing: exiting  lame_imitation_tr(str:[a\nb\nc], oldc:[\r], newc:[\n]\n");
    EXPECT_EQ(capture.sink.stderr_lines[0], "debug: parsing: entering lame_imitation_tr(str:[a\rb\rc], oldc:[\r], newc:[\n]\n");
    std::string plus = "+49+1";
    EXPECT_STREQ(gw::lame_imitation_tr(plus.data(), '+', '#'), "#49#1");
    EXPECT_EQ(gw::lame_imitation_tr(nullptr, '+', '#'), nullptr);
}

TEST(SqlEscapeQuotes, DoublesQuotesWithinLimits) {
    EXPECT_EQ(gw::sql_escape_quotes("it's"), "it''s");
    EXPECT_EQ(gw::sql_escape_quotes("''"), "''''");
    EXPECT_EQ(gw::sql_escape_quotes("plain"), "plain");
    EXPECT_EQ(gw::sql_escape_quotes(""), std::nullopt);
    EXPECT_EQ(gw::sql_escape_quotes(nullptr), std::nullopt);
    const std::string at_limit(5120, '\'');
    EXPECT_EQ(gw::sql_escape_quotes(at_limit.c_str())->size(), 10240u);
    const std::string over(5121, 'a');
    EXPECT_EQ(gw::sql_escape_quotes(over.c_str()), std::nullopt);
}

TEST(XmlEscape, ReplacesAndStopsBeforeOverflow) {
    struct Case {
        const char* in;
        std::size_t out_size;
        int result;
        const char* out;
    } cases[] = {
        {"a<b>&\"c'", 100, 1, "a&lt;b&gt;&amp;&quot;c&apos;"},
        {"&&", 8, -1, "&amp;"},     // stops after the first replacement
        {"&&", 17, 1, "&amp;&amp;"},
        {"abcdef", 13, 1, "abcdef"},
        {"abcdef", 12, -1, "abcdef"},  // checked after the last character too
        {"abcdef", 11, -1, "abcde"},   // output length may not pass out_size - 7
    };
    for (const auto& c : cases) {
        std::string out = "old";
        EXPECT_EQ(gw::xml_escape(c.in, &out, c.out_size), c.result) << c.in << " " << c.out_size;
        EXPECT_EQ(out, c.out) << c.in << " " << c.out_size;
    }
    std::string out = "old";
    EXPECT_EQ(gw::xml_escape("abcdef", &out, 5), -1);  // smaller than the input: untouched
    EXPECT_EQ(out, "old");
    EXPECT_EQ(gw::xml_escape("", &out, 10), 0);
    EXPECT_EQ(gw::xml_escape(nullptr, &out, 10), 0);
    EXPECT_EQ(gw::xml_escape("a", nullptr, 10), 0);
}

TEST(XmlTextEscape, KeepsQuotes) {
    std::string out;
    EXPECT_EQ(gw::xml_text_escape("100% <b>&'\"", &out), 1);
    EXPECT_EQ(out, "100&#37; &lt;b&gt;&amp;'\"");
    EXPECT_EQ(gw::xml_text_escape(nullptr, &out), 0);
    EXPECT_EQ(gw::xml_text_escape("x", nullptr), 0);
}

TEST(UrlEncodeForm, EncodesReservedAfterPrefix) {
    struct Case {
        std::string text;
        std::size_t prefix;
        std::string expected;
    } cases[] = {
        {"XMLDATA=a b", 8, "XMLDATA=a%20b"},
        {"a=b&c", 0, "a%3Db%26c"},
        {"\t\r\n", 0, "%09%0D%0A"},
        {"\"$&+,/:;=?@ <>#%{}|[]\\^~`", 0,
         "%22%24%26%2B%2C%2F%3A%3B%3D%3F%40%20%3C%3E%23%25%7B%7D%7C%5B%5D%5C%5E%7E%60"},
        {"Az09-_.!*'()", 0, "Az09-_.!*'()"},
        {"\xe9\xff", 0, "\xe9\xff"},
        {"username=u&password=p&XMLDATA=<?xml", 30, "username=u&password=p&XMLDATA=%3C%3Fxml"},
    };
    for (const auto& c : cases) {
        std::string out = "pre:";
        gw::url_encode_form(c.text, out, c.prefix);
        EXPECT_EQ(out, "pre:" + c.expected) << c.text;
    }
}

TEST(HexToInt, LeadingDigitsOnly) {
    struct Case {
        const char* in;
        int value;
    } cases[] = {{"1F,", 31}, {"0x10", 0}, {"", 0}, {"ff", 255}, {"7fffffff", 0x7fffffff}, {"g", 0}, {"10 1", 16}};
    for (const auto& c : cases) EXPECT_EQ(gw::hex_to_int(c.in), c.value) << c.in;
    EXPECT_EQ(gw::hex_to_int(nullptr), 0);
}

TEST(FileSize, ZeroWhenMissing) {
    TempDir dir;
    EXPECT_EQ(gw::file_size(dir.write("f", "12345").c_str()), 5);
    EXPECT_EQ(gw::file_size(dir.write("e", "").c_str()), 0);
    EXPECT_EQ(gw::file_size(dir.file("missing").c_str()), 0);
}

TEST(FirmwareVersion, ReadsTokenAfterMark) {
    TempDir dir;
    struct Case {
        const char* content;
        const char* version;
    } cases[] = {
        {"Build : 7\nVersion : 2.1.0\n", "2.1.0"},
        {"Version : 3.0 beta\n", "3.0"},
        {"Version : 1234567890abcdefXYZ\n", "1234567890abcde"},
        {"version : 2\n", "0.0"},
        {"Version :", "0.0"},
    };
    for (const auto& c : cases) EXPECT_STREQ(gw::firmware_version(dir.write("version", c.content).c_str()), c.version);
    EXPECT_STREQ(gw::firmware_version(dir.file("missing").c_str()), "0.0");
}

}  // namespace
