// Unix datagram sockets for tests that play a peer of the programs.
#pragma once

#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace gw::test {

// Bound at path (anything there before is replaced); a receive waits at
// most 0.2 s, so a test never hangs on a datagram that never comes.
inline int bound_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One datagram, or "<none>".
inline std::string receive(int fd) {
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace gw::test
