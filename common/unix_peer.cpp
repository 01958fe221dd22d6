#include "unix_peer.h"

#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "unix_socket.h"

namespace gw {

bool socket_file_id(const std::string& path, SocketFileId& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    out = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
           static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)};
    return true;
}

bool unix_peer_bound(const std::string& path) {
    sockaddr_un unused;
    if (!unix_address(path, unused)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = connect_unix(fd, path);
    ::close(fd);
    return bound;
}

int unread_by_peer(int fd) {
    int unread = 0;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : -1;
}

}  // namespace gw
