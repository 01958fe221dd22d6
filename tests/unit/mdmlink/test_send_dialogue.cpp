// The PDU send dialogue, with the stated waits and paced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_fixtures.h"
#include "utilities.h"

using gw::test::PduCompose;
using gw::test::pace_name;
using namespace gw::mdmlink;

namespace {

// Every row runs twice: with the stated waits and paced by the answers
// ("send-pace=answers"), with the same counts and log lines.
class PduDialogue : public PduCompose, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PduCompose::SetUp();
        pace_by_answers(GetParam());
    }
};

TEST_P(PduDialogue, OneMessageCostsWhatTheModemTakes) {
    accept_messages();
    p_sendquenode n = node(0, "12345", "hello", 0);
    EXPECT_EQ(PDU_sendsms(5, n), 1);
    EXPECT_EQ(event_entries("sentlog").size(), 1u);
    if (GetParam()) {
        EXPECT_EQ(elapsed(), 0);  // the modem answers at once
    } else {
        EXPECT_GE(elapsed(), 2);  // a second before each of the two reads
    }
    EXPECT_EQ(drv().paced, false);  // only while the dialogue runs
}

TEST_P(PduDialogue, CongestionIsRetriedNineTimesThenFails) {
    for (int congestions : {9, 10}) {
        SCOPED_TRACE(congestions);
        modem.lines.clear();
        capture.sink.clear();
        hardware.resets = 0;
        accept_messages(std::vector<std::string>(static_cast<std::size_t>(congestions), "\r\n+CMS ERROR: 42\r\n"));
        p_sendquenode n = node(0, "12345", "hello", 0);
        const std::int64_t before = clock.now_seconds();
        const int r = PDU_sendsms(5, n);
        if (congestions == 9) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(count_lines("AT+CMGS="), 10);
            EXPECT_GE(clock.now_seconds() - before, 9 * 60);
            EXPECT_EQ(hardware.resets, 0);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(count_lines("AT+CMGS="), 10);
            EXPECT_EQ(traces("Current Send try failed due to congestion. Congestion attempt: 10."), 1);
            EXPECT_EQ(event_entries("faillog").size(), 1u);
            EXPECT_EQ(hardware.resets, 1);
        }
        EXPECT_EQ(drv().busy, 0);
        EXPECT_EQ(drv().cmt_enabled, 1);
    }
}

// ESCs that cancel a prompt; the one opening each initialisation is not one.
long prompt_escapes(const std::string& written) {
    long n = std::count(written.begin(), written.end(), '\x1b');
    for (std::size_t at = written.find("\x1b" "ATE0"); at != std::string::npos; at = written.find("\x1b" "ATE0", at + 1)) --n;
    return n;
}

TEST_P(PduDialogue, ErrorAnswersGiveFourTriesWithEscape) {
    accept_messages(std::vector<std::string>(4, "\r\n+CMS ERROR: 500\r\n"));
    p_sendquenode n = node(0, "12345", "hello", 0);
    EXPECT_EQ(PDU_sendsms(5, n), -1);
    EXPECT_EQ(count_lines("AT+CMGS="), 4);
    EXPECT_EQ(prompt_escapes(modem.written), 4);
    EXPECT_EQ(traces("Current Send attempt failed due to an error response."), 4);
    EXPECT_EQ(traces("Send Message failed, exceeded max attempts. Resetting modem."), 1);
    EXPECT_EQ(hardware.resets, 1);
}

TEST_P(PduDialogue, MissingPromptFourTriesAndSilentModemIsReset) {
    // The modem answers everything but AT+CMGS, which gets no answer at all.
    modem.respond([](const std::string& line) {
        std::vector<gw::test::ScriptedModem::Reply> r;
        if (line.rfind("AT+CMGS", 0) == 0) return r;
        if (line == "ATE0") r.push_back({"\r\n+WIND: 4\r\n"});
        if (line.rfind("AT", 0) == 0) r.push_back({"\r\nOK\r\n"});
        return r;
    });
    p_sendquenode n = node(0, "12345", "hello", 0);
    EXPECT_EQ(PDU_sendsms(5, n), -1);
    EXPECT_EQ(count_lines("AT+CMGS="), 4);
    EXPECT_EQ(traces("No > response received from modem, aborting current attempt."), 4);
    EXPECT_EQ(traces("Resetting modem because no response was received from modem."), 3);
    EXPECT_EQ(prompt_escapes(modem.written), 4);
    EXPECT_EQ(hardware.resets, 4);  // three silent tries and the final failure
}

TEST_P(PduDialogue, SimNotReadyFailsAfterThreeWaitsWithoutReset) {
    accept_messages();
    drv().sim_enabled = 0;
    p_sendquenode n = node(0, "12345", "hello", 0);
    const std::int64_t before = clock.now_seconds();
    EXPECT_EQ(PDU_sendsms(5, n), -1);
    EXPECT_GE(clock.now_seconds() - before, 180);
    EXPECT_EQ(traces("Modem is in state that doesn't allow sending."), 4);
    EXPECT_EQ(hardware.resets, 0);
    EXPECT_TRUE(event_entries("faillog").empty());
    EXPECT_EQ(modem.written, "");
    EXPECT_EQ(drv().busy, 0);
}

TEST_P(PduDialogue, WriteErrorsResetAndRetry) {
    accept_messages();
    modem.fail_writes(2);  // the command line: its text, then its CR
    p_sendquenode n = node(0, "12345", "hello", 0);
    EXPECT_EQ(PDU_sendsms(5, n), 1);
    EXPECT_EQ(traces("Reseting modem because of error writing to it."), 1);
    EXPECT_EQ(hardware.resets, 1);
}

INSTANTIATE_TEST_SUITE_P(Pace, PduDialogue, ::testing::Bool(), pace_name);

}  // namespace
