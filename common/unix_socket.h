// Unix datagram addresses: every program names its peers by socket file.
// A path that does not fit sun_path with its NUL is refused rather than cut,
// so nothing is ever sent to, or bound at, a shorter name.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <sys/un.h>

namespace gw {

// False, with errno ENAMETOOLONG, when path is too long.
bool unix_address(const std::string& path, sockaddr_un& out);

enum BindFlags : unsigned {
    // A file left at path by an earlier run would block the bind.
    BIND_REPLACE = 1,
    // The file is 0600 from its birth: nobody else can send before it is
    // restricted.
    BIND_OWNER_ONLY = 2,
};

// Binds fd at path; false with errno.
bool bind_unix(int fd, const std::string& path, unsigned flags = 0);
bool connect_unix(int fd, const std::string& path);

// sendto the socket bound at path; -1 with errno when it cannot be.
ssize_t send_unix(int fd, const std::string& path, const void* data, std::size_t size, int flags = 0);
ssize_t send_unix(int fd, const sockaddr_un& to, const void* data, std::size_t size, int flags = 0);

}  // namespace gw
