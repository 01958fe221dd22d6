// A server state rooted in a temporary directory, with UDP sockets
// standing in for the driver's command port and the LB peer.
#pragma once

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "clock.h"
#include "file_text.h"
#include "job_file.h"
#include "loopback_udp.h"
#include "msghub.h"
#include "temp_dir.h"
#include "unix_dgram.h"
#include "wire_formats.h"

namespace gw::msghub::test {

// A peer socket that never blocks a test for long.
inline int bound_udp(int& port) { return gw::test::bound_udp(port, 200000); }

using gw::test::bound_unix;
using gw::test::receive;

using gw::test::read_file;

class HubFixture : public ::testing::Test {
protected:
    void SetUp() override { make_hub(); }
    // The hub is closed before the sockets it talks to; a descriptor still at -1 was not opened
    // and is skipped.
    void TearDown() override {
        close_hub(*hub);
        for (int fd : {driver, lb_peer, sent_items})
            if (fd >= 0) ::close(fd);
    }

    // Calling it again mid-test acts as a server restart: the old state is closed and replaced,
    // while the directory with its database and the peer sockets carry over.
    void make_hub() {
        if (hub) close_hub(*hub);
        hub = std::make_unique<HubState>();
        hub->root = dir.file("");
        hub->root.pop_back();  // no trailing slash
        hub->clock = &clock;
        // These must exist before init_sqlite opens its database under var/Jobs; directories left
        // from an earlier call are no error.
        for (const char* d : {"var/Jobs", "var/run", "var/tmp", "var/config", "tmp"})
            std::filesystem::create_directories(dir.file(d));
        // A failed ASSERT just leaves make_hub; on a restart inside a test body, the test would
        // run on with a half-built hub.
        ASSERT_EQ(init_sqlite(*hub), 1);
        // Picks up rows an earlier hub left, so it needs the open database.
        count_pending_jobs(*hub);
        init_hp_jobexist(*hub);
        // Bound once and kept, so a restarted hub finds its peers on the same ports.
        if (driver < 0) driver = bound_udp(driver_port);
        if (lb_peer < 0) lb_peer = bound_udp(lb_port);
        hub->driver_port = driver_port;
        hub->lb_out_port = lb_port;
        hub->modem_cmd_sockfd = ::socket(AF_INET, SOCK_DGRAM, 0);
        hub->lb_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        hub->sql_sockfd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        hub->inboxsql_sockfd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        hub->run_command = [this](const char* c) {
            commands.emplace_back(c);
            return 0;
        };
    }

    std::string path(const std::string& inside) const { return hub->at(inside.c_str()); }

    // A text request file in the request directory; returns its path.
    std::string request(const std::string& name, const std::string& text, const std::string& numbers = "111^|^") {
        // For the text "hello" the file holds
        // user)|(0)|(5)|(hello)|(NUMBER:6:111^|^)|(NAME::)|(GROUP:: with both lengths in bytes.
        const std::string p = path("/tmp/" + name);
        std::ofstream(p, std::ios::binary) << "user)|(0)|(" << text.size() << ")|(" << text << ")|(NUMBER:"
                                           << numbers.size() << ":" << numbers << ")|(NAME::)|(GROUP::";
        return p;
    }
    void store(const std::string& name, const std::string& text) { store_pending_job(*hub, "send-sms " + request(name, text)); }

    // Asks for the next job as the driver does; the job file's text, or
    // "<none>" when nothing was sent.
    std::string next_job_text() {
        // "P_JB" also clears job_outstanding, so calls in a row can fetch one job after another.
        handle_driver_message(*hub, "P_JB");
        const std::string line = receive(driver);
        if (line == "<none>") return line;
        JobFile job;
        // The path ends at the first NUL of the datagram; the bytes after it are not part of the
        // name.
        const std::string job_path = line.substr(0, line.find('\0'));
        if (!read_job_file(job_path.c_str(), job)) return "<unreadable " + job_path + ">";
        return job.sms_text;
    }

    int rows() {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(hub->db.get(), "select count(*) from job_table", -1, &s, nullptr);
        sqlite3_step(s);
        const int n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        return n;
    }

    // Members are destroyed in reverse order, so hub goes before the clock it points to and before
    // the directory.
    gw::test::TempDir dir;
    FakeClock clock;
    std::unique_ptr<HubState> hub;
    int driver = -1, lb_peer = -1, sent_items = -1;
    int driver_port = 0, lb_port = 0;
    std::vector<std::string> commands;
};

}  // namespace gw::msghub::test
