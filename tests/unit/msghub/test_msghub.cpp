/*
 * Drives the message hub's GUI socket, driver messages and modem driver supervision against real
 * UDP sockets and forked child processes. GUI tests queue datagrams, run serve_gui_socket by hand
 * and read the replies. Supervision tests let children play the driver, move an injected clock
 * instead of waiting, and call check_mdmlink_alive and restart_mdmlink_when_due themselves, so
 * each step happens at a chosen moment. The hub, the pid file and the list of spawned devices
 * carry state from one step to the next, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "capture_sink.h"
#include "driver_records.h"
#include "gui_command.h"
#include "hub_fixture.h"

namespace gw::msghub {
namespace {

using test::HubFixture;
using test::receive;

// Gives the hub a GUI socket and two separate senders, so a test can tell whose request was
// answered. Nothing is served in the background: datagrams stay queued until the test calls
// serve_gui_socket.
class GuiSocket : public test::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The port variables are zero until bound_udp has run, and send relies on gui_port, so
        // binding comes before any traffic.
        hub->gui_handler_fd = test::bound_udp(gui_port);
        // Bounds the wait for a payload that never comes, which keeps the missing-payload cases
        // quick.
        hub->gui_payload_wait_ms = 50;
        client = test::bound_udp(client_port);
        other = test::bound_udp(other_port);
    }
    void TearDown() override {
        ::close(client);
        ::close(other);
        HubFixture::TearDown();
    }
    void send(int fd, const std::string& data) { gw::test::send_to(fd, gui_port, data); }
    // One request is two datagrams, the decimal byte count and then the payload: "hello" goes out
    // as "5" and "hello". Tests that need broken framing call send directly.
    void request(int fd, const std::string& payload) {
        send(fd, std::to_string(payload.size()));
        send(fd, payload);
    }
    // What the command parser answers to a payload the loop does not handle.
    std::string parsed(const std::string& payload) {
        // Running the real parser on the same hub spares the tests a copy of its reply texts. The
        // cut to GUI_REPLY_MAX matches what fits in one reply.
        std::string reply = gui_command_parser(*hub, payload);
        return reply.substr(0, GUI_REPLY_MAX);
    }
    int gui_port = 0, client_port = 0, other_port = 0;
    int client = -1, other = -1;
};

// Each case is followed by a well-formed "next" request. If a bad case left a datagram in the
// queue, it would be taken as the next length and the second reply would not match.
TEST_F(GuiSocket, HostileFramingIsRefusedAndServingGoesOn) {
    struct Case {
        const char* what;
        std::vector<std::string> datagrams;
        // Empty when the length is not a positive number, and also for the binary payload, whose
        // first byte is a NUL. Otherwise it is limited by both the stated length and the bytes
        // that came: "3" with "hello world" gives "hel", "100" with "hi" gives "hi".
        std::string seen;  // the payload as the server takes it
    } cases[] = {
        {"plain command", {"5", "hello"}, "hello"},
        {"payload longer than its length", {"3", "hello world"}, "hel"},
        {"length longer than its payload", {"100", "hi"}, "hi"},
        {"negative length", {"-3", "abc"}, ""},
        {"not a number", {"abc", "payload"}, ""},
        {"oversized length datagram", {"12345678", "x"}, "x"},
        {"binary payload", {"4", std::string("\0\xff\x01\x02", 4)}, ""},
    };
    for (const auto& c : cases) {
        for (const auto& d : c.datagrams) send(client, d);
        ASSERT_EQ(serve_gui_socket(*hub), 0) << c.what;
        EXPECT_EQ(receive(client), parsed(c.seen)) << c.what;
        request(client, "next");
        serve_gui_socket(*hub);
        EXPECT_EQ(receive(client), parsed("next")) << "after " << c.what;
    }
    // A NUL ends the request line: nothing past it is taken as a path.
    request(client, std::string("send-sms\0/etc/passwd", 20));
    // The 20 bytes are 8 for the command, 1 for the NUL and 11 for the path, so the path does
    // reach the socket. The OK with no stored row shows that it was not used.
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), "OK");
    EXPECT_EQ(rows(), 0);
}

TEST_F(GuiSocket, ALengthWithoutPayloadIsDroppedWithoutBlocking) {
    send(client, "5");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serve_gui_socket(*hub), 0);
    // The limit is far above the 50 ms payload wait, so a slow machine does not fail the test
    // while a blocking receive still would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(receive(client), "<none>");

    // Another sender's request between a length and its payload.
    send(client, "5");
    // The other sender's length arrives where the client's payload is awaited. It has to start a
    // request of its own: taking it as the client's payload would send the answer to the wrong
    // sender.
    request(other, "hello");
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(other), parsed("hello"));
    EXPECT_EQ(receive(client), "<none>");
}

TEST_F(GuiSocket, EmptyDatagramsAreTakenOffAndServingGoesOn) {
    // First in the queue: the socket stays readable until it is consumed.
    send(client, "");
    EXPECT_EQ(serve_gui_socket(*hub), 0);
    request(client, "next");
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), parsed("next"));

    // Between requests of one pass.
    request(client, "one");
    send(client, "");
    request(client, "two");
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), parsed("one"));
    EXPECT_EQ(receive(client), parsed("two"));
    // Exactly two replies came, so the empty datagram was neither answered nor paired with a
    // neighbouring length.
    EXPECT_EQ(receive(client), "<none>");
}

TEST_F(GuiSocket, RefusedRequestFilesAreNeverAnsweredOk) {
    const std::string outside = path("/var/config/precious-0-0-2");
    std::ofstream(outside) << "user)|(0)|(2)|(hi)|(NUMBER:5:111^|^)|(NAME::)|(GROUP::";
    // The link, the folder and the dotted path all have names under /tmp, so a check of the path's
    // beginning alone would accept them. The link and the dotted path both lead to the file in
    // /var/config.
    const std::string link = path("/tmp/link-0-0-2");
    std::filesystem::create_symlink(outside, link);
    const std::string folder = path("/tmp/folder-0-0-2");
    std::filesystem::create_directories(folder);
    const std::string dotted = path("/tmp/../var/config/precious-0-0-2");
    // An outstanding job makes the hub store a request, and none makes it dispatch directly. Both
    // routes must refuse, for each command form.
    for (const int outstanding : {1, 0}) {
        for (const char* form : {"send-sms ", "send-sms api2 ", "send-sms api "}) {
            for (const std::string& p : {outside, link, folder, dotted}) {
                SCOPED_TRACE(std::string(form) + p + " outstanding " + std::to_string(outstanding));
                hub->job_outstanding = outstanding;
                request(client, form + p);
                serve_gui_socket(*hub);
                // An empty reply is also what a direct dispatch gives, as
                // SendRequestsAreStoredOrDispatched shows. The driver and row checks after the
                // loops are therefore needed to prove the refusal.
                EXPECT_EQ(receive(client), "");
            }
        }
    }
    EXPECT_EQ(receive(driver), "<none>");
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// The limit keeps a busy client from holding up the rest of the loop. Of 30 queued requests the
// first pass answers 25, and the remaining 5 must survive in the socket for the second.
TEST_F(GuiSocket, AtMostTwentyFiveRequestsAPass) {
    for (int i = 0; i < 30; ++i) request(client, "x");
    serve_gui_socket(*hub);
    int replies = 0;
    while (receive(client) != "<none>") ++replies;
    EXPECT_EQ(replies, GUI_REQUESTS_PER_PASS);
    serve_gui_socket(*hub);
    replies = 0;
    while (receive(client) != "<none>") ++replies;
    EXPECT_EQ(replies, 5);
}

TEST_F(GuiSocket, SendRequestsAreStoredOrDispatched) {
    // The qualified name reaches the fixture's request, which makes a request file and returns its
    // path. The two-argument request of this class hides it.
    const std::string stored = this->HubFixture::request("s-0-0-2", "stored");
    request(client, "send-sms " + stored);
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), "OK");
    EXPECT_EQ(rows(), 1);

    // Clearing the outstanding job lets the driver's message fetch the stored request. Its line is
    // read off here, so the later receive(driver) gets the direct job and not this one.
    hub->job_outstanding = 0;
    handle_driver_message(*hub, "P_JB");
    EXPECT_NE(receive(driver), "<none>");
    hub->job_outstanding = 0;
    // Number 222 is given twice and out of order. The job file must list 111 and 222 once each.
    const std::string direct = this->HubFixture::request("d-0-0-2", "direct", "222^|^111^|^222^|^");
    request(client, "send-sms " + direct);
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), "");
    const std::string line = receive(driver);
    JobFile job;
    ASSERT_TRUE(read_job_file(line.c_str(), job));
    EXPECT_EQ(job.sms_text, "direct");
    EXPECT_EQ(job.numbers, (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(hub->job_outstanding, 1);
    EXPECT_EQ(test::read_file(path("/var/run/job_stats_file")), "0\n0\n0\n0\n0\n2");
}

TEST_F(HubFixture, DriverReports) {
    hub->job_outstanding = 1;
    // An empty driver message still clears the outstanding job.
    handle_driver_message(*hub, "");
    EXPECT_EQ(hub->job_outstanding, 0);
    // These messages are cut short or lack fields. They carry no expectation beyond the handler
    // returning.
    handle_driver_message(*hub, "SMSGapi 17 0");
    handle_driver_message(*hub, "SM");
    handle_driver_message(*hub, "SMSG0^|^short");

    const std::string long_text(600, 'x');
    const std::string buffer =
        build_action_buffer(*hub, "SMSG0^|^+4912345^|^15/12/31^|^23:59:58^|^" + long_text + "^|^2^|^");
    // The buffer has fixed places: byte 0 takes the digit after SMSG, byte 1 the last field, the
    // number starts at 2 and the text at 52. The text is cut to ACTION_BUFFER_SIZE - 53
    // characters, which leaves the last byte for the terminating NUL.
    ASSERT_EQ(buffer.size(), ACTION_BUFFER_SIZE);
    EXPECT_EQ(buffer[0], '0');
    EXPECT_EQ(buffer[1], '2');
    EXPECT_STREQ(buffer.c_str() + 2, "+4912345");
    EXPECT_EQ(std::string(buffer.c_str() + 52), std::string(ACTION_BUFFER_SIZE - 53, 'x'));
}

// Replaces the driver program with forked children, so starts can be counted and ends caused at
// will. The hub's own supervision code runs unchanged around them.
class Supervision : public test::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        pid_file = path(MDMLINK_PID_FILE);
        // A zero-filled file of full size gives the record functions something to read and write.
        // Without the file, dial-out requests and releases fail with -1.
        std::ofstream(pid_file, std::ios::binary) << std::string(PID_FILE_SIZE, '\0');
        hub->modem_enabled[0] = 1;
        // Every start made through this hook is recorded, and the child it returns stays alive
        // until a test or TearDown kills it.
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
            // _exit skips the exit handlers and buffered output that the child copied from the
            // test process.
            _exit(0);
        }
        if (!ends) children.push_back(p);
        return p;
    }
    void wait_ended(pid_t p) {
        // WNOWAIT waits for the end but leaves the child unreaped, so check_mdmlink_alive can
        // still collect it. A plain waitpid here would take that end away from the hub.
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

    // Moves the injected clock on by seconds and micros.
    void pass_time(std::int64_t seconds, std::int64_t micros = 0) {
        const timeval t = clock.now();
        clock.set(t.tv_sec + seconds, t.tv_usec + micros);
    }
    // Ends the running driver after it ran for some seconds and tells the
    // server, as the loop does after SIGCHLD.
    void driver_ends_after(int seconds) {
        // The clock moves before the kill, so the hub sees the full run time. Waiting for the end
        // comes before the check because a signal may not have taken effect when kill returns.
        const pid_t pid = hub->driver_pid;
        ASSERT_GT(pid, 0);
        pass_time(seconds);
        ::kill(pid, SIGKILL);
        wait_ended(pid);
        check_mdmlink_alive(*hub);
    }
    // Ends and reaps the running driver without telling the server.
    void stop_driver() {
        ::kill(hub->driver_pid, SIGKILL);
        ::waitpid(hub->driver_pid, nullptr, 0);
        // The process is already reaped, so the hub must not go on holding its pid as a running
        // driver.
        hub->driver_pid = 0;
    }
    // Another child's end (the command runner's), also a SIGCHLD.
    void other_child_ends() {
        wait_ended(child(true));
        check_mdmlink_alive(*hub);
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
        const pid_t pid = child(c.driver_ended);
        // When the driver is not the one that ended, the hub gets a live child as its driver and a
        // different child ends. The hub must tell the two apart, since both raise the same signal.
        hub->driver_pid = c.driver_ended ? pid : child(false);
        if (!c.driver_ended) {
            const pid_t other = child(true);
            wait_ended(other);
        } else {
            wait_ended(pid);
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

TEST_F(Supervision, QuickEndsBackOffAndANormalRunRestartsAtOnce) {
    set_record(0, 0);
    gw::test::ScopedCapture capture;
    auto ended_lines = [&] {
        std::size_t n = 0;
        // The comparison adds 1 for each captured text that mentions a driver's end, and 0 for the
        // others.
        for (const auto& text : capture.sink.texts()) n += text.find("mdmlink (pid ") != std::string::npos;
        return n;
    };
    start_mdmlink(*hub, "/dev/ttyS0");
    ASSERT_EQ(spawned.size(), 1u);
    // How long each driver ran, the wait before the next start (0: at once),
    // and whether its end is logged (only when the wait changes).
    const struct {
        int ran;
        int wait;
        bool logged;
    } steps[] = {
        {0, 1, true},   {0, 2, true},   {5, 4, true},    {0, 8, true},   {0, 16, true},
        {0, 32, true},  {0, 60, true},  {59, 60, false}, {0, 60, false}, {60, 0, true},
        {0, 1, true},   {30, 2, true},  {600, 0, true},  {0, 1, true},
    };
    // Each step ends with one running driver, which is the one the next step ends.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        const std::size_t before = spawned.size();
        const std::size_t lines = ended_lines();
        driver_ends_after(step.ran);
        EXPECT_EQ(ended_lines(), lines + step.logged) << "step " << i;
        if (step.wait == 0) {
            EXPECT_EQ(spawned.size(), before + 1) << "step " << i << ": not started at once";
            continue;
        }
        EXPECT_EQ(spawned.size(), before) << "step " << i << ": started before its wait";
        // Stops 1 ms short of the due time: for a wait of 4 s the clock moves 3.999 s, and the
        // further 1000 microseconds below complete it.
        pass_time(step.wait - 1, 999'000);
        restart_mdmlink_when_due(*hub);
        other_child_ends();  // a SIGCHLD while the start waits makes no second driver
        EXPECT_EQ(spawned.size(), before) << "step " << i << ": started before " << step.wait << " s";
        pass_time(0, 1'000);
        restart_mdmlink_when_due(*hub);
        EXPECT_EQ(spawned.size(), before + 1) << "step " << i << ": not started after " << step.wait << " s";
        restart_mdmlink_when_due(*hub);
        other_child_ends();
        EXPECT_EQ(spawned.size(), before + 1) << "step " << i << ": started twice";
    }
    for (const auto& device : spawned) EXPECT_EQ(device, "/dev/ttyS0");
    // The loop waits in select, never in a sleep.
    EXPECT_EQ(clock.slept_micros(), 0);
}

TEST_F(Supervision, AWaitingRestartYieldsToDialOutAndRelease) {
    set_record(0, 0);
    start_mdmlink(*hub, "/dev/ttyS0");
    // Lent out while the start waits: no driver, until the release starts one.
    driver_ends_after(0);
    ASSERT_EQ(dialout_request(*hub, "/dev/ttyS0"), 0);
    // 120 s is beyond the longest back-off of 60 s, so only the lent line can be holding the start
    // back.
    pass_time(120);
    restart_mdmlink_when_due(*hub);
    other_child_ends();
    EXPECT_EQ(spawned.size(), 1u);
    ASSERT_EQ(dialout_release(*hub, "/dev/ttyS0"), 0);
    EXPECT_EQ(spawned.size(), 2u);

    // A release while the start waits starts one at once, and only that one.
    driver_ends_after(0);
    // The count is unchanged after the quick end, which confirms that a start is waiting when the
    // release comes.
    ASSERT_EQ(spawned.size(), 2u);
    ASSERT_EQ(dialout_release(*hub, "/dev/ttyS0"), 0);
    EXPECT_EQ(spawned.size(), 3u);
    pass_time(120);
    // The release must also cancel the waiting start, or this call would launch a second driver on
    // the same line.
    restart_mdmlink_when_due(*hub);
    EXPECT_EQ(spawned.size(), 3u);

    // A disabled modem's driver is not started again, quick end or not.
    hub->modem_enabled[0] = 0;
    driver_ends_after(0);
    pass_time(120);
    restart_mdmlink_when_due(*hub);
    EXPECT_EQ(spawned.size(), 3u);
}

TEST_F(Supervision, DialOutStopsTheDriverAndReleaseStartsIt) {
    const pid_t pid = child(false);
    hub->driver_pid = pid;
    set_record(static_cast<std::uint16_t>(pid), 0);
    ASSERT_EQ(dialout_request(*hub, "/dev/ttyS0"), 0);
    EXPECT_EQ(hub->driver_pid, 0);
    // Signal 0 only probes for the process. An ended but unreaped child would still be found, so
    // -1 shows it was collected as well.
    EXPECT_EQ(::kill(pid, 0), -1);  // terminated and reaped
    EXPECT_EQ(record().dialout, 1);
    EXPECT_EQ(record().pid, 0);
    // The two seconds are spent on the injected clock, so the test itself does not wait for them.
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
    // Only the record names this process; the hub did not start it as its driver. A pid in the
    // file is not enough reason to signal a process, as it may belong to something else.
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

TEST_F(Supervision, DriverProgramAndDeviceAreReadAtEachStart) {
    set_record(0, 0);
    const std::string initstrings = path("/var/config/mdm0_initstrings");
    // A null content leaves the file absent. An absent file, a missing key and an empty value all
    // have to give the default program and device.
    const std::string general = path("/var/config/general_conf");
    // The settings' values, the program and device they give.
    const struct {
        const char* general;
        const char* initstrings;
        const char* program;
        const char* device;
    } cases[] = {
        {nullptr, nullptr, "/bin/mdmlink", "/dev/ttyS0"},
        {"log_level=3\n", "status=enable\n", "/bin/mdmlink", "/dev/ttyS0"},
        {"driver-program=\n", "device=\n", "/bin/mdmlink", "/dev/ttyS0"},
        {"log_level=3\ndriver-program=/usr/bin/mdmlink\n", "status=enable\ndevice=/dev/ttyUSB2\n", "/usr/bin/mdmlink",
         "/dev/ttyUSB2"},
        {"driver-program=/opt/gw/mdmlink\n", "device=/dev/serial/by-id/usb-modem\n", "/opt/gw/mdmlink",
         "/dev/serial/by-id/usb-modem"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(general);
        std::filesystem::remove(initstrings);
        if (c.general) std::ofstream(general) << c.general;
        if (c.initstrings) std::ofstream(initstrings) << c.initstrings;
        EXPECT_EQ(driver_program(*hub), c.program) << c.program;
        write_wirelessmodems(*hub, 1);
        EXPECT_EQ(test::read_file(path(WIRELESS_MODEMS_FILE)), std::string(c.device) + "\n");
        // A restart after a normal run takes the device as it is now.
        spawned.clear();
        start_mdmlink(*hub, modem_device(*hub));
        // A run of this length counts as normal, so the restart comes at once. The list then holds
        // the first start and the restart.
        driver_ends_after(MDMLINK_NORMAL_RUN_SECONDS);
        EXPECT_EQ(spawned, (std::vector<std::string>{c.device, c.device})) << c.device;
        // A release when neither the request nor the record names a device.
        stop_driver();
        // With the old driver stopped and an empty name in the record, the release has only the
        // settings to take the device from.
        write_pid_record(pid_file.c_str(), PidRecord{"", 0, 1});
        spawned.clear();
        ASSERT_EQ(dialout_release(*hub, ""), 0);
        // The record's name field keeps one byte for its end, so a long device path is cut there.
        // The spawned driver must still get the full path, which the next line checks.
        EXPECT_EQ(record().device, std::string(c.device).substr(0, PID_RECORD_NAME_SIZE - 1));
        EXPECT_EQ(spawned, std::vector<std::string>{c.device});
        stop_driver();
    }
}

TEST_F(Supervision, TheConfiguredDriverIsExecutedWithTheDeviceAsItsArgument) {
    // A driver at a path a shell would split: execv runs it as named.
    const std::string program = dir.file("my driver;x");
    const std::string seen = dir.file("argv");
    // The script writes its own path, its first argument and the argument count. The temporary
    // stream closes at the end of the statement, so the script is complete before it is executed.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$1\" \"$#\" > '" << seen << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::ofstream(path("/var/config/general_conf")) << "driver-program=" << program << "\n";
    std::ofstream(path("/var/config/mdm0_initstrings")) << "status=enable\ndevice=/dev/ttyACM0\n";
    // Without the hook, start_mdmlink launches the configured program for real.
    hub->spawn_driver = nullptr;
    start_mdmlink(*hub, modem_device(*hub));
    ASSERT_GT(hub->driver_pid, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(hub->driver_pid, &status, 0), hub->driver_pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The count of 1 shows that the device arrived as a single argument and nothing was added to
    // it.
    EXPECT_EQ(test::read_file(seen), program + "|/dev/ttyACM0|1");
    hub->driver_pid = 0;
}

TEST(ModemPorts, FollowTheTable) {
    // The ports are not a plain offset: modem 7 has 40409 but modem 8 has 40411. Number 0 gives
    // port 0, and a number past the table gives -1.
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
    // The value must match exactly: with a carriage return before the newline, "enable" no longer
    // counts as enabled.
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
