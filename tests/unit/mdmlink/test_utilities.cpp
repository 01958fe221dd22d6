// The AT command exchange: reading answers, the command loops and the
// classes of a send answer, with the stated waits and paced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_fixtures.h"
#include "utilities.h"

using gw::test::Dialogue;
using gw::test::PacedDialogue;
using gw::test::PduCompose;
using gw::test::ScriptedModem;
using gw::test::pace_name;
using namespace gw::mdmlink;

namespace {

using Replies = std::vector<ScriptedModem::Reply>;

TEST_F(Dialogue, WaitForResponseCompletion) {
    struct Case {
        const char* name;
        Replies replies;
        const char* expected;
        int result;           // > 0: the text's length
        bool waits_timeout;   // completes only by the time-out
    } cases[] = {
        {"ok alone", {{"\r\nOK\r\n"}}, nullptr, 6, false},
        {"expected then ok", {{"\r\n+CSQ: 12,99\r\n\r\nOK\r\n"}}, "+CSQ", 21, false},
        // Incomplete answers end with the read that times out.
        {"ok without expected", {{"\r\nOK\r\n"}}, "+CSQ", -2, true},
        {"ok before expected", {{"\r\nOK\r\n+CSQ: 1,1\r\n"}}, "+CSQ", -2, true},
        {"error", {{"\r\n+CMS ERROR: 500\r\n"}}, nullptr, -1, false},
        {"in pieces", {{"\r\n+CMGS: 7"}, {"\r\n\r\nOK\r\n", 4'000'000}}, "+CMGS", 18, false},
        {"silence", {}, nullptr, -2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = clock.now_seconds();
        for (const auto& r : c.replies) modem.push(r.data, r.delay_us);
        std::string buf;
        const int got = wait_for_response(5, buf, 2047, c.expected, 30);
        EXPECT_EQ(got, c.result);
        const std::int64_t took = clock.now_seconds() - before;
        if (c.waits_timeout) {
            EXPECT_GE(took, 30);
        } else {
            EXPECT_LT(took, 30);
        }
        clock.advance_seconds(100);
        std::string drain;
        while (read_modem_raw(5, drain, 2048) > 0) {
        }
    }
}

TEST_F(Dialogue, WaitForResponseStopsWhenBufferFills) {
    modem.push(std::string(100, 'x'));
    std::string buf;
    EXPECT_EQ(wait_for_response(5, buf, 20, nullptr, 30), -1);
    EXPECT_EQ(buf.size(), 18u);  // one read of size - 2 fills it
    EXPECT_EQ(traces("No valid response received"), 1);
    EXPECT_LT(elapsed(), 30);
}

TEST_P(PacedDialogue, BusyModemIsGivenThirtyAnswers) {
    for (int busy : {29, 30}) {
        SCOPED_TRACE(busy);
        int answers = 0;
        modem.respond([&](const std::string&) {
            return Replies{{++answers <= busy ? "\r\n+CME ERROR: 515\r\n" : "\r\nOK\r\n"}};
        });
        const std::int64_t before = clock.now_seconds();
        const int result = issue_command_and_wait_for_OK(5, "AT+CMEE=1");
        EXPECT_EQ(result, busy == 29 ? 0 : -1);
        EXPECT_EQ(answers, busy == 29 ? 30 : 30);
        EXPECT_GE(clock.now_seconds() - before, 29 * 10);
    }
    EXPECT_EQ(traces("Modem Busy. Retry: 28"), 2);
    EXPECT_EQ(traces("Modem Busy. Retry: 29"), 1);
}

TEST_P(PacedDialogue, ErrorAnswersGiveUpAfterFourAttempts) {
    modem.respond([](const std::string&) { return Replies{{"\r\nERROR\r\n"}}; });
    EXPECT_EQ(issue_command_and_wait_for_OK(5, "AT+CSMS=1"), -1);
    EXPECT_EQ(modem.lines.size(), 4u);
    EXPECT_EQ(traces("Response timed out."), 4);
    EXPECT_EQ(traces("Error sending commad to modem:[AT+CSMS=1]."), 1);
}

TEST_P(PacedDialogue, WriteFailuresAreRetriedFourTimes) {
    answer_ok();
    modem.fail_writes(6);  // three failed command writes (command and CR each)
    EXPECT_EQ(issue_command_and_wait_for_OK(5, "AT"), 0);
    EXPECT_EQ(traces("Will try again"), 3);
    modem.fail_writes(8);
    EXPECT_EQ(issue_command_and_wait_for_OK(5, "AT"), -1);
}

TEST_P(PacedDialogue, ReturnOkResponseKeepsTheAnswer) {
    modem.respond([](const std::string&) { return Replies{{"\r\n+IPR: 0\r\n\r\nOK\r\n"}}; });
    std::string buf;
    EXPECT_EQ(issue_command_and_return_OK_response(5, "AT+IPR?", buf, 2047), 0);
    EXPECT_EQ(buf, "\r\n+IPR: 0\r\n\r\nOK\r\n");
    EXPECT_EQ(traces("Command:["), 0);
}

int g_interrupt_hooks = 0;
void count_interrupt_hook() { ++g_interrupt_hooks; }

// A wait cut short by a signal runs the interrupt hook. The stated waits
// pause 3 s after it and fail the fourth of one block; paced reads go on
// at once and fail the fourth of the whole read.
TEST_F(Dialogue, InterruptedWaitsAtEitherPace) {
    const std::vector<bool> three_each_block = {true, true, true, false, true, true, true, false};
    struct Case {
        const char* name;
        bool paced;
        std::vector<bool> waits;
        int result;
        std::int64_t took;
        int hooks;
    } cases[] = {
        {"stated, three a block", false, three_each_block, 21, 20, 6},
        {"paced, the fourth of the read", true, three_each_block, -2, 0, 4},
        {"stated, four in one block", false, {true, true, true, true}, -2, 9, 4},
        {"paced, three", true, {true, true, true, false}, 21, 15, 3},
    };
    gw::set_sleep_interrupt_hook(count_interrupt_hook);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_interrupt_hooks = 0;
        drv().send_pace = c.paced ? 1 : 0;
        const PacedExchanges scope;
        const std::int64_t before = clock.now_seconds();
        modem.interrupt_waits(c.waits);
        modem.push("\r\n+CSQ: 12,99\r\n");
        modem.push("\r\nOK\r\n", 15'000'000);
        std::string buf;
        EXPECT_EQ(wait_for_response(5, buf, 2047, "+CSQ", 30), c.result);
        EXPECT_EQ(clock.now_seconds() - before, c.took);
        EXPECT_EQ(g_interrupt_hooks, c.hooks);
        modem.interrupt_waits({});
        clock.advance_seconds(100);
        std::string drain;
        while (read_modem_raw(5, drain, 2048) > 0) {
        }
    }
    modem.interrupt_waits({true, true, true, true});
    std::string out;
    EXPECT_EQ(read_from_modem(5, out, 2048, 30), -3);
    gw::set_sleep_interrupt_hook(nullptr);
}

TEST_F(Dialogue, ExpectedResponseWithoutOk) {
    std::string out;
    EXPECT_EQ(modem_wait_for_expected_response(5, out, 2048, "> ", 30, 1), -1);
    EXPECT_EQ(traces("Return buffer too large."), 1);

    modem.push("\r\n> ");
    EXPECT_EQ(modem_wait_for_expected_response(5, out, 2047, "> ", 30, 1), 4);
    EXPECT_EQ(out, "\r\n> ");

    modem.push(std::string(30, 'y'));
    EXPECT_EQ(modem_wait_for_expected_response(5, out, 10, "> ", 30, 1), -1);
    EXPECT_EQ(traces("Return buffer overflow."), 1);

    EXPECT_EQ(modem_wait_for_expected_response(5, out, 100, "> ", 30, 1), -2);  // silence
}

TEST(ClassifySendResponse, Classes) {
    gw::test::ScopedCapture capture;
    gw::mdmlink::reset_driver_state();
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"\r\n+CMGS: 12\r\n\r\nOK\r\n", 1}, {"\r\nOK\r\n", 1},          {"\r\n+CMS ERROR: 500\r\n", 2},
        {"\r\n+CMS ERROR: 512\r\n", 4},     {"\r\n+CMS ERROR: 42\r\n", 4}, {"\r\n+CMS ERROR: 513\r\n", 4},
        {"\r\nERROR\r\n", 2},               {"", 0},                      {"\r\n> ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_send_response(c.text), c.result) << c.text;
}

// A modem that restarted while the driver waited is set up once: by the
// event check of an answer that ended, or, when the answer broke off before
// its final result code (the check never saw it), by the loop's next pass.
TEST_P(PacedDialogue, ARestartInsideACommandsAnswerIsSetUpOnce) {
    const struct {
        const char* what;
        std::string answer;  // to the first "AT+CNMA"; "OK" to the next ones
        bool left_to_loop;
    } cases[] = {
        {"ready report, then OK", "\r\n+WIND: 4\r\n\r\nOK\r\n", false},
        {"restart reports, then an error", "\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n\r\nERROR\r\n", false},
        {"ready report, then silence", "\r\n+WIND: 4\r\n", true},
    };
    drv().modem_ready = 1;
    drv().job_requested = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        modem.lines.clear();
        int acks = 0;
        modem.respond([&](const std::string& line) {
            if (line == "AT+CNMA" && ++acks == 1) return Replies{{c.answer}};
            return Replies{{"\r\nOK\r\n"}};
        });
        EXPECT_EQ(issue_command_and_wait_for_OK(5, "AT+CNMA"), 0);
        EXPECT_EQ(drv().reinit_wanted, c.left_to_loop);
        if (drv().reinit_wanted) {
            EXPECT_EQ(issue_init_commands(5), 0);  // as the loop does
            EXPECT_FALSE(drv().reinit_wanted);
        }
        EXPECT_EQ(std::count(modem.lines.begin(), modem.lines.end(), "AT+CNMI=2,2,0,0,0"), 1);
    }
}

// How a paced wait decides that an answer is complete: only ended lines
// count, and a report still arriving behind the result is waited for.
TEST_F(PduCompose, PacedAnswerEndsOnWholeAnswers) {
    const std::string report = "+CMT: ,23\r\n07915155550500f0000a91945111325400005121133295850005e8329bfd06\r\n";
    struct Case {
        const char* name;
        const char* expected;
        Replies replies;
        int result;          // > 0: the whole text was taken
        std::int64_t took;   // seconds on the modem's clock
        const char* kept;    // text the wait returned (nullptr: not checked)
    } cases[] = {
        {"prompt", ">", {{"\r\n> "}}, 4, 0, "\r\n> "},
        {"error instead of the prompt", ">", {{"\r\n+CMS ERROR: 310\r\n"}}, -1, 0, nullptr},
        {"result with its OK", "+CMGS:", {{"\r\n+CMGS: 7\r\n\r\nOK\r\n", 3'000'000}}, 18, 3, nullptr},
        {"OK waited for", "+CMGS:", {{"\r\n+CMGS: 7\r\n"}, {"\r\nOK\r\n", 2'000'000}}, 18, 2, nullptr},
        {"congestion code cut in two", "+CMGS:", {{"\r\n+CMS ERROR: 4"}, {"2\r\n", 1'000'000}}, -1, 1,
         "\r\n+CMS ERROR: 42\r\n"},
        {"report after the result", "+CMGS:",
         {{"\r\n+CMGS: 7\r\n\r\nOK\r\n\r\n+CMT: ,23\r\n"}, {report.substr(11), 1'000'000}}, 95, 1, nullptr},
        {"report text OK is not the result", "+CMGS:",
         {{"\r\n+CMT: \"+1\",,\"15/12/31,23:59:58+04\"\r\nOK\r\n"}, {"\r\n+CMGS: 8\r\n\r\nOK\r\n", 1'000'000}},
         60, 1, nullptr},
        {"silence", "+CMGS:", {}, -2, 30, ""},
    };
    drv().send_pace = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = clock.now_seconds();
        for (const auto& r : c.replies) modem.push(r.data, r.delay_us);
        std::string out;
        const PacedExchanges paced;
        EXPECT_EQ(modem_wait_for_answer(5, out, RESPONSE_BUFFER - 1, c.expected, 30), c.result);
        EXPECT_EQ(clock.now_seconds() - before, c.took);
        if (c.kept) {
            EXPECT_EQ(out, c.kept);
        }
        clock.advance_seconds(100);
        std::string drain;
        while (read_modem_raw(5, drain, 2048) > 0) {
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pace, PacedDialogue, ::testing::Bool(), pace_name);

}  // namespace
