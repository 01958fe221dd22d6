#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "capture_sink.h"
#include "clock.h"
#include "logging.h"
#include "temp_dir.h"

using gw::test::ScopedCapture;
using gw::test::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::tm make_tm(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(Stamp, Formats) {
    struct Case {
        std::tm when;
        long micros;
        const char* expected;
    } cases[] = {
        {make_tm(2009, 3, 9, 8, 5, 7), 250000, "[03/09/09 8:05:7.250]"},
        {make_tm(2026, 12, 31, 23, 59, 59), 999000, "[12/31/26 23:59:59.999]"},
        {make_tm(2000, 1, 1, 0, 0, 0), 0, "[01/01/00 0:00:0.000]"},
        {make_tm(2019, 10, 20, 13, 7, 45), 1500, "[10/20/19 13:07:45.002]"},
        {make_tm(2105, 6, 2, 9, 30, 10), 100000, "[06/02/105 9:30:10.100]"},
    };
    for (const auto& c : cases) EXPECT_EQ(gw::format_stamp(c.when, c.micros), c.expected);
}

// Every test gets a fake clock, a capture sink and a private settings file.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        gw::set_process_clock(&clock);
        gw::log_state().config_path = dir.file("general_conf");
    }
    void TearDown() override { gw::set_process_clock(nullptr); }
    void set_level(const std::string& content) { dir.write("general_conf", content); }

    int level_readings() const {
        int n = 0;
        for (const auto& line : capture.sink.stderr_lines)
            if (line.find("log level") != std::string::npos) ++n;
        return n;
    }

    ScopedCapture capture;
    gw::FakeClock clock{1'700'000'000};
    TempDir dir;
};

TEST_F(TraceTest, FirstCallReadsLevelAndWritesBothOutputs) {
    set_level("log_level=3\n");
    gw::log_trace(3, "hello %d", 42);
    ASSERT_EQ(capture.sink.stderr_lines.size(), 2u);
    EXPECT_THAT(capture.sink.stderr_lines[0], EndsWith(" Read configured log level value: 3.\n"));
    EXPECT_THAT(capture.sink.stderr_lines[1], EndsWith("] hello 42\n"));
    ASSERT_EQ(capture.sink.entries.size(), 1u);
    EXPECT_EQ(capture.sink.entries[0].priority, LOG_DEBUG);
    EXPECT_THAT(capture.sink.entries[0].text, StartsWith("["));
    EXPECT_THAT(capture.sink.entries[0].text, EndsWith("] hello 42"));
    // Both outputs carry the same stamp and text; only stderr adds a newline.
    EXPECT_EQ(capture.sink.entries[0].text + "\n", capture.sink.stderr_lines[1]);
}

TEST_F(TraceTest, MissingSettingDefaultsToThree) {
    for (const char* content : {"", "log_levels=5\n", "other=1\n"}) {
        capture.sink.clear();
        gw::reset_log_state();
        gw::log_state().config_path = dir.file("general_conf");
        gw::log_state().configured_level = 0;
        set_level(content);
        gw::log_trace(4, "four");
        gw::log_trace(3, "three");
        ASSERT_EQ(capture.sink.stderr_lines.size(), 2u) << content;
        EXPECT_THAT(capture.sink.stderr_lines[0], EndsWith(" Error reading log level setting. Default to 3.\n"));
        EXPECT_THAT(capture.sink.texts(), ElementsAre(EndsWith("three")));
    }
}

TEST_F(TraceTest, LevelFiltersCalls) {
    struct Case {
        const char* setting;
        std::vector<int> shown;
    } cases[] = {
        {"log_level=0\n", {}},
        {"log_level=5\n", {1, 2, 3, 4, 5}},
        {"log_level=2\n", {1, 2}},
        {"log_level=abc\n", {}},  // atoi gives 0
    };
    for (const auto& c : cases) {
        capture.sink.clear();
        gw::reset_log_state();
        gw::log_state().config_path = dir.file("general_conf");
        set_level(c.setting);
        for (int level = 1; level <= 5; ++level) gw::log_trace(level, "L%d", level);
        std::vector<std::string> expected;
        for (int level : c.shown) expected.push_back("L" + std::to_string(level));
        std::vector<std::string> got;
        for (const auto& t : capture.sink.texts()) got.push_back(t.substr(t.rfind(' ') + 1));
        EXPECT_EQ(got, expected) << c.setting;
    }
}

TEST_F(TraceTest, LevelIsReReadOnlyAfterStrictlyMoreThanSixtySeconds) {
    set_level("log_level=1\n");
    gw::log_trace(5, "suppressed, but reads");  // a suppressed call still reads
    EXPECT_EQ(level_readings(), 1);

    set_level("log_level=5\n");
    clock.advance_seconds(60);
    gw::log_trace(5, "at sixty");
    EXPECT_EQ(level_readings(), 1);
    EXPECT_TRUE(capture.sink.entries.empty());

    clock.advance_seconds(1);
    gw::log_trace(5, "at sixty-one");
    EXPECT_EQ(level_readings(), 2);
    EXPECT_THAT(capture.sink.texts(), ElementsAre(EndsWith("at sixty-one")));

    // The next window counts from the new reading.
    set_level("log_level=0\n");
    clock.advance_seconds(59);
    gw::log_trace(5, "still five");
    EXPECT_EQ(level_readings(), 2);
    EXPECT_EQ(capture.sink.entries.size(), 2u);
}

TEST_F(TraceTest, MacroBuildsPrefixFromModuleLineAndFunction) {
    set_level("log_level=5\n");
    const int line = __LINE__ + 1;
    TRACE(1, "value %s", "x");
    EXPECT_THAT(capture.sink.texts(),
                ElementsAre(EndsWith("] debug: test_logging: " + std::to_string(line) + ": TestBody: value x")));

    capture.sink.clear();
    gw::log_init(gw::Program::mdmlink, "/dev/ttyS0");
    TRACE(1, "up");
    EXPECT_THAT(capture.sink.texts(), ElementsAre(HasSubstr(": TestBody: tty[/dev/ttyS0]: up")));
}

TEST(ModuleName, StripsDirectoryAndExtension) {
    static_assert(gw::module_name("/a/b/utilities.cpp") == "utilities");
    static_assert(gw::module_name("main_client.cpp") == "main_client");
    static_assert(gw::module_name("dir/PDU.cc") == "PDU");
}

class EventLogTest : public TraceTest {};

TEST_F(EventLogTest, EntryFormat) {
    gw::log_init(gw::Program::msghub);
    gw::event_log("+4912345", "SENT TO", "sentlog", "hello there");
    gw::event_log("TRIGGER", "FAILED TO", "faillog", "Received Trigger from Unauthentic Number 555");
    ASSERT_EQ(capture.sink.entries.size(), 2u);
    EXPECT_EQ(capture.sink.entries[0].priority, LOG_INFO);
    EXPECT_EQ(capture.sink.entries[0].text, "sentlog: [SENT TO] : +4912345 : [MSG] : hello there");
    EXPECT_EQ(capture.sink.entries[1].text,
              "faillog: [FAILED TO] : TRIGGER : [MSG] : Received Trigger from Unauthentic Number 555");
}

TEST_F(EventLogTest, DriverCutsReceivedTextBeforeFirstOk) {
    struct Case {
        gw::Program program;
        const char* direction;
        const char* text;
        const char* logged;
    } cases[] = {
        {gw::Program::mdmlink, "RECV FROM", "OK then more", ""},
        {gw::Program::mdmlink, "RECV FROM", "hello\r\n\r\nOK\r\n", "hello\r\n\r\n"},
        {gw::Program::mdmlink, "RECV FROM", "no final code", "no final code"},
        {gw::Program::mdmlink, "SENT TO", "BOOK OK", "BOOK OK"},
        {gw::Program::msghub, "RECV FROM", "BOOK OK", "BOOK OK"},
    };
    for (const auto& c : cases) {
        capture.sink.clear();
        gw::log_init(c.program);
        std::string text = c.text;
        gw::event_log("123", c.direction, "recvlog", text);
        ASSERT_EQ(capture.sink.entries.size(), 1u);
        EXPECT_EQ(capture.sink.entries[0].text, std::string("recvlog: [") + c.direction + "] : 123 : [MSG] : " + c.logged);
        EXPECT_EQ(text, c.logged) << "the caller's text is cut too";
    }
}

TEST_F(EventLogTest, LivelogWritesEntryAndTraceNamingTty) {
    set_level("log_level=1\n");
    gw::log_init(gw::Program::mdmlink, "/dev/ttyS0");
    gw::livelog("AT+CSQ", "SEND");
    ASSERT_EQ(capture.sink.entries.size(), 2u);
    EXPECT_EQ(capture.sink.entries[0].priority, LOG_INFO);
    EXPECT_EQ(capture.sink.entries[0].text, "livelog: [SEND] : AT+CSQ");
    EXPECT_EQ(capture.sink.entries[1].priority, LOG_DEBUG);
    EXPECT_THAT(capture.sink.entries[1].text,
                ::testing::MatchesRegex(".* debug: utilities: [0-9]+: livelog: tty\\[/dev/ttyS0\\]: livelog: "
                                        "\\[SEND\\] : \\[AT\\+CSQ\\]"));
}

TEST(Identity, EachProgramOpensItsOwn) {
    struct Case {
        gw::Program program;
        const char* ident;
        int facility;
    } cases[] = {
        {gw::Program::mdmlink, "modem", LOG_LOCAL0},
        {gw::Program::msghub, "modem", LOG_LOCAL0},
        {gw::Program::inboxkeeper, "recvapi", LOG_USER},
        {gw::Program::postrelay, "recvapi", LOG_USER},
    };
    for (const auto& c : cases) {
        ScopedCapture capture;
        gw::log_init(c.program);
        gw::event_log("1", "SENT TO", "sentlog", "x");
        ASSERT_EQ(capture.sink.entries.size(), 1u);
        EXPECT_EQ(capture.sink.entries[0].ident, c.ident);
        EXPECT_EQ(capture.sink.entries[0].facility, c.facility);
    }
}

class RecvapiTest : public TraceTest {};

TEST_F(RecvapiTest, SplitsLongTextsIntoPiecesOf800) {
    struct Case {
        std::size_t length;
        std::vector<std::string> expected_prefixes;
    } cases[] = {
        {799, {"recvlivelog: x"}},
        {800,
         {"recvlivelog: Message too long for a single log entry. Message displayed in multiple entries. Message "
          "length: 801",
          "recvlivelog: position: 0: x", "recvlivelog: x"}},
        {801,
         {"recvlivelog: Message too long for a single log entry. Message displayed in multiple entries. Message "
          "length: 802",
          "recvlivelog: position: 0: x", "recvlivelog: position: 800: x", "recvlivelog: x"}},
    };
    for (const auto& c : cases) {
        capture.sink.clear();
        gw::log_init(gw::Program::inboxkeeper);
        const std::string text(c.length, 'x');
        gw::recvapi_logger(text.c_str(), nullptr, gw::RECVAPI_LIVE);
        ASSERT_EQ(capture.sink.entries.size(), c.expected_prefixes.size()) << c.length;
        for (std::size_t i = 0; i < c.expected_prefixes.size(); ++i) {
            EXPECT_THAT(capture.sink.entries[i].text, StartsWith(c.expected_prefixes[i]));
            EXPECT_EQ(capture.sink.entries[i].ident, "boa");
            EXPECT_EQ(capture.sink.entries[i].facility, LOG_LOCAL0);
            EXPECT_EQ(capture.sink.entries[i].priority, LOG_INFO);
        }
        EXPECT_EQ(capture.sink.entries.back().text, "recvlivelog: " + text);
    }
    // Pieces hold exactly 800 characters, the last one the remainder.
    EXPECT_EQ(capture.sink.entries[1].text, "recvlivelog: position: 0: " + std::string(800, 'x'));
    EXPECT_EQ(capture.sink.entries[2].text, "recvlivelog: position: 800: x");
}

TEST_F(RecvapiTest, KindSelectsLogsAndExtraIsJoined) {
    struct Case {
        int kind;
        std::vector<std::string> expected;
    } cases[] = {
        {gw::RECVAPI_LIVE, {"recvlivelog: ab-cd"}},
        {gw::RECVAPI_LIVE_AND_FAIL, {"recvlivelog: ab-cd", "recvfaillog: ab-cd"}},
        {gw::RECVAPI_FAIL, {"recvfaillog: ab-cd"}},
    };
    for (const auto& c : cases) {
        capture.sink.clear();
        gw::log_init(gw::Program::inboxkeeper);
        gw::recvapi_logger("ab-", "cd", c.kind);
        EXPECT_EQ(capture.sink.texts(), c.expected) << c.kind;
        // The program's own identity is back for whatever it logs next.
        gw::event_log("1", "SENT TO", "sentlog", "after");
        EXPECT_EQ(capture.sink.entries.back().ident, "recvapi");
        EXPECT_EQ(capture.sink.entries.back().facility, LOG_USER);
    }
}

TEST_F(RecvapiTest, PostrelayTracesTheJoinedText) {
    set_level("log_level=2\n");
    gw::log_init(gw::Program::postrelay);
    gw::recvapi_logger("sent ", "ok", gw::RECVAPI_LIVE);
    ASSERT_EQ(capture.sink.entries.size(), 2u);
    EXPECT_THAT(capture.sink.entries[0].text, ::testing::MatchesRegex(".* debug: utilities: [0-9]+: recvapi_logger: sent ok"));
    EXPECT_EQ(capture.sink.entries[0].priority, LOG_DEBUG);
    EXPECT_EQ(capture.sink.entries[1].text, "recvlivelog: sent ok");
}

TEST_F(RecvapiTest, PiecesIgnoreEmptyTextAndBadLength) {
    gw::recvapi_log_pieces(nullptr, "p:", 800);
    gw::recvapi_log_pieces("", "p:", 800);
    gw::recvapi_log_pieces("abc", "p:", 0);
    gw::recvapi_log_pieces("abc", "p:", -1);
    EXPECT_TRUE(capture.sink.entries.empty());
    gw::recvapi_log_pieces("abcde", "p:", 2);
    EXPECT_THAT(capture.sink.texts(), ElementsAre("p: position: 0: ab", "p: position: 2: cd", "p: position: 4: e"));
}

TEST(PasswordMask, HttpBody) {
    struct Case {
        const char* body;
        const char* masked;
    } cases[] = {
        {"username=u&password=secret&XMLDATA=%3Cx", "username=u&password=****&XMLDATA=%3Cx"},
        {"password=abc", "password=****"},
        {"password=&x=1", "password=****&x=1"},
        {"XMLDATA=nothing", "XMLDATA=nothing"},
        {"password=a&b&password=c&", "password=****&b&password=****&"},
    };
    for (const auto& c : cases) EXPECT_EQ(gw::mask_http_password(c.body), c.masked) << c.body;
}

TEST(PasswordMask, TcpBody) {
    struct Case {
        const char* body;
        bool authenticated;
        const char* masked;
    } cases[] = {
        {"user\r\nsecret\r\n1\r\n+123\r\n", true, "user\r\n****\r\n1\r\n+123\r\n"},
        {"\r\n1\r\n+123\r\n", false, "\r\n1\r\n+123\r\n"},
        {"user\r\nsecret", true, "user\r\n****"},
        {"useronly", true, "useronly"},
    };
    for (const auto& c : cases) EXPECT_EQ(gw::mask_tcp_password(c.body, c.authenticated), c.masked) << c.body;
}

}  // namespace
