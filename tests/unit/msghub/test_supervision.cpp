#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "driver_records.h"
#include "hub_fixture.h"

namespace gw::msghub {
namespace {

class Supervision : public test::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        pid_file = path(MDMLINK_PID_FILE);
        std::ofstream(pid_file, std::ios::binary) << std::string(PID_FILE_SIZE, '\0');
        hub->modem_enabled[0] = 1;
        hub->spawn_driver = [this](const std::string& device) {
            spawned.push_back(device);
            return child(false);
        };
    }
    void TearDown() override {
        for (pid_t p : children) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        HubFixture::TearDown();
    }
    // A child that ends at once or waits to be killed.
    pid_t child(bool ends) {
        const pid_t p = ::fork();
        if (p == 0) {
            if (!ends) ::pause();
            _exit(0);
        }
        if (!ends) children.push_back(p);
        return p;
    }
    void wait_ended(pid_t p) {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT);
    }
    void set_record(std::uint16_t pid, std::uint16_t dialout) {
        write_pid_record(pid_file.c_str(), PidRecord{"/dev/ttyS0", pid, dialout});
    }
    PidRecord record() {
        PidRecord r;
        read_pid_record(pid_file.c_str(), r);
        return r;
    }

    std::string pid_file;
    std::vector<std::string> spawned;
    std::vector<pid_t> children;
};

TEST_F(Supervision, RestartsOnlyAnEndedDriverWhenEnabledAndNotLentOut) {
    struct Case {
        const char* what;
        bool driver_ended;
        int enabled;
        std::uint16_t dialout;
        std::size_t spawns;
    } cases[] = {
        {"driver ended", true, 1, 0, 1},
        {"another child ended", false, 1, 0, 0},
        {"modem disabled", true, 0, 0, 0},
        {"line lent out", true, 1, 1, 0},
    };
    for (const auto& c : cases) {
        spawned.clear();
        hub->modem_enabled[0] = c.enabled;
        set_record(0, c.dialout);
        const pid_t driver = child(c.driver_ended);
        hub->driver_pid = c.driver_ended ? driver : child(false);
        if (!c.driver_ended) {
            const pid_t other = child(true);
            wait_ended(other);
        } else {
            wait_ended(driver);
        }
        check_mdmlink_alive(*hub);
        EXPECT_EQ(spawned.size(), c.spawns) << c.what;
        if (c.spawns) {
            EXPECT_EQ(spawned[0], "/dev/ttyS0");
        }
        // A second SIGCHLD with nothing new ended starts nothing more.
        check_mdmlink_alive(*hub);
        EXPECT_EQ(spawned.size(), c.spawns) << c.what << " (again)";
    }
}

TEST_F(Supervision, DialOutStopsTheDriverAndReleaseStartsIt) {
    const pid_t driver = child(false);
    hub->driver_pid = driver;
    set_record(static_cast<std::uint16_t>(driver), 0);
    ASSERT_EQ(dialout_request(*hub, "/dev/ttyS0"), 0);
    EXPECT_EQ(hub->driver_pid, 0);
    EXPECT_EQ(::kill(driver, 0), -1);  // terminated and reaped
    EXPECT_EQ(record().dialout, 1);
    EXPECT_EQ(record().pid, 0);
    EXPECT_EQ(clock.slept_micros(), 2'000'000);
    check_mdmlink_alive(*hub);
    EXPECT_TRUE(spawned.empty());

    ASSERT_EQ(dialout_release(*hub, "/dev/ttyS0"), 0);
    EXPECT_EQ(spawned, std::vector<std::string>{"/dev/ttyS0"});
    EXPECT_EQ(record().device, "/dev/ttyS0");
    EXPECT_EQ(record().dialout, 0);
    // A second release while that driver runs starts no other.
    ASSERT_EQ(dialout_release(*hub, "/dev/ttyS0"), 0);
    EXPECT_EQ(spawned.size(), 1u);
}

TEST_F(Supervision, DialOutSignalsOnlyItsOwnDriver) {
    const pid_t stranger = child(false);
    set_record(static_cast<std::uint16_t>(stranger), 0);
    ASSERT_EQ(dialout_request(*hub, "/dev/ttyS0"), 0);
    EXPECT_EQ(::kill(stranger, 0), 0);
    EXPECT_EQ(record().dialout, 1);

    set_record(0, 0);  // nothing running: only the flag
    ASSERT_EQ(dialout_request(*hub, ""), 0);
    EXPECT_EQ(record().dialout, 1);

    std::filesystem::remove(pid_file);
    EXPECT_EQ(dialout_request(*hub, "/dev/ttyS0"), -1);
    EXPECT_EQ(dialout_release(*hub, "/dev/ttyS0"), -1);
}

TEST(ModemPorts, FollowTheTable) {
    const int expected[] = {0, 40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
    for (int n = 0; n <= 8; ++n) EXPECT_EQ(modem_command_port(n), expected[n]) << n;
    EXPECT_EQ(modem_command_port(9), -1);
    HubState hub;
    FakeClock clock;
    hub.clock = &clock;
    EXPECT_EQ(send_to_modem_port(hub, "cmd reset_modem", 9), "ERROR");
    EXPECT_EQ(send_to_modem_port(hub, "cmd reset_modem", 0), "SUCCESS");
}

TEST_F(Supervision, StartUpFilesForTheDriver) {
    write_wirelessmodems(*hub, 1);
    EXPECT_EQ(test::read_file(path(WIRELESS_MODEMS_FILE)), "/dev/ttyS0\n");
    write_wirelessmodems(*hub, 2);
    EXPECT_EQ(test::read_file(path(WIRELESS_MODEMS_FILE)), "/dev/ttyMU1a\n/dev/ttyMU1b\n");
    const struct {
        const char* content;
        int enabled;
    } cases[] = {{"status=enable\n", 1}, {"status=disable\n", 0}, {"status=enable\r\n", 0}, {"x=1\n", 0}};
    for (const auto& c : cases) {
        std::ofstream(path("/var/config/mdm0_initstrings")) << c.content;
        read_modem_status(*hub, 0);
        EXPECT_EQ(hub->modem_enabled[0], c.enabled) << c.content;
    }
}

}  // namespace
}  // namespace gw::msghub
