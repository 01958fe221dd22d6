// Text-mode sending, with the stated waits and paced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "send_fixture.h"
#include "suite_fixtures.h"
#include "textmode.h"

using gw::test::SendTest;
using gw::test::pace_name;
using namespace gw::mdmlink;

namespace {

// The parameter selects pacing by the modem's answers or by the stated waits, so each test runs
// once with either and must give the same result.
class TextMode : public SendTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SendTest::SetUp();
        pace_by_answers(GetParam());
        text_mode_ = true;
        accept_messages();
    }
};

TEST_P(TextMode, SpanTextsAndOneCarriageReturn) {
    p_sendquenode n = node(0, "+1 (23) 45", std::string(200, 'x'));
    ASSERT_EQ(n.total_spans, 2);
    EXPECT_EQ(textmode_sendsms(5, n), 1);
    EXPECT_EQ(n.send_number, "+12345");
    // A message of 160 characters less the six of "(1of2)" leaves 154, and the second part takes
    // the remaining 46.
    EXPECT_EQ(n.last_span_len, 154);
    EXPECT_NE(modem.written.find("AT+CMGS=+12345\r(1of2)" + std::string(154, 'x') + "\x1a"), std::string::npos);
    // The caller moves on to the next part; textmode_sendsms sends the one that span and span_pos
    // name.
    n.span = 2;
    n.span_pos = 154;
    EXPECT_EQ(textmode_sendsms(5, n), 1);
    EXPECT_NE(modem.written.find("AT+CMGS=+12345\r(2of2)" + std::string(46, 'x') + "\x1a"), std::string::npos);
    p_sendquenode crlf = node(0, "111", "a\r\nb");
    EXPECT_EQ(textmode_sendsms(5, crlf), 1);
    // The carriage return in the text becomes a line feed, so the only one written is that ending
    // the command.
    EXPECT_NE(modem.written.find("AT+CMGS=111\ra\n\nb\x1a"), std::string::npos);
    const auto sent = event_entries("sentlog");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], "sentlog: [SENT TO] : 111 : [MSG] : a\n\nb\x1a");
}

TEST_P(TextMode, Ucs2PrefixAndCharsetSwitch) {
    p_sendquenode n = node(2, "111", std::string(300, '0'));
    EXPECT_EQ(textmode_sendsms(5, n), 1);
    // The prefix takes 24 hexadecimal digits, which with 256 of text makes 280, or 140 octets.
    EXPECT_NE(modem.written.find("AT+CMGS=111\r00280031006F006600320029" + std::string(256, '0') + "\x1a"),
              std::string::npos);
    EXPECT_EQ(count_lines("AT+CSMP=1,167,0,8"), 1);
    EXPECT_EQ(count_lines("AT+CSCS=\"HEX\""), 1);
    EXPECT_EQ(drv().text_charset_set, 2);
    p_sendquenode again = node(2, "111", "0041");
    EXPECT_EQ(textmode_sendsms(5, again), 1);
    EXPECT_EQ(count_lines("AT+CSMP="), 1);  // already set
}

TEST_P(TextMode, RefusedNumberWritesNothing) {
    drv().intl_max_digits = 3;
    p_sendquenode n = node(0, "12345", "hi");
    EXPECT_EQ(textmode_sendsms(5, n), -1);
    p_sendquenode none = node(0, "--", "hi");
    drv().intl_max_digits = 0;
    // Nothing remains of "--" once cleaned, so it is refused without the digit limit and leaves a
    // trace, not a faillog entry.
    EXPECT_EQ(textmode_sendsms(5, none), -1);
    EXPECT_EQ(modem.written, "");
    EXPECT_EQ(event_entries("faillog").size(), 1u);
    EXPECT_EQ(traces("Send number is invalid! Number: []"), 1);
}

TEST_P(TextMode, CongestionThenSent) {
    // Nine refusals are waited out inside one call, at least a minute each on the test clock, and
    // the tenth attempt succeeds.
    accept_messages(std::vector<std::string>(9, "\r\n+CMS ERROR: 512\r\n"));
    p_sendquenode n = node(0, "111", "hi");
    const std::int64_t before = clock.now_seconds();
    EXPECT_EQ(textmode_sendsms(5, n), 1);
    EXPECT_GE(clock.now_seconds() - before, 9 * 60);
    EXPECT_EQ(count_lines("AT+CMGS=111"), 10);
}

INSTANTIATE_TEST_SUITE_P(Pace, TextMode, ::testing::Bool(), pace_name);

}  // namespace
