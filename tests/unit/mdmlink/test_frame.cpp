#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "mdmlink.h"
#include "utilities.h"

using gw::test::DriverTest;
using namespace gw::mdmlink;

namespace {

class Frame : public DriverTest {};

TEST_F(Frame, WatchdogResetsAfterSixHundredSecondsOnly) {
    answer_ok("\r\n+WIND: 1\r\n");
    drv().sim_status_time = clock.now_seconds();
    clock.advance_seconds(600);
    check_allow_send_timeout(5);
    EXPECT_EQ(hardware.resets, 0);
    clock.advance_seconds(1);
    check_allow_send_timeout(5);
    EXPECT_EQ(hardware.resets, 1);
    EXPECT_EQ(traces("allow send timed out."), 1);
    EXPECT_EQ(drv().sim_status_time, clock.now_seconds());

    // A clock step restarts the count instead of resetting.
    clock.advance_seconds(1201);
    check_allow_send_timeout(5);
    EXPECT_EQ(hardware.resets, 1);
    EXPECT_EQ(drv().sim_status_time, clock.now_seconds());
    drv().sim_status_time = clock.now_seconds() + 5;  // the clock went back
    check_allow_send_timeout(5);
    EXPECT_EQ(hardware.resets, 1);

    drv().sim_enabled = 1;
    clock.advance_seconds(700);
    check_allow_send_timeout(5);
    EXPECT_EQ(hardware.resets, 1);
}

TEST_F(Frame, ServerCommands) {
    answer_ok("\r\n+WIND: 4\r\n");
    drv().job_requested = 1;
    struct Case {
        const char* text;
        int limit;
        const char* signal_command;
        int resets;
    } cases[] = {
        {"cmd set_international_num_dial 12", 12, "AT+CSQ", 0},
        {"cmd set_international_num_dial", 0, "AT+CSQ", 0},
        {"cmd set_international_num_dial x", 0, "AT+CSQ", 0},
        {"cmd sig_strength_cmd AT+CSQ=?", 0, "AT+CSQ=?", 0},
        {"cmd signal_strength_cmd AT+CSQ", 0, "AT+CSQ", 0},
        {"cmd signal_strength_cmd", 0, "AT+CSQ", 0},  // no AT command: unchanged
        {"reset_modem", 0, "AT+CSQ", 0},              // not a command without "cmd"
        {"cmd reset_modem", 0, "AT+CSQ", 1},
    };
    for (const auto& c : cases) {
        drv().intl_max_digits = 99;
        msghub_dispatch_command(c.text);
        if (std::string(c.text).find("international") != std::string::npos) {
            EXPECT_EQ(drv().intl_max_digits, c.limit) << c.text;
        }
        EXPECT_EQ(drv().signal_command, c.signal_command) << c.text;
        EXPECT_EQ(hardware.resets, c.resets) << c.text;
    }
    EXPECT_EQ(traces("Job not queued: [reset_modem]"), 1);
}

TEST_F(Frame, ReceivedRecord) {
    EXPECT_EQ(received_record(0, "+123", "15/12/31", "23:59:58", "hi", 0),
              "SMSG0^|^+123^|^15/12/31^|^23:59:58^|^hi^|^0^|^");
    EXPECT_EQ(received_record(0, "", "", "", "", 2), "SMSG0^|^^|^^|^^|^^|^2^|^");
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
