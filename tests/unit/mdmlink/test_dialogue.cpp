#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "driver_fixture.h"
#include "utilities.h"

using gw::test::DriverTest;
using gw::test::ScriptedModem;
using namespace gw::mdmlink;
using ::testing::ElementsAre;

namespace {

using Replies = std::vector<ScriptedModem::Reply>;

class Dialogue : public DriverTest {};

// Command exchanges and the initialisation, with the stated waits and
// paced by the answers ("send-pace=answers"): the same counts and lines.
class PacedDialogue : public DriverTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        if (!GetParam()) return;
        dir.write("api.conf", "send-pace=answers\n");
        read_send_pace();
        scope_.emplace();
    }
    void TearDown() override {
        scope_.reset();
        DriverTest::TearDown();
    }
    std::optional<PacedExchanges> scope_;
};

std::string pace_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Paced" : "Stated"; }

TEST_F(Dialogue, ReadModemRawBlanksControlBytesAndKeepsLineEnds) {
    modem.push(std::string("a\x1a" "b\r\n\0c\x1b", 8));
    std::string out;
    EXPECT_EQ(read_modem_raw(5, out, 2048), 8);
    EXPECT_EQ(out, "a b\r\n c ");
    modem.push("123456789");
    EXPECT_EQ(read_modem_raw(5, out, 5), 4);  // at most size - 1
    EXPECT_EQ(out, "1234");
    EXPECT_EQ(read_modem_raw(5, out, 1), -1);
}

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

TEST_F(Dialogue, SimReadyDuringFirstResetAsksForWorkOnce) {
    update_sim_status("\r\n+WIND: 4\r\n");
    EXPECT_EQ(drv().sim_enabled, 1);
    EXPECT_STREQ(drv().sim_status, "Enabled");
    EXPECT_TRUE(modem.lines.empty()) << "no re-initialisation while the reset runs";
    EXPECT_EQ(traces("Send Message to SMS Server: [P_JB]"), 1);

    // A modem that restarts by itself after the driver set it up.
    answer_ok();
    drv().modem_ready = 1;
    update_sim_status("\r\n+WIND: 4\r\n");
    EXPECT_THAT(modem.lines, ::testing::Contains("AT+CNMI=2,2,0,0,0"));
    EXPECT_EQ(traces("Send Message to SMS Server: [P_JB]"), 1);

    clock.advance_seconds(50);
    update_sim_status("\r\n+WIND: 1\r\n");
    EXPECT_EQ(drv().sim_enabled, 0);
    EXPECT_STREQ(drv().sim_status, "Disabled - SIM Inactive");
    EXPECT_EQ(drv().sim_status_time, clock.now_seconds());
    update_sim_status("\r\n+WIND: 0\r\n");
    EXPECT_STREQ(drv().sim_status, "Disabled - No SIM");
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

TEST_F(Dialogue, RepeatedReadyReportsDoNotNestReinitialisation) {
    drv().modem_ready = 1;
    drv().job_requested = 1;
    modem.respond([](const std::string&) { return Replies{{"\r\n+WIND: 4\r\n\r\nOK\r\n"}}; });
    EXPECT_EQ(issue_init_commands(5), 0);
    EXPECT_EQ(std::count(modem.lines.begin(), modem.lines.end(), "AT+CNMI=2,2,0,0,0"), 1);
}

TEST_P(PacedDialogue, FullInitialisationOrder) {
    modem.respond([](const std::string& line) {
        if (line == "ATE0") return Replies{{"\r\n+WIND: 4\r\n\r\nOK\r\n"}};
        if (line == "AT+IPR?") return Replies{{"\r\n+IPR: 0\r\n\r\nOK\r\n"}};
        return Replies{{"\r\nOK\r\n"}};
    });
    EXPECT_EQ(init_modem(5), 1);
    EXPECT_THAT(modem.lines, ElementsAre("ATE0", "AT+WIND=9", "AT+CMEE=1", "AT+IPR?", "AT+IPR=115200", "AT&W",
                                         "AT+CMGF=1", "AT+CSDH=1", "AT+WUSS=1", "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"));
    EXPECT_LT(elapsed(), 60);
    if (GetParam()) {
        EXPECT_LE(elapsed(), 5);  // only the stated pause after fixing the speed
    } else {
        EXPECT_GE(elapsed(), 27);  // three seconds before each read
    }
}

TEST_P(PacedDialogue, InitialisationEndsATextEntryLeftByAKilledDriver) {
    modem.take_text();
    modem.respond([](const std::string& line) {
        return Replies{{line == "ATE0" ? "\r\n+WIND: 4\r\n\r\nOK\r\n" : "\r\nOK\r\n"}};
    });
    EXPECT_EQ(init_modem(5), 1);
    EXPECT_EQ(modem.lines.front(), "ATE0");
}

TEST_P(PacedDialogue, InitialisationWithoutReadyReportWaitsTwentyOneRounds) {
    answer_ok();
    EXPECT_EQ(init_modem(5), 1);
    EXPECT_EQ(traces("Waiting for +WIND: 4"), 21);
    EXPECT_GE(elapsed(), 21 * 20);
    EXPECT_EQ(modem.lines.size(), 9u);
}

TEST_P(PacedDialogue, ReadyReportInsideTheResetAnswerEndsTheWait) {
    // A quick modem reports ready before the driver stops reading the
    // reset's answer; the initialisation must not wait for a second report.
    modem.respond([](const std::string& line) {
        if (line == "AT+CFUN=0") return Replies{{"\r\nOK\r\n\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n"}};
        return Replies{{"\r\nOK\r\n"}};
    });
    resetmodem(5);
    EXPECT_EQ(traces("Waiting for +WIND: 4"), 0);
    EXPECT_EQ(drv().modem_ready, 1);
    EXPECT_LT(elapsed(), 120);
    // What the modem stored meanwhile is swept on the next pass.
    EXPECT_GT(clock.now_seconds() - drv().last_stored_sweep, STORED_SWEEP_SECONDS);
}

TEST_P(PacedDialogue, InitialisationGivesUpOnAFailingCommand) {
    modem.respond([](const std::string& line) {
        if (line == "AT+CSMS=1") return Replies{{"\r\nERROR\r\n"}};
        return Replies{{line == "ATE0" ? "\r\n+WIND: 4\r\nOK\r\n" : "\r\nOK\r\n"}};
    });
    EXPECT_EQ(init_modem(5), -1);
    EXPECT_EQ(std::count(modem.lines.begin(), modem.lines.end(), "AT+CSMS=1"), 3);
}

TEST_P(PacedDialogue, TextEncodingCommands) {
    answer_ok();
    EXPECT_EQ(set_text_encoding(2), 0);
    EXPECT_THAT(modem.lines, ElementsAre("AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""));
    EXPECT_EQ(drv().text_charset_set, 2);
    EXPECT_EQ(set_text_encoding(3), -1);
}

INSTANTIATE_TEST_SUITE_P(Pace, PacedDialogue, ::testing::Bool(), pace_name);

}  // namespace
