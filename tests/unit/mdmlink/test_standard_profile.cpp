// The driver with any 27.005/27.007 modem ("modem-profile=standard"): no
// vendor commands, readiness from "AT+CPIN?" and "AT+CREG?", restart signs,
// the SIM PIN, a port that goes away, and "init-replace=enable".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <sys/stat.h>

#include "driver_fixture.h"
#include "mdmlink.h"
#include "receive_cmt_sms.h"
#include "utilities.h"

using gw::test::DriverTest;
using gw::test::ScriptedModem;
using namespace gw::mdmlink;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using Replies = std::vector<ScriptedModem::Reply>;

// A global, because record_loss() is a plain function that cannot reach the fixture; SetUp()
// empties it for each test.
std::vector<std::string> g_losses;
// Joins the failing call and its errno, so a read that fails with EIO is recorded as "read:5".
void record_loss(const char* what, int err) { g_losses.push_back(std::string(what) + ":" + std::to_string(err)); }

// A modem that knows no vendor command, with a SIM that may be locked by
// a PIN and a network registration that may take a while.
struct StandardSim {
    std::string pin;          // empty: no PIN lock
    bool locked = false;
    // Set once the tries are used up. It takes precedence over locked in the answer to AT+CPIN?,
    // and from then on even the right PIN is refused.
    bool puk = false;
    int tries = 3;
    std::deque<int> creg{1};  // one registration state per question; the last one stays
    int cereg = -1;           // -1: the modem has no "AT+CEREG"
    bool silent = false;
    // Repeats the whole command in front of the answer, so the PIN also comes back in what the
    // driver reads.
    bool echo_pin = false;
    bool vendor = false;      // takes the appliance modem's own commands too
    // Counts each AT+CPIN=, also those refused without costing a try, so it shows what the driver
    // sent and not what the SIM made of it.
    int pin_entries = 0;
    // What AT+CNMI? reports. Setting the routing does not change it: AT+CNMI= just gets OK, so a
    // test that wants lost routing sets this field.
    std::string cnmi = "2,2,0,0,0";
};

class Standard : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        paths();
        g_losses.clear();
        // Written before any test calls init_modem(), which takes the profile from this file.
        settings("modem-profile=standard\n");
        drv().sim_status_time = clock.now_seconds();
        modem.respond([this](const std::string& line) { return answer(line); });
    }
    // Kept apart from SetUp() because restart_driver() needs the same paths again after the driver
    // state is reset.
    void paths() {
        drv().modem_settings_path = dir.file("mdm0_initstrings");
        drv().sim_pin_path = dir.file("mdm0_sim_pin");
        drv().pin_rejected_path = dir.file("mdm0_pin_rejected");
        drv().port_lost = record_loss;
    }
    // A new driver process on the same files.
    void restart_driver() {
        // Only the driver's memory is reset. The files, the simulated SIM with its used tries, and
        // the lines sent so far stay, as they would for a new process on the same modem.
        reset_driver_state();
        drv().io = &modem;
        drv().hardware = &hardware;
        drv().ttyfd = 5;
        drv().global_ttySX = "/dev/ttyS0";
        drv().api_conf_path = dir.file("api.conf");
        drv().sim_status_time = clock.now_seconds();
        paths();
    }
    void settings(const std::string& text) { dir.write("mdm0_initstrings", text); }
    // The mode defaults to owner only, since the driver refuses a PIN file that group or others
    // can read or write.
    void pin_file(const std::string& text, mode_t mode = 0600) {
        const std::string p = dir.write("mdm0_sim_pin", text);
        ::chmod(p.c_str(), mode);
    }

    // Plays the modem, with the state in sim. The special cases come first and whatever is left
    // gets a plain OK, so a command the driver newly sends succeeds unless it is handled here.
    Replies answer(const std::string& line) {
        const auto starts = [&](const char* p) { return line.rfind(p, 0) == 0; };
        if (sim.silent) return {};
        if ((starts("AT+WIND") || starts("AT+WUSS")) && !sim.vendor) return {{"\r\nERROR\r\n"}};
        if (line == "AT+CPIN?") {
            const char* code = sim.puk ? "SIM PUK" : sim.locked ? "SIM PIN" : "READY";
            return {{std::string("\r\n+CPIN: ") + code + "\r\n\r\nOK\r\n"}};
        }
        if (starts("AT+CPIN=")) {
            ++sim.pin_entries;
            const std::string echo = sim.echo_pin ? line + "\r" : "";
            // With no PIN asked for, or with the PUK due, the entry is refused and tries stays as
            // it is.
            if (!sim.locked || sim.puk) return {{echo + "\r\n+CME ERROR: 3\r\n"}};
            // "AT+CPIN=" is eight characters, so the PIN starts at index 8.
            if (line.substr(8) == sim.pin) {
                sim.locked = false;
                return {{echo + "\r\nOK\r\n"}};
            }
            // tries starts at 3, so the third wrong PIN brings it to 0 and the SIM asks for its
            // PUK.
            if (--sim.tries == 0) sim.puk = true;
            return {{echo + "\r\n+CME ERROR: 16\r\n"}};
        }
        if (line == "AT+CREG?") {
            const int stat = sim.locked || sim.puk ? 0 : sim.creg.front();
            // The last state is never removed: {2, 2, 1} answers 2, 2, 1 and then 1 for good. A
            // locked SIM reports 0 and uses up no state.
            if (sim.creg.size() > 1 && !sim.locked) sim.creg.pop_front();
            return {{"\r\n+CREG: 0," + std::to_string(stat) + "\r\n\r\nOK\r\n"}};
        }
        if (line == "AT+CEREG?") {
            if (sim.cereg < 0) return {{"\r\nERROR\r\n"}};
            return {{"\r\n+CEREG: 0," + std::to_string(sim.cereg) + "\r\n\r\nOK\r\n"}};
        }
        if (line == "AT+CNMI?") return {{"\r\n+CNMI: " + sim.cnmi + "\r\n\r\nOK\r\n"}};
        if (line == "AT+CPMS?") return {{"\r\n+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30\r\n\r\nOK\r\n"}};
        if (line == "AT+CSQ") return {{"\r\n+CSQ: 17,99\r\n\r\nOK\r\n"}};
        return {{"\r\nOK\r\n"}};
    }

    int count(const std::string& line) const { return static_cast<int>(std::count(modem.lines.begin(), modem.lines.end(), line)); }
    int starting(const std::string& prefix) const {
        return static_cast<int>(std::count_if(modem.lines.begin(), modem.lines.end(),
                                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Looks through both the log entries and the lines on stderr, since a PIN could leak through
    // either.
    bool any_log_contains(const std::string& text) const {
        for (const auto& e : capture.sink.entries)
            if (e.text.find(text) != std::string::npos) return true;
        for (const auto& e : capture.sink.stderr_lines)
            if (e.find(text) != std::string::npos) return true;
        return false;
    }
    // The loop's readiness question, the stated wait after the last one.
    void next_poll() {
        clock.advance_seconds(READINESS_POLL_SECONDS);
        poll_sim_readiness(5);
    }

    StandardSim sim;
};

TEST_F(Standard, InitialisationSendsOnlyStandardCommands) {
    EXPECT_EQ(init_modem(5), 1);
    // Both readiness questions come before the text mode and routing commands.
    EXPECT_THAT(modem.lines, ElementsAre("ATE0", "AT+CMEE=1", "AT+CFUN=1", "AT+CPIN?", "AT+CREG?", "AT+IPR?",
                                         "AT+CMGF=1", "AT+CSDH=1", "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"));
    EXPECT_EQ(drv().sim_enabled, 1);
    EXPECT_STREQ(drv().sim_status, "Enabled");
    EXPECT_EQ(traces("Send Message to SMS Server: [P_JB]"), 1);
    EXPECT_LT(elapsed(), 60);

    modem.lines.clear();
    // Setting up again leaves out AT+CFUN=1 and the readiness questions, which belong to the first
    // initialisation.
    EXPECT_EQ(issue_init_commands(5), 0);
    const std::vector<std::string> reinit{"ATE0", "AT+CMEE=1", "AT+IPR?", "AT+CMGF=1", "AT+CSDH=1", "AT+CSMS=1",
                                          "AT+CNMI=2,2,0,0,0"};
    // Only the first seven lines are compared, so commands after the list do not matter here.
    EXPECT_THAT(std::vector<std::string>(modem.lines.begin(), modem.lines.begin() + 7), ElementsAreArray(reinit));
    EXPECT_EQ(starting("AT+WIND") + starting("AT+WUSS"), 0);
}

TEST_F(Standard, OtherProfileValuesKeepTheAppliancesList) {
    // The value has to match exactly: a trailing space or a capital S already selects the
    // appliance's list.
    for (const char* file : {"", "modem-profile=appliance\n", "modem-profile=standard \n", "modem-profile=Standard\n"}) {
        SCOPED_TRACE(file);
        settings(file);
        modem.lines.clear();
        modem.push("\r\n+WIND: 4\r\n");
        EXPECT_EQ(init_modem(5), -1) << "this modem refuses the vendor's commands";
        // The vendor command follows ATE0 at once, and its ERROR is what makes init_modem() return
        // -1.
        EXPECT_EQ(modem.lines.at(1), "AT+WIND=9");
    }
}

TEST_F(Standard, ReadinessFromSimAndRegistration) {
    const struct {
        const char* what;
        std::deque<int> creg;
        int cereg;
        bool ready;
        int waits;  // rounds of the stated 20 seconds
    } cases[] = {
        {"registered, home", {1}, -1, true, 0},
        {"registered, roaming", {5}, -1, true, 0},
        {"searching, then home", {2, 2, 1}, -1, true, 2},
        {"on LTE only", {0}, 1, true, 0},
        {"denied", {3}, 3, false, 15},  // 20 s apart, 21 x 20 s at most
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a fresh driver, the ready state of the case before would carry over and no
        // waiting would be seen.
        restart_driver();
        capture.sink.clear();
        sim.creg = c.creg;
        sim.cereg = c.cereg;
        const std::int64_t before = clock.now_seconds();
        EXPECT_EQ(init_modem(5), 1);  // the list goes on either way
        EXPECT_EQ(drv().sim_enabled, c.ready ? 1 : 0);
        EXPECT_EQ(traces("Waiting for the SIM and the network"), c.waits);
        // The clock shows the waits: searching twice gives at least 2 x 20 = 40 seconds and less
        // than 100, while denied uses up all 21 rounds, 420 seconds. The 60 on top leaves room for
        // the rest of the list.
        EXPECT_GE(clock.now_seconds() - before, c.ready ? c.waits * 20 : 21 * 20);
        EXPECT_LT(clock.now_seconds() - before, (c.ready ? c.waits * 20 : 21 * 20) + 60);
        EXPECT_EQ(traces("Send Message to SMS Server: [P_JB]"), c.ready ? 1 : 0);
    }
}

TEST_F(Standard, ModemNeverReadyIsAskedAgainAndResetByTheWatchdog) {
    // The only state is 2, and the last one stays, so the modem goes on searching until the test
    // changes it.
    sim.creg = {2};
    resetmodem(5);
    EXPECT_EQ(drv().sim_enabled, 0);
    EXPECT_EQ(drv().modem_ready, 1);
    EXPECT_EQ(hardware.resets, 1);
    const int questions = count("AT+CPIN?");
    const std::int64_t since = drv().sim_status_time;
    // Ends at the second reset, or 20 seconds past the watchdog's time, so a watchdog that does
    // nothing fails the test instead of looping for ever.
    while (clock.now_seconds() - since <= WATCHDOG_SECONDS + 20 && hardware.resets == 1) {
        clock.advance_seconds(1);
        main_loop_steps(false, false);
    }
    EXPECT_EQ(hardware.resets, 2) << "the SIM watchdog's reset";
    EXPECT_GT(count("AT+CPIN?"), questions + 3) << "asked again while waiting";
    EXPECT_EQ(traces("Send Message to SMS Server: [P_JB]"), 0);

    sim.creg = {1};
    next_poll();
    EXPECT_EQ(drv().sim_enabled, 1);
    EXPECT_EQ(traces("Send Message to SMS Server: [P_JB]"), 1);
}

// A modem that restarted by itself is set up again once it is ready, as
// after the appliance modem's ready report.
TEST_F(Standard, RestartSignsReinitialiseTheModem) {
    const struct {
        const char* what;
        std::function<void()> sign;
    } cases[] = {
        {"SIM not ready report", [this] {
             modem.push("\r\n+CPIN: NOT READY\r\n");
             receive_new_sms();
         }},
        {"no answer to AT", [this] {
             // Only the one question goes unanswered; the modem must talk again before
             // next_poll(), which has to find it ready.
             sim.silent = true;
             update_signal_strength(5);
             sim.silent = false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart_driver();
        resetmodem(5);
        ASSERT_EQ(drv().sim_enabled, 1);
        c.sign();
        EXPECT_EQ(drv().sim_enabled, 0);
        EXPECT_STREQ(drv().sim_status, "Disabled - SIM Inactive");
        // The first set-up sent the same commands, so the lines are emptied to count only those of
        // the second.
        modem.lines.clear();
        next_poll();
        EXPECT_EQ(drv().sim_enabled, 1);
        EXPECT_EQ(count("AT+CNMI=2,2,0,0,0"), 1);
        EXPECT_EQ(count("AT+CMGF=1"), 1);
    }
}

TEST_F(Standard, LostRoutingReinitialisesAStandardModemOnly) {
    for (bool standard : {true, false}) {
        SCOPED_TRACE(standard);
        settings(standard ? "modem-profile=standard\n" : "");
        // Reads the profile without a whole initialisation, whose commands would blur the counts
        // below.
        read_modem_profile();
        drv().routing_command = "AT+CNMI=2,2,0,0,0";
        // The modem reports another routing than the driver set, which stands for a modem that has
        // lost its settings.
        sim.cnmi = "0,0,0,0,0";
        modem.lines.clear();
        EXPECT_EQ(check_message_routing(5), 1);
        // The standard modem gets its whole list again, with AT+CMGF=1 in it; the appliance's gets
        // just the routing command.
        EXPECT_EQ(count("AT+CMGF=1"), standard ? 1 : 0);
        EXPECT_EQ(count("AT+CNMI=2,2,0,0,0"), 1);
    }
}

TEST_F(Standard, PortThatGoesAwayEndsTheDriver) {
    const struct {
        const char* what;
        int err;
        bool by_write;
        const char* loss;
    } cases[] = {
        {"read EIO", EIO, false, "read:5"},
        {"read ENXIO", ENXIO, false, "read:6"},
        {"hang-up", 0, false, "read:0"},
        {"write EIO", EIO, true, "write:5"},
    };
    for (bool standard : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (standard ? " standard" : " appliance"));
            // A new port for each case, since one that was lost stays lost. It lives only until
            // the end of the round, which is why drv().io goes back to the fixture's modem after
            // the loops.
            ScriptedModem port(clock);
            drv().io = &port;
            drv().standard_profile = standard;
            g_losses.clear();
            port.lose_port(c.err);
            if (c.by_write) {
                issue_command_to_modem("AT");
            } else {
                receive_new_sms();
            }
            // Stops before front() is called on an empty list, which would be undefined.
            ASSERT_FALSE(standard && g_losses.empty());
            if (standard) {
                EXPECT_EQ(g_losses.front(), c.loss);
            } else {
                // Without the standard profile the same errors are not reported through port_lost.
                EXPECT_TRUE(g_losses.empty());
            }
        }
    }
    drv().io = &modem;
}

TEST_F(Standard, RightPinIsEnteredAndNeverLogged) {
    sim.pin = "4711";
    sim.locked = true;
    // The modem sends the PIN back, so the check at the end covers what is logged of the answers
    // as well as of the command.
    sim.echo_pin = true;
    pin_file("pin=4711\n");
    EXPECT_EQ(init_modem(5), 1);
    EXPECT_EQ(count("AT+CPIN=4711"), 1);
    EXPECT_EQ(drv().sim_enabled, 1);
    EXPECT_EQ(traces("SIM PIN accepted."), 1);
    // The port gets the PIN itself, as the count above shows; only the log has the stars.
    EXPECT_EQ(traces("livelog: [SEND] : AT+CPIN=****"), 1);
    EXPECT_FALSE(any_log_contains("4711"));
}

TEST_F(Standard, RejectedPinIsTriedOnceAlsoAcrossRestarts) {
    sim.pin = "4711";
    sim.locked = true;
    pin_file("pin=1111\n");
    EXPECT_EQ(init_modem(5), 1);
    EXPECT_EQ(sim.pin_entries, 1);
    EXPECT_EQ(traces("SIM PIN rejected; not tried again"), 1);
    EXPECT_EQ(drv().sim_enabled, 0);
    EXPECT_LT(elapsed(), 60) << "a locked SIM ends the wait";
    // Two more polls with the same file must not use up another try; a driver that went on would
    // bring the SIM to its PUK.
    next_poll();
    next_poll();

    // The rejection has to outlast the process, so it cannot be kept in the driver's state, which
    // is reset here.
    restart_driver();  // a new driver, the same file
    EXPECT_EQ(init_modem(5), 1);
    next_poll();
    EXPECT_EQ(sim.pin_entries, 1);
    // One of three tries is gone, however many polls and restarts came after it.
    EXPECT_EQ(sim.tries, 2);
    EXPECT_EQ(traces("rejected the PIN in " + dir.file("mdm0_sim_pin") + " before; not tried again"), 1);
    EXPECT_FALSE(any_log_contains("1111"));

    // A different PIN in the file lifts the block: the entries go from 1 to 2 and the SIM is
    // unlocked.
    pin_file("pin=4711\n");  // the user puts the right one in
    next_poll();
    EXPECT_EQ(sim.pin_entries, 2);
    EXPECT_EQ(drv().sim_enabled, 1);
}

TEST_F(Standard, SimThatCannotBeUnlockedIsReportedNotAnswered) {
    const struct {
        const char* what;
        bool puk;
        const char* file;  // nullptr: none
        mode_t mode;
        const char* report;
    } cases[] = {
        {"PUK", true, "pin=4711\n", 0600, "asks for its PUK (+CPIN: SIM PUK); not answered"},
        {"file open to others", false, "pin=4711\n", 0644, "group or others may read or write it"},
        {"file writable by the group", false, "pin=4711\n", 0620, "group or others may read or write it"},
        {"no pin line", false, "4711\n", 0600, "no line pin=NNNN"},
        {"no file", false, nullptr, 0, "No SIM PIN file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart_driver();
        capture.sink.clear();
        // A fresh SIM, so that no tries, lock or PUK state comes over from the case before.
        sim = StandardSim{};
        sim.pin = "4711";
        sim.locked = true;
        sim.puk = c.puk;
        ::unlink(dir.file("mdm0_sim_pin").c_str());
        // With nullptr the file stays away, since the one from the previous case has just been
        // deleted.
        if (c.file) pin_file(c.file, c.mode);
        EXPECT_EQ(init_modem(5), 1);
        next_poll();
        next_poll();
        // Even the right PIN is not sent when its file is open to others, or when the SIM wants
        // its PUK.
        EXPECT_EQ(sim.pin_entries, 0);
        EXPECT_EQ(traces(c.report), 1) << "reported once";
        EXPECT_EQ(drv().sim_enabled, 0);
    }
}

TEST_F(Standard, InitReplaceSendsTheUsersLinesInstead) {
    const struct {
        const char* what;
        std::string settings;
        std::vector<std::string> lines;  // after the reset command
    } cases[] = {
        {"appliance, added", "initstring1=AT+CNMI=1,1,0,0,0\n",
         {"ATE0", "AT+WIND=9", "AT+CMEE=1", "AT+IPR?", "AT+CMGF=1", "AT+CSDH=1", "AT+WUSS=1", "AT+CSMS=1",
          "AT+CNMI=2,2,0,0,0", "AT+CPMS?", "AT+CNMI=1,1,0,0,0"}},
        {"appliance, replaced", "init-replace=enable\ninitstring1=ATE0\ninitstring2=AT+CNMI=1,1,0,0,0\n",
         {"ATE0", "AT+CNMI=1,1,0,0,0", "AT+CMGF=1", "AT+CPMS?"}},
        {"standard, replaced", "modem-profile=standard\ninit-replace=enable\ninitstring1=AT+CMEE=2\n",
         {"AT+CPIN?", "AT+CREG?", "AT+CMEE=2", "AT+CMGF=1", "AT+CPMS?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart_driver();
        settings(c.settings);
        // The appliance cases need a modem that takes the vendor's commands, or the list would
        // stop at the first of them.
        sim.vendor = c.settings.find("standard") == std::string::npos;
        modem.lines.clear();
        modem.respond([this](const std::string& line) {
            Replies r = answer(line);
            // Adds the ready report after the appliance's reset command; the standard cases do
            // without it and ask the modem instead.
            if (line == "AT+CFUN=0") r.push_back({"\r\n+WIND: 4\r\n"});
            return r;
        });
        resetmodem(5);
        EXPECT_EQ(drv().modem_ready, 1);
        // The first line is the reset command, which differs between the profiles, so it is left
        // out.
        EXPECT_THAT(std::vector<std::string>(modem.lines.begin() + 1, modem.lines.end()), ElementsAreArray(c.lines));
        modem.lines.clear();
        issue_init_commands(5);
        // Setting up again sends the user's lines once more. The standard case has no such routing
        // line, so it expects 0.
        EXPECT_EQ(count("AT+CNMI=1,1,0,0,0"), c.settings.find("CNMI") != std::string::npos ? 1 : 0);
    }
}

}  // namespace
