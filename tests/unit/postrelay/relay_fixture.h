// A delivery client on a private root: its socket bound, inboxkeeper's
// socket played by the test, a recording timer and captured logs; plus a
// loopback server that records each request and answers from a script.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture_sink.h"
#include "main_client.h"
#include "temp_dir.h"

namespace gw::postrelay::test {

// Plays the client's interval timer without raising a signal: start and stop only leave a record,
// so a test causes a tick itself by setting g_alarm_fired.
class RecordingTimer final : public IntervalTimer {
public:
    void start(int seconds) override { started.push_back(seconds); }
    void stop() override { ++stops; }
    std::vector<int> started;
    int stops = 0;
};

// A listening TCP socket on 127.0.0.1 at a port the kernel picks.
inline int listen_on_loopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero from this initialisation, which makes bind choose a free one; a fixed
    // port could already be taken on the test machine.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname needs the buffer size on entry and overwrites addr with the bound address, which
    // is where the chosen port becomes known.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, backlog);
    return fd;
}

struct Reply {
    std::string text;          // sent after the request has arrived
    bool read_request = true;  // false: answer (or close) at once
    int read_pause_ms = 0;     // between reads of the request: a slow reader
    std::function<void()> before_answer = nullptr;  // runs while the client waits for the answer
};

class LoopbackServer {
public:
    explicit LoopbackServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
        // Listening before the thread starts means a client may connect as soon as the constructor
        // returns; the connection waits in the backlog until run() accepts it.
        fd_ = listen_on_loopback(8, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        // Joining comes before the close, so run() never polls a closed descriptor. The check is
        // needed because requests() may have joined already.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> requests() {
        // Stops the wait for further connections but not the one being served. After the join no
        // other thread touches requests_, so it is returned without a lock.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return requests_;
    }

private:
    // A request is complete at the end of its headers plus Content-Length
    // or Data-Length bytes.
    static bool complete(const std::string& r) {
        const auto end = r.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        for (const char* key : {"Content-Length: ", "Data-Length: "}) {
            const auto at = r.find(key);
            if (at != std::string::npos && at < end)
                return r.size() >= end + 4 + std::stoul(r.substr(at + std::strlen(key)));
        }
        return true;
    }
    void run() {
        for (const Reply& reply : replies_) {
            int conn = -1;
            while (!stop_ && conn < 0) {
                pollfd pfd{fd_, POLLIN, 0};
                if (::poll(&pfd, 1, 50) > 0) conn = ::accept(fd_, nullptr, nullptr);
            }
            if (conn < 0) return;
            std::string got;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (reply.read_request && !complete(got) && std::chrono::steady_clock::now() < deadline) {
                if (reply.read_pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.read_pause_ms));
                pollfd pfd{conn, POLLIN, 0};
                if (::poll(&pfd, 1, 100) <= 0) continue;
                char buf[4096];
                const ssize_t n = ::recv(conn, buf, reply.read_pause_ms ? 1024 : sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            requests_.push_back(got);
            if (reply.before_answer) reply.before_answer();
            if (!reply.text.empty()) (void)::send(conn, reply.text.data(), reply.text.size(), MSG_NOSIGNAL);
            ::shutdown(conn, SHUT_RDWR);
            ::close(conn);
        }
        (void)0;
    }
    std::vector<Reply> replies_;
    std::vector<std::string> requests_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::path(dir.file("var")).parent_path().string();
        for (const char* d : {"/var/run", "/var/tmp", "/tmp", "/var/config", "/etc"})
            std::filesystem::create_directories(root + d);
        state.root = root;
        state.timer = &timer;
        // Every trace level on, so the tests see what each line would carry.
        write_file("/var/config/general_conf", "log_level=5\n");
        log_state().config_path = root + "/var/config/general_conf";
        ASSERT_GE(open_unix_domain_http(state, SOCKET_PATH), 0);
        inbox = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Bound before the first request, so datagrams from the client queue in the kernel until
        // to_inboxkeeper() drains them.
        const std::string path = root + INBOXKEEPER_PATH;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(inbox, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // These globals outlive a fixture object; without the reset a test would start with flags
        // left by the one before it.
        g_send_in_progress = 0;
        g_alarm_fired = 0;
        g_request_due = 0;
    }
    void TearDown() override {
        ::close(inbox);
        if (state.sock >= 0) ::close(state.sock);
    }

    // Every datagram inboxkeeper has been sent so far, without the NUL.
    std::vector<std::string> to_inboxkeeper() {
        std::vector<std::string> out;
        char buf[600];
        ssize_t n;
        while ((n = ::recv(inbox, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            std::string text(buf, static_cast<std::size_t>(n));
            EXPECT_EQ(text.back(), '\0');
            if (!text.empty() && text.back() == '\0') text.pop_back();
            out.push_back(text);
        }
        return out;
    }
    void request(std::string text) { process_buffer(state, text.data()); }
    void write_file(const std::string& inside, const std::string& content) {
        std::ofstream(root + inside, std::ios::binary) << content;
    }
    bool exists(const std::string& inside) { return std::filesystem::exists(root + inside); }
    std::string read_text(const std::string& inside) {
        std::ifstream in(root + inside, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void point_at(const LoopbackServer& server, int protocol = 1) {
        state.target.hostname = "127.0.0.1";
        state.target.port = std::to_string(server.port());
        state.protocol = protocol;
    }
    bool logged(const std::string& text) {
        for (const auto& e : capture.sink.entries)
            if (e.text.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all_logs() {
        std::string out;
        for (const auto& e : capture.sink.entries) out += e.text + "\n";
        return out;
    }

    gw::test::TempDir dir;
    gw::test::ScopedCapture capture;
    std::string root;
    RecordingTimer timer;
    PostrelayState state;
    int inbox = -1;
};

// The clients' fixture, for the HTTP and the TCP client's tests.
class RelayHttp : public RelayFixture {};

// A target configured for the record and status postings.
class RelayPayload : public RelayFixture {
protected:
    void configure(int protocol, int authentication, int send_enc) {
        state.protocol = protocol;
        state.target.authentication = authentication;
        state.target.send_enc = send_enc;
        state.target.username = "us";
        state.target.password = "pw";
    }
};

}  // namespace gw::postrelay::test
