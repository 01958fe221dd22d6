// The modem's initialisation and reset, with the stated waits and paced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_fixtures.h"
#include "utilities.h"

using gw::test::Dialogue;
using gw::test::Frame;
using gw::test::PacedDialogue;
using gw::test::ScriptedModem;
using namespace gw::mdmlink;
using ::testing::ElementsAre;

namespace {

using Replies = std::vector<ScriptedModem::Reply>;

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

TEST_F(Frame, ResetCycleRepeatsUntilTheModemAnswers) {
    modem.respond([&](const std::string& line) {
        if (hardware.resets < 3) return std::vector<gw::test::ScriptedModem::Reply>{};
        return std::vector<gw::test::ScriptedModem::Reply>{{line == "ATE0" ? "\r\n+WIND: 4\r\nOK\r\n" : "\r\nOK\r\n"}};
    });
    resetmodem(5);
    EXPECT_EQ(hardware.resets, 3);
    EXPECT_EQ(std::count(modem.lines.begin(), modem.lines.end(), "AT+CFUN=0"), 3 * 3);  // three tries a cycle
    EXPECT_EQ(drv().modem_ready, 1);
    EXPECT_EQ(drv().busy, 0);
}

}  // namespace
