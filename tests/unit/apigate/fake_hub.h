// msghub's GUI/API socket played by a test: a UDP server on a free loopback
// port that takes the two datagrams of a request, runs the test's script
// for the payload (writing the response file under a root when asked) and
// sends the scripted reply.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace gw::test {

struct HubAnswer {
    std::optional<std::string> reply;          // nullopt: no reply at all
    std::optional<std::string> response_file;  // written before the reply
    std::vector<std::string> extra_replies;    // sent after the reply, to the same sender
    std::optional<std::string> late_to_previous;  // sent first, to the previous request's sender
    std::function<void()> action;              // run before the reply
};

inline HubAnswer answer(std::optional<std::string> reply, std::optional<std::string> response_file = std::nullopt) {
    HubAnswer a;
    a.reply = std::move(reply);
    a.response_file = std::move(response_file);
    return a;
}

class FakeHub {
public:
    using Script = std::function<HubAnswer(const std::string& payload)>;

    explicit FakeHub(std::string root = {}) : root_(std::move(root)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHub() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    int port() const { return port_; }
    void script(Script s) {
        std::lock_guard lock(mutex_);
        script_ = std::move(s);
    }
    std::vector<std::string> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    // Requests whose length datagram did not match the payload.
    int framing_errors() const { return framing_errors_; }

private:
    bool wait_readable(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void send_to(const sockaddr_in& to, const std::string& text) {
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void serve() {
        std::optional<sockaddr_in> previous;
        while (!stop_) {
            if (!wait_readable(20)) continue;
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const std::string length(buf, static_cast<std::size_t>(n));
            if (!wait_readable(2000)) {
                ++framing_errors_;
                continue;
            }
            len = sizeof from;
            const ssize_t m = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (m < 0) continue;
            const std::string payload(buf, static_cast<std::size_t>(m));
            if (length != std::to_string(payload.size())) ++framing_errors_;
            Script s;
            {
                std::lock_guard lock(mutex_);
                payloads_.push_back(payload);
                s = script_;
            }
            const HubAnswer a = s ? s(payload) : HubAnswer{};
            if (a.response_file) std::ofstream(root_ + "/var/run/RESPONSE_FILE", std::ios::binary) << *a.response_file;
            if (a.action) a.action();
            if (a.late_to_previous && previous) send_to(*previous, *a.late_to_previous);
            if (a.reply) send_to(from, *a.reply);
            for (const auto& extra : a.extra_replies) send_to(from, extra);
            previous = from;
        }
    }

    std::string root_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> framing_errors_{0};
    mutable std::mutex mutex_;
    Script script_;
    std::vector<std::string> payloads_;
    std::thread thread_;
};

}  // namespace gw::test
