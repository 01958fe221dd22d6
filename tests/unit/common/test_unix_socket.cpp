#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.h"
#include "unix_socket.h"

using gw::test::TempDir;

namespace {

struct Socket {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Socket() { ::close(fd); }
};

// A path of exactly n bytes inside dir.
std::string path_of(const TempDir& dir, std::size_t n) {
    std::string p = dir.file("s");
    p.append(n - p.size(), 'x');
    return p;
}

std::string receive(int fd) {
    char buf[64] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

TEST(UnixAddress, FitsWithItsNulOrIsRefused) {
    TempDir dir;
    const struct {
        std::size_t length;
        bool fits;
    } cases[] = {{sizeof(sockaddr_un::sun_path) - 1, true}, {sizeof(sockaddr_un::sun_path), false}, {300, false}};
    for (const auto& c : cases) {
        const std::string path = path_of(dir, c.length);
        sockaddr_un a;
        errno = 0;
        EXPECT_EQ(gw::unix_address(path, a), c.fits) << c.length;
        EXPECT_EQ(a.sun_family, AF_UNIX);
        if (c.fits) {
            EXPECT_EQ(std::string(a.sun_path), path);
        } else {
            EXPECT_EQ(errno, ENAMETOOLONG);
        }
    }
}

// A cut name could be another program's socket: nothing may reach it.
TEST(SendUnix, NeverSendsToACutName) {
    TempDir dir;
    const std::string longest = path_of(dir, sizeof(sockaddr_un::sun_path) - 1);
    Socket at_cut, sender;
    ASSERT_TRUE(gw::bind_unix(at_cut.fd, longest));
    EXPECT_EQ(gw::send_unix(sender.fd, longest + "y", "hi", 2), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(receive(at_cut.fd), "");
    EXPECT_EQ(gw::send_unix(sender.fd, longest, "hi", 2), 2);
    EXPECT_EQ(receive(at_cut.fd), "hi");
}

TEST(BindUnix, ReplacesAStaleFileAndRestrictsOnRequest) {
    TempDir dir;
    const struct {
        unsigned flags;
        bool binds;
        mode_t owner_only;
    } cases[] = {
        {0, false, 0},
        {gw::BIND_REPLACE, true, 0},
        {gw::BIND_REPLACE | gw::BIND_OWNER_ONLY, true, 0600},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("stale", "");
        const mode_t mask = ::umask(022);
        Socket s;
        EXPECT_EQ(gw::bind_unix(s.fd, path, c.flags), c.binds) << c.flags;
        ::umask(mask);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(S_ISSOCK(st.st_mode), c.binds) << c.flags;
        if (c.binds) {
            EXPECT_EQ(st.st_mode & 0777, c.owner_only ? c.owner_only : 0755u) << c.flags;
        }
        ::unlink(path.c_str());
    }
    EXPECT_EQ(::umask(022), 022u);  // the process mask is back as it was
}

TEST(ConnectUnix, ReachesOnlyABoundPeer) {
    TempDir dir;
    const std::string path = dir.file("peer");
    Socket peer, client;
    EXPECT_FALSE(gw::connect_unix(client.fd, path));
    ASSERT_TRUE(gw::bind_unix(peer.fd, path));
    ASSERT_TRUE(gw::connect_unix(client.fd, path));
    ASSERT_EQ(::send(client.fd, "x", 1, 0), 1);
    EXPECT_EQ(receive(peer.fd), "x");
}

}  // namespace
