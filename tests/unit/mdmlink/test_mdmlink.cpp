// The process frame: the watchdog, the server's commands and the received
// record, and the hand-off of records to the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "mdmlink.h"
#include "suite_fixtures.h"
#include "unix_dgram.h"
#include "utilities.h"

using gw::test::DriverTest;
using gw::test::Frame;
using namespace gw::mdmlink;

namespace {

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

}  // namespace

// A received record counts as taken once the server has read it: one still
// queued when the server ends dies with its socket, and the modem must then
// keep the message.
namespace gw::test {
namespace {

using namespace gw::mdmlink;

class ServerHandOff : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        path = dir.file("UNIXSOCKET");
        server = bound_unix(path);
        ASSERT_EQ(start_unix_domain(path.c_str()), 0);
    }
    void TearDown() override {
        if (server >= 0) ::close(server);
        DriverTest::TearDown();
    }

    std::string path;
    int server = -1;
};

TEST_F(ServerHandOff, ARecordIsTakenOnceTheServerReadIt) {
    enum class Then { reads, ends, restarts, stalls };
    struct Case {
        const char* name;
        Then then;
        int taken;  // send_received_message: 0 taken, -1 not
        std::int64_t waited;
    } cases[] = {
        {"server reads it", Then::reads, 0, 0},
        {"server ends with it queued", Then::ends, -1, 0},
        {"server restarts with it queued", Then::restarts, -1, 0},
        {"server alive but not reading", Then::stalls, 0, SERVER_READ_WAIT_SECONDS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (server < 0) server = bound_unix(path);
        const std::int64_t before = clock.now_seconds();
        // The server's reaction comes between the send and the check.
        SocketFileId sent_to;
        ASSERT_TRUE(socket_file_id(path, sent_to));
        ASSERT_EQ(msghub_send_message(received_record(0, "+4911", "26/12/21", "06:00:00", "hello", 0)), 0);
        switch (c.then) {
            case Then::reads: EXPECT_NE(receive(server), "<none>"); break;
            case Then::ends:
                ::close(server);
                server = -1;
                break;
            case Then::restarts: server = (::close(server), bound_unix(path)); break;
            case Then::stalls: break;
        }
        EXPECT_EQ(server_has_read(sent_to, true) ? 0 : -1, c.taken);
        EXPECT_EQ(clock.now_seconds() - before, c.waited);
        if (server >= 0) {
            while (receive(server) != "<none>") {
            }
        }
    }
}

}  // namespace
}  // namespace gw::test
