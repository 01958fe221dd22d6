#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "clock.h"
#include "job_file.h"
#include "msghub.h"
#include "settings_commands.h"
#include "book_fixture.h"

namespace gw::test {
namespace {

using msghub::hub_gui_command;

// A server whose /var lives in a private directory, with a fake clock and
// a command runner that only records.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub.root = dir.file("");
        if (hub.root.back() == '/') hub.root.pop_back();
        for (const char* d : {"/var/run", "/var/config", "/var/Jobs", "/var/AddressBook"})
            std::filesystem::create_directories(hub.root + d);
        hub.clock = &clock;
        hub.run_command = [this](const char* command) {
            commands.emplace_back(command);
            return 0;
        };
        hub.number_of_modems = 0;  // no datagrams to the host's driver port
        hub.book.paths.dir = hub.at("/var/AddressBook/");
    }
    void TearDown() override {
        for (int fd : sockets) ::close(fd);
    }

    std::string run(const std::string& command) { return hub_gui_command(hub, command); }
    void write(const char* path, const std::string& text) { std::ofstream(hub.at(path), std::ios::binary) << text; }
    std::string read(const char* path) { return read_file(hub.at(path)); }

    // A Unix datagram socket bound at a path under the root.
    int listen_at(const char* path) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, hub.at(path).c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
        sockets.push_back(fd);
        return fd;
    }
    static std::string receive(int fd) {
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
    }

    TempDir dir;
    FakeClock clock;
    msghub::HubState hub;
    std::vector<std::string> commands;
    std::vector<int> sockets;
};

TEST_F(SettingsTest, DeliverySwitchRewritesItsLineAndStartsOrStopsTheClient) {
    const int inbox = listen_at("/var/run/INBOXSQL_SMS");
    hub.inboxsql_sockfd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockets.push_back(hub.inboxsql_sockfd);
    write("/var/config/http_server_conf", "protocol=1\nstatus=enable\ntimeout=30\n");

    struct Step {
        std::string value;
        std::string file;
        std::vector<std::string> commands;
        std::string inbox;  // the typed message's value, big or little end as the host has it
    } steps[] = {
        {"disable", "protocol=1\nstatus=disable\ntimeout=30\n", {"killall -TERM postrelay"}, "0"},
        {"disable", "protocol=1\nstatus=disable\ntimeout=30\n", {}, ""},
        {"enable", "protocol=1\nstatus=enable\ntimeout=30\n", {"(/bin/postrelay >/dev/null 2>&1) &"}, "1"},
        {"enable", "protocol=1\nstatus=enable\ntimeout=30\n", {}, ""},
    };
    for (const auto& s : steps) {
        commands.clear();
        const auto slept = clock.slept_micros();
        EXPECT_EQ(run("set-sms-http set-sms-status " + s.value + " "), "SUCCESS") << s.value;
        EXPECT_EQ(read("/var/config/http_server_conf"), s.file) << s.value;
        EXPECT_EQ(commands, s.commands) << s.value;
        const std::string got = receive(inbox);
        if (s.inbox.empty()) {
            EXPECT_EQ(got, "<none>");
        } else {
            ASSERT_EQ(got.size(), 8u);
            EXPECT_EQ(got[4] | got[7], s.inbox[0] - '0') << s.value;
        }
        // The client starts two seconds after the inbox was told.
        EXPECT_EQ(clock.slept_micros() - slept, s.value == "enable" && !s.commands.empty() ? 2'000'000 : 0);
    }
    EXPECT_EQ(run("set-sms-http set-sms-status "), "Invalid String to Parse");
    EXPECT_EQ(run("set-sms-http set-sms-status"), "ERROR");
    EXPECT_EQ(run("set-sms-http set-sms-status enable\nhostname=x "), "ERROR");
    EXPECT_EQ(run("set-sms-http other x "), "ERROR");
    EXPECT_EQ(read("/var/config/http_server_conf"), "protocol=1\nstatus=enable\ntimeout=30\n");
}

TEST_F(SettingsTest, ConfiguredDeliveryClientStartsWithoutAShellAndDetached) {
    hub.inboxsql_sockfd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockets.push_back(hub.inboxsql_sockfd);
    // A shell would split this name at the blank and the semicolon.
    const std::string program = dir.file("post relay;x");
    const std::string seen = dir.file("seen");
    std::ofstream(program) << "#!/bin/sh\n"
                           << "printf '%s %s %s %s %s' \"$#\" \"$PPID\" \"$(readlink /proc/$$/fd/0)\" "
                              "\"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" > '"
                           << seen << ".new'\nmv '" << seen << ".new' '" << seen << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    write("/var/config/general_conf", "log_level=3\npostrelay-program=" + program + "\n");
    write("/var/config/http_server_conf", "status=disable\n");

    EXPECT_EQ(run("set-sms-http set-sms-status enable "), "SUCCESS");
    EXPECT_TRUE(commands.empty()) << commands.front();
    for (int i = 0; i < 1000 && !std::filesystem::exists(seen); ++i) ::usleep(10'000);
    std::istringstream words(read_file(seen));
    std::string argc, ppid, in, out, err;
    words >> argc >> ppid >> in >> out >> err;
    EXPECT_EQ(argc, "0");
    EXPECT_NE(ppid, std::to_string(::getpid())) << "the client is not left as a child of the server";
    EXPECT_EQ(in + " " + out + " " + err, "/dev/null /dev/null /dev/null");
    // Stopping stays the stated command.
    EXPECT_EQ(run("set-sms-http set-sms-status disable "), "SUCCESS");
    EXPECT_EQ(commands, std::vector<std::string>{"killall -TERM postrelay"});
}

TEST_F(SettingsTest, DeliveryTimerTellsTheClientAndKeepsTheOtherLines) {
    const int client = listen_at("/var/run/UNIXSOCKETHTTP");
    write("/var/config/http_server_conf", "status=enable\ntimeout=30\nprotocol=1\n");
    EXPECT_EQ(run("set-sms-http set-sms-timer 120 "), "SUCCESS");
    EXPECT_EQ(receive(client), std::string("set-sms-timer  120^|^\0", 22));
    EXPECT_EQ(read("/var/config/http_server_conf"), "status=enable\ntimeout=120\nprotocol=1\n");
    EXPECT_EQ(run("set-sms-http set-sms-timer"), "ERROR");
    EXPECT_EQ(receive(client), "<none>");
}

TEST_F(SettingsTest, InternationalDialingLimit) {
    write("/var/config/international_dialing", "int-dialing=enable\nmax-digits=12\n");
    struct Step {
        std::string command, reply, file;
        int digits;
    } steps[] = {
        {"get-sms international-dialing dialing^|^", "checked", "int-dialing=enable\nmax-digits=12\n", 0},
        {"get-sms international-dialing max-digits^|^", "12", "int-dialing=enable\nmax-digits=12\n", 0},
        {"add-sms international-dialing max-digits^|^15^|^", "SUCCESS", "int-dialing=enable\nmax-digits=15\n", 15},
        {"add-sms international-dialing dialing^|^disable^|^", "SUCCESS", "int-dialing=disable\nmax-digits=0\n", 0},
        {"get-sms international-dialing dialing^|^", "", "int-dialing=disable\nmax-digits=0\n", 0},
        {"add-sms international-dialing dialing^|^enable^|^", "SUCCESS", "int-dialing=enable\nmax-digits=0\n", 0},
        {"get-sms international-dialing other^|^", "ERROR", "int-dialing=enable\nmax-digits=0\n", 0},
        {"add-sms international-dialing dialing^|^x\ny^|^", "ERROR", "int-dialing=enable\nmax-digits=0\n", 0},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(run(s.command), s.reply) << s.command;
        EXPECT_EQ(read("/var/config/international_dialing"), s.file) << s.command;
        EXPECT_EQ(hub.international_digits, s.digits) << s.command;
    }
    std::filesystem::remove(hub.at("/var/config/international_dialing"));
    EXPECT_EQ(run("get-sms international-dialing dialing^|^"), "ERROR");
    EXPECT_EQ(run("add-sms international-dialing max-digits^|^9^|^"), "SUCCESS");
    EXPECT_FALSE(std::filesystem::exists(hub.at("/var/config/international_dialing")));
}

TEST_F(SettingsTest, JobCancelDeletesByPriorityAndRecounts) {
    ASSERT_EQ(msghub::init_sqlite(hub), 1);
    for (int priority : {1, 2, 2, 3}) {
        const std::string sql = "insert into job_table values('send-sms x', 0, " + std::to_string(priority) +
                                ", '2026-01-01', 'data')";
        ASSERT_EQ(sqlite3_exec(hub.db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    hub.pending_total = 4;
    hub.pending = {0, 1, 2, 1};
    EXPECT_EQ(run("sms-jobs-cancel 2"), "SUCCESS");
    EXPECT_EQ(hub.pending_total, 2);
    EXPECT_EQ(hub.pending, (std::array<int, 4>{0, 1, 0, 1}));
    EXPECT_EQ(read("/var/run/job_stats_file"), "2\n1\n0\n1\n0\n0");
    EXPECT_EQ(commands, std::vector<std::string>{"api_stats_cleanup 2 &"});

    EXPECT_EQ(run("sms-jobs-cancel -1"), "ERROR");
    EXPECT_EQ(commands.back(), "api_stats_cleanup -1 &");
    EXPECT_EQ(hub.pending_total, 2);

    EXPECT_EQ(run("sms-jobs-cancel 0"), "SUCCESS");
    EXPECT_EQ(hub.pending_total, 0);
    EXPECT_EQ(hub.pending, (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(hub.hp_local[0], 0);

    hub.db.reset();
    EXPECT_EQ(run("sms-jobs-cancel 1"), "ERROR");
}

TEST_F(SettingsTest, ModemCommandsNeedTheirWords) {
    EXPECT_EQ(run("add-sms modem x"), "ERROR");
    EXPECT_EQ(run("add-sms modem x AT+CSQ"), "ERROR");
    EXPECT_EQ(run("add-sms modem x AT+CSQ "), "ERROR");
}

TEST_F(SettingsTest, ResponseFileAndTriggerFilesLiveUnderTheRoot) {
    write("/var/config/trigger_broadcast", "");
    EXPECT_EQ(run("get-sms phone_book 1^|^"), "/var/run/RESPONSE_FILE");
    EXPECT_EQ(read("/var/run/RESPONSE_FILE"), "17^|^MAX_ELEMENTS=0");
    EXPECT_EQ(run("get-sms total-entries trigger^|^sms^|^"), "0");
}

}  // namespace
}  // namespace gw::test
