// An inbox state rooted in a temporary directory: its database, its sockets
// bound under the root, and peer sockets at the peers' own paths.
#pragma once

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "byteorder.h"
#include "capture_sink.h"
#include "clock.h"
#include "file_text.h"
#include "inbox_db.h"
#include "inboxkeeper.h"
#include "recv_api.h"
#include "temp_dir.h"

namespace gw::inboxkeeper::test {

inline sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// A peer socket that never blocks a test for long; path may be empty.
inline int peer_socket(const std::string& path, long timeout_us = 300000) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (!path.empty()) {
        const sockaddr_un a = address(path);
        ::unlink(path.c_str());
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    timeval tv{timeout_us / 1000000, timeout_us % 1000000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

inline bool send_to(int fd, const std::string& path, const std::string& data) {
    const sockaddr_un a = address(path);
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
}

// One datagram, or nullopt-like "<none>".
inline std::string receive(int fd) {
    std::vector<char> buf(70000);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    return n < 0 ? std::string("<none>") : std::string(buf.data(), static_cast<std::size_t>(n));
}

using gw::test::read_file;

inline std::string record(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) out += f + "^|^";
    return out;
}

struct Answer {
    std::int32_t status = -1;
    std::int32_t length = -1;
    std::string text;
};

class InboxFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"var/run", "var/Inbox", "var/tmp", "var/config"})
            std::filesystem::create_directories(dir.file(d));
        make_state();
    }
    void TearDown() override {
        close_all();
        for (int fd : {recvapi_peer, html_peer})
            if (fd >= 0) ::close(fd);
    }

    std::string root() const {
        std::string r = dir.file("");
        r.pop_back();
        return r;
    }
    std::string path(const char* inside) const { return root() + inside; }

    // A fresh process state over whatever the root holds.
    void make_state(bool init = true) {
        close_all();
        st = std::make_unique<InboxState>();
        st->set_root(root());
        st->clock = &clock;
        st->np.clock = &clock;
        st->run_command = [this](const char* c) {
            commands.emplace_back(c);
            return 0;
        };
        if (init) {
            ASSERT_EQ(init_sqlite(*st), 1);
            ASSERT_EQ(undelivered_table_init(st->np), 1);
        }
    }

    void close_all() {
        if (!st) return;
        close_postrelay_socket(*st);
        close_sockets(*st);
        undelivered_table_close(st->np);
        st->db.reset();
    }

    void open_sockets() {
        ASSERT_TRUE(open_fixed_sockets(*st));
        if (recvapi_peer < 0) recvapi_peer = peer_socket(path(RECVAPI_PEER_PATH));
        if (html_peer < 0) html_peer = peer_socket(path(HTML_CM_PEER_PATH));
    }

    void store(const std::string& number, const std::string& date, const std::string& time,
               const std::string& text, int enc = 0, char modem = '0') {
        add_to_table(*st, modem, number, date, time, text, enc);
    }

    // Rows as "modem|number|date|time|text|status|enc", in row order.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        Statement s(st->db.get(), "select * from inbox order by rowid");
        while (s.step() == SQLITE_ROW) {
            std::string r;
            for (int c = 0; c < 7; ++c) r += (c ? "|" : "") + s.column_text(c);
            out.push_back(r);
        }
        return out;
    }

    std::int32_t count_entry(int modem) {
        const std::string data = read_file(path(INBOX_COUNT_FILE));
        if (data.size() < 4u * static_cast<unsigned>(modem)) return -1;
        return get_i32(reinterpret_cast<const unsigned char*>(data.data()) + 4 * (modem - 1));
    }

    // A receive-API request handled, and every answer datagram pair it produced.
    std::vector<Answer> ask(const std::string& request) {
        // Long answers outrun the peer's queue: read while they are sent.
        std::thread server([&] { handle_recvapi_request(*st, request); });
        std::vector<Answer> out;
        for (;;) {
            const std::string header = receive(recvapi_peer);
            if (header == "<none>") break;
            Answer a;
            if (header.size() == 8) {
                a.status = get_i32(reinterpret_cast<const unsigned char*>(header.data()));
                a.length = get_i32(reinterpret_cast<const unsigned char*>(header.data()) + 4);
            }
            a.text = receive(recvapi_peer);
            out.push_back(a);
            if (a.status == ANSWER_FINAL) break;
        }
        server.join();
        return out;
    }

    gw::test::TempDir dir;
    gw::test::ScopedCapture capture;
    FakeClock clock;
    std::vector<std::string> commands;
    std::unique_ptr<InboxState> st;
    int recvapi_peer = -1;
    int html_peer = -1;
};

}  // namespace gw::inboxkeeper::test
