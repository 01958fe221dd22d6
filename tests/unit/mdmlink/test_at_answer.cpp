#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "PDU.h"
#include "PDU_parse.h"
#include "at_answer.h"
#include "driver.h"
#include "driver_fixture.h"
#include "utilities.h"

using namespace gw::mdmlink;

namespace {

const char* name(FinalResult r) {
    switch (r) {
        case FinalResult::none: return "none";
        case FinalResult::ok: return "ok";
        case FinalResult::error: return "error";
        case FinalResult::cme_error: return "cme_error";
        case FinalResult::cms_error: return "cms_error";
    }
    return "?";
}

}  // namespace

// Real answers as the modem sends them, read by the line rule (paced) and
// by the substring rule of the fixed waits, which also takes an "OK" or
// "ERROR" inside another line.
TEST(AtAnswer, LineAndStatedRules) {
    reset_driver_state();
    struct Case {
        const char* text;
        FinalResult line;    // scan_answer().final
        bool complete;       // answer_complete, no prompt
        bool reports_ended;  // reports_complete
        FinalResult stated;  // stated_result
    } cases[] = {
        {"\r\nOK\r\n", FinalResult::ok, true, true, FinalResult::ok},
        {"AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n", FinalResult::ok, true, true, FinalResult::ok},
        {"\r\n+CMGS: 12\r\n\r\nOK\r\n", FinalResult::ok, true, true, FinalResult::ok},
        {"\r\nERROR\r\n", FinalResult::error, true, true, FinalResult::error},
        {"\r\n+CME ERROR: 515\r\n", FinalResult::cme_error, true, true, FinalResult::cme_error},
        {"\r\n+CMS ERROR: 42\r\n", FinalResult::cms_error, true, true, FinalResult::cms_error},
        {"  OK  \r\n", FinalResult::ok, true, true, FinalResult::ok},
        // Not yet ended: the code may still grow ("+CMS ERROR: 4" into 42).
        {"\r\n+CMS ERROR: 4", FinalResult::none, false, false, FinalResult::cms_error},
        {"\r\nOK", FinalResult::none, false, false, FinalResult::ok},
        // A report arriving behind the answer keeps it open.
        {"\r\nOK\r\n+CMT: ,23\r\n", FinalResult::ok, false, false, FinalResult::ok},
        {"\r\nOK\r\n+CMTI: \"SM\",3", FinalResult::ok, false, false, FinalResult::ok},
        {"\r\nOK\r\n+CMTI: \"SM\",3\r\n", FinalResult::ok, true, true, FinalResult::ok},
        // The message line of a report is never a result code ...
        {"\r\n+CMT: \"+4912345\",,\"24/01/01,10:00:00+04\"\r\nOK\r\n", FinalResult::none, false, true,
         FinalResult::ok},
        // ... and words holding the codes only count for the substring rule.
        {"\r\n+CMGR: \"REC READ\"\r\nBOOKING ERROR\r\n", FinalResult::none, false, true, FinalResult::ok},
        {"\r\n+CPIN: READY\r\n", FinalResult::none, false, true, FinalResult::none},
        {"\r\n> ", FinalResult::none, false, false, FinalResult::none},
        {"", FinalResult::none, false, false, FinalResult::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(name(scan_answer(c.text).final), name(c.line));
        EXPECT_EQ(answer_complete(c.text, false), c.complete);
        EXPECT_EQ(reports_complete(c.text), c.reports_ended);
        EXPECT_STREQ(name(stated_result(c.text)), name(c.stated));
    }
}

TEST(AtAnswer, PromptAndExpected) {
    reset_driver_state();
    EXPECT_TRUE(answer_complete("\r\n> ", true));
    EXPECT_FALSE(answer_complete("\r\n+CMGS", true));
    struct Case {
        const char* text;
        const char* expected;
        FinalResult result;
    } cases[] = {
        {"\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "+CSQ:", FinalResult::ok},
        {"\r\nOK\r\n+CSQ: 17,99\r\n", "+CSQ:", FinalResult::none},  // the "OK" must follow
        {"\r\nOK\r\n", "+CSQ:", FinalResult::none},
        {"\r\n+CSQ: 17,99\r\n+CME ERROR: 3\r\n", "+CSQ:", FinalResult::cme_error},
    };
    for (const auto& c : cases) EXPECT_STREQ(name(stated_result_after(c.text, c.expected)), name(c.result)) << c.text;
    EXPECT_EQ(stated_error("\r\nOK\r\n+CMS ERROR: 500\r\n"), FinalResult::cms_error);
    EXPECT_TRUE(busy_answer("\r\n+CME ERROR: 515\r\n"));
    EXPECT_FALSE(busy_answer("\r\n+CME ERROR: 51\r\n"));
}

namespace {

class AtLayerTraces : public gw::test::DriverTest {};

}  // namespace

// The module and function fields of the AT layer's traces, which readers
// of the logs go by, whichever file the code lives in.
TEST_F(AtLayerTraces, ModuleAndFunctionFields) {
    struct Case {
        const char* prefix;
        void (*run)();
    } cases[] = {
        {"debug: utilities: [0-9]+: getserialfd: tty\\[/dev/ttyS0\\]: Sig_strength: Serial device name not specified",
         [] {
             drv().global_ttySX.clear();
             EXPECT_EQ(getserialfd(), -1);
         }},
        {"debug: utilities: [0-9]+: update_sim_status: tty\\[/dev/ttyS0\\]: Received a \\+WIND: 1",
         [] { update_sim_status("\r\n+WIND: 1\r\n"); }},
        {"debug: utilities: [0-9]+: issue_init_commands: tty\\[/dev/ttyS0\\]: Issue init commands to modem.",
         [] { issue_init_commands(5); }},
        {"debug: utilities: [0-9]+: wait_for_response: tty\\[/dev/ttyS0\\]: response:\\[",
         [] { issue_command_and_wait_for_OK(5, "AT"); }},
        {"debug: PDU: [0-9]+: send_dialogue: tty\\[/dev/ttyS0\\]: Modem is in state that doesn't allow sending.",
         [] {
             drv().sim_enabled = 0;
             EXPECT_EQ(send_dialogue(5, "AT+CMGS=5", "hello", false, "12345", "hello"), -1);
         }},
        {"debug: PDU: [0-9]+: PDU_parse_msg_data: tty\\[/dev/ttyS0\\]: Recv PDU message data",
         [] { EXPECT_EQ(PDU_parse_msg_data("02"), -1); }},
    };
    answer_ok();
    for (const auto& c : cases) {
        capture.sink.clear();
        c.run();
        const auto texts = capture.sink.texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                                [&](const std::string& t) { return std::regex_search(t, std::regex(c.prefix)); }))
            << c.prefix;
    }
}
