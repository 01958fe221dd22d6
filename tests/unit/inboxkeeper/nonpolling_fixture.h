// A private appliance root with the undelivered table, the delivery
// settings and a bound socket standing in for postrelay.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "capture_sink.h"
#include "clock.h"
#include "nonpolling_recv_api.h"
#include "temp_dir.h"

namespace gw::inboxkeeper::test {

inline int bound_datagram_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) std::abort();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class NonpollingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.file("root");
        for (const char* sub : {"/var/run", "/var/Inbox", "/var/config"})
            std::filesystem::create_directories(root_ + sub);
        // A fixed trace level, whatever the machine has.
        write_root("/var/config/general_conf", "log_level=3\n");
        log_state().config_path = root_ + "/var/config/general_conf";
        np.root = root_;
        np.clock = &clock;
        ASSERT_EQ(undelivered_table_init(np), 1);
        np.postrelay_fd = bound_datagram_socket(np.at(POSTRELAY_SOCK_PATH));
        peer_fd_ = bound_datagram_socket(np.at(POSTRELAY_PEER_PATH));
        configure();
    }
    void TearDown() override {
        ::close(np.postrelay_fd);
        if (peer_fd_ >= 0) ::close(peer_fd_);
        undelivered_table_close(np);
    }

    void write_root(const std::string& path, const std::string& text) {
        std::ofstream(root_ + path, std::ios::binary) << text;
    }
    // The delivery settings file and the target file; target lines as given.
    void configure(const std::string& conf = "status=enable\nprotocol=1\n", const std::string& target = "max_msgs=50\n") {
        write_root("/var/config/http_server_conf", conf);
        write_root("/var/config/http_server_conf_1", target);
    }
    void add(int count, const std::string& text_prefix = "message ") {
        for (int i = 1; i <= count; ++i) {
            char time[16];
            std::snprintf(time, sizeof time, "10:%02d:%02d", (added_ / 60) % 60, added_ % 60);
            ++added_;
            ASSERT_TRUE(undelivered_table_insert(np, 1, "+49151123456", "26/12/21", time,
                                                 text_prefix + std::to_string(added_), 0));
        }
    }

    // The next datagram postrelay would have received, if any.
    std::optional<std::string> received() {
        char buf[1024];
        const ssize_t n = ::recv(peer_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }
    std::string hand_over_request() const {
        return std::string("post-sms-modem 3 ") + np.at(DELIVERY_BODY_FILE) + "]|[" + std::string(1, '\0');
    }
    std::optional<std::string> read_root(const char* path) const {
        std::ifstream in(np.at(path), std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The body as postrelay reads it: up to its terminator.
    std::string body() const {
        auto text = read_root(DELIVERY_BODY_FILE);
        if (!text) return {};
        EXPECT_FALSE(text->empty());
        EXPECT_EQ(text->back(), '\0');
        return text->substr(0, text->find('\0'));
    }
    std::vector<long long> keys() {
        std::vector<long long> out;
        Statement s(np.undelivered.get(), "select msg_key from undelivered order by msg_key");
        while (s.step() == SQLITE_ROW) out.push_back(s.column_int(0));
        return out;
    }
    // Puts the injected clock this many seconds after the hand-over files were written.
    void clock_after_hand_over(double seconds) {
        struct stat st{};
        ASSERT_EQ(::stat(np.at(DELIVERY_UQUERY_FILE).c_str(), &st), 0);
        const auto micros = static_cast<std::int64_t>(seconds * 1e6) + st.st_mtim.tv_nsec / 1000;
        clock.set(st.st_mtim.tv_sec + micros / 1'000'000, micros % 1'000'000);
    }
    bool logged(const std::string& text) const {
        for (const auto& e : capture_.sink.entries)
            if (e.text.find(text) != std::string::npos) return true;
        return false;
    }
    void clear_log() { capture_.sink.clear(); }
    const gw::test::CaptureSink& sink() const { return capture_.sink; }

    gw::test::ScopedCapture capture_;
    gw::test::TempDir dir_;
    std::string root_;
    FakeClock clock;
    NonpollingState np;
    int peer_fd_ = -1;
    int added_ = 0;
};

}  // namespace gw::inboxkeeper::test
