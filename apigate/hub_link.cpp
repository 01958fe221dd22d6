#include "hub_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_log.h"
#include "logging.h"
#include "loopback.h"
#include "sysutil.h"

namespace gw::apigate {

namespace {

// msghub's replies are at most 599 bytes; a larger buffer shows a reply
// that is not one of them instead of cutting it.
constexpr std::size_t REPLY_BUFFER = 64 * 1024;
// A flood of stale datagrams must not keep a request from being sent.
constexpr int DRAIN_MAX = 1024;

bool send_whole(int fd, std::string_view data) {
    for (;;) {
        const ssize_t n = ::send(fd, data.data(), data.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(data.size());
    }
}

}  // namespace

HubLink::HubLink(int port, int timeout_ms) : port_(port), timeout_ms_(timeout_ms) {}

HubLink::~HubLink() { close_socket(); }

void HubLink::close_socket() { close_fd(fd_); }

// Connected to msghub's address: the kernel then passes only datagrams from
// there, and reports a refused port as ECONNREFUSED.
bool HubLink::open_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        API_TRACE(2, "no UDP socket: %s", std::strerror(errno));
        return false;
    }
    const sockaddr_in local = loopback_address(0);
    const sockaddr_in hub = loopback_address(port_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) != 0) {
        API_TRACE(2, "UDP socket to port %d not set up: %s", port_, std::strerror(errno));
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void HubLink::drain() {
    char byte;
    for (int i = 0; i < DRAIN_MAX; ++i) {
        const ssize_t n = ::recv(fd_, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // EINTR, or an error left by an earlier send (ECONNREFUSED): taken
        // off, the next datagram is looked at.
    }
}

std::optional<std::string> HubLink::request(std::string_view payload) {
    if (payload.size() > HUB_PAYLOAD_MAX) {
        API_TRACE(2, "payload of %zu bytes is longer than msghub reads", payload.size());
        return std::nullopt;
    }
    if (fd_ < 0 && !open_socket()) return std::nullopt;
    drain();

    const std::string length = std::to_string(payload.size());
    if (!send_whole(fd_, length) || !send_whole(fd_, payload)) {
        API_TRACE(2, "request to port %d not sent: %s", port_, std::strerror(errno));
        close_socket();
        return std::nullopt;
    }

    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    std::string reply(REPLY_BUFFER, '\0');
    for (;;) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count();
        const int left = spent >= timeout_ms_ ? 0 : static_cast<int>(timeout_ms_ - spent);
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT);
        if (n >= 0) {
            reply.resize(static_cast<std::size_t>(n));
            return reply;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        API_TRACE(2, "no reply from port %d: %s", port_, std::strerror(errno));
        close_socket();
        return std::nullopt;
    }
    // A reply that comes later must not be taken for the next request's:
    // the next request goes out from a fresh port, so it is lost with this one.
    API_TRACE(2, "no reply from port %d within %d ms", port_, timeout_ms_);
    close_socket();
    return std::nullopt;
}

}  // namespace gw::apigate
