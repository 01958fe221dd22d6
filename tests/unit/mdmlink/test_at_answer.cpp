#include <gtest/gtest.h>

#include <string>

#include "at_answer.h"
#include "driver.h"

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
