#include "unix_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gw {

bool unix_address(const std::string& path, sockaddr_un& out) {
    out = sockaddr_un{};
    out.sun_family = AF_UNIX;
    if (path.size() >= sizeof out.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool bind_unix(int fd, const std::string& path, unsigned flags) {
    sockaddr_un a;
    if (!unix_address(path, a)) return false;
    if (flags & BIND_REPLACE) ::unlink(path.c_str());
    const bool owner_only = flags & BIND_OWNER_ONLY;
    const mode_t old_mask = owner_only ? ::umask(0177) : 0;
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const int err = errno;
    if (owner_only) ::umask(old_mask);
    errno = err;
    return rc == 0;
}

bool connect_unix(int fd, const std::string& path) {
    sockaddr_un a;
    return unix_address(path, a) && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

ssize_t send_unix(int fd, const sockaddr_un& to, const void* data, std::size_t size, int flags) {
    return ::sendto(fd, data, size, flags, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

ssize_t send_unix(int fd, const std::string& path, const void* data, std::size_t size, int flags) {
    sockaddr_un to;
    if (!unix_address(path, to)) return -1;
    return send_unix(fd, to, data, size, flags);
}

}  // namespace gw
