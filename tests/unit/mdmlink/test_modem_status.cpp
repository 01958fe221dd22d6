#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "suite_fixtures.h"
#include "utilities.h"

using gw::test::Dialogue;
using gw::test::DriverTest;
using gw::test::ScriptedModem;
using namespace gw::mdmlink;

namespace {

using Replies = std::vector<ScriptedModem::Reply>;

class ModemStatus : public DriverTest {};

}  // namespace

TEST_F(ModemStatus, SignalLeds) {
    struct Case {
        int rssi;
        bool led7, led8, led9;
    } cases[] = {{15, true, true, false}, {99, false, false, false}, {6, false, false, false},
                 {7, true, false, false}, {24, true, true, true},    {49, true, true, true},
                 {50, false, false, false}, {-1, false, false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(toggle_gpio_pins(c.rssi), 1);
        EXPECT_EQ(hardware.leds[7], c.led7) << c.rssi;
        EXPECT_EQ(hardware.leds[8], c.led8) << c.rssi;
        EXPECT_EQ(hardware.leds[9], c.led9) << c.rssi;
    }
    hardware.leds_present = false;
    EXPECT_EQ(toggle_gpio_pins(15), 0);
    EXPECT_EQ(traces("Unable to open LED device"), 1);
}

TEST_F(ModemStatus, SignalStrengthUpdatesValueAndLeds) {
    modem.respond([](const std::string& line) {
        return line == "AT+CSQ" ? Replies{{"\r\n+CSQ: 15,99\r\n\r\nOK\r\n"}} : Replies{};
    });
    update_signal_strength(5);
    EXPECT_EQ(traces("livelog: [SEND] : AT+CSQ"), 1);
    EXPECT_STREQ(drv().sigVal, "15");
    EXPECT_TRUE(hardware.leds[7]);
    EXPECT_TRUE(hardware.leds[8]);
    EXPECT_FALSE(hardware.leds[9]);
}

TEST_F(ModemStatus, RatesAndStatisticsFile) {
    drv().interval_sent = 7;
    drv().interval_received = 2;
    update_rates(3);
    EXPECT_EQ(drv().send_rate, 2);
    EXPECT_EQ(drv().recv_rate, 0);

    drv().stats_path = dir.file("sms_stats_modem0");
    drv().smsCount = -12;
    set_text(drv().sigVal, sizeof drv().sigVal, "17");
    write_statistics_file();
    std::ifstream in(drv().stats_path);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "sigVal=17\nsmsCount=-12\nsend_rate=2\nrecv_rate=0\nsim_status=Disabled - No SIM\n");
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
