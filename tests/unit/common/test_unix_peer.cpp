#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "temp_dir.h"
#include "unix_peer.h"
#include "unix_socket.h"

namespace {

using gw::test::TempDir;

struct Socket {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// A directory with the peer's socket path in it, nothing bound yet.
class UnixPeer : public ::testing::Test {
protected:
    TempDir dir;
    const std::string path = dir.file("peer");
};

TEST_F(UnixPeer, BoundOnlyWhileSomebodyHoldsTheSocketFile) {
    EXPECT_FALSE(gw::unix_peer_bound(path));  // no file
    {
        Socket peer;
        ASSERT_TRUE(gw::bind_unix(peer.fd, path));
        EXPECT_TRUE(gw::unix_peer_bound(path));
    }
    EXPECT_FALSE(gw::unix_peer_bound(path));  // a killed peer's file stays behind
    EXPECT_FALSE(gw::unix_peer_bound(dir.write("plain", "x")));
    EXPECT_FALSE(gw::unix_peer_bound(dir.file(std::string(200, 'x'))));  // no shorter name is tried
}

TEST_F(UnixPeer, ARestartedPeerHasAnotherSocketFile) {
    gw::SocketFileId none;
    EXPECT_FALSE(gw::socket_file_id(path, none));
    gw::SocketFileId first, again, restarted;
    {
        Socket peer;
        ASSERT_TRUE(gw::bind_unix(peer.fd, path));
        ASSERT_TRUE(gw::socket_file_id(path, first));
        ASSERT_TRUE(gw::socket_file_id(path, again));
        EXPECT_EQ(first, again);
    }
    Socket peer;
    ASSERT_TRUE(gw::bind_unix(peer.fd, path, gw::BIND_REPLACE));
    ASSERT_TRUE(gw::socket_file_id(path, restarted));
    EXPECT_NE(first, restarted);
}

TEST_F(UnixPeer, SentBytesCountAsUnreadUntilThePeerReadsThem) {
    Socket peer, sender;
    ASSERT_TRUE(gw::bind_unix(peer.fd, path) && gw::connect_unix(sender.fd, path));
    EXPECT_EQ(gw::unread_by_peer(sender.fd), 0);
    for (const char* word : {"hello", "world"}) ASSERT_EQ(::send(sender.fd, word, 5, 0), 5);
    const int queued = gw::unread_by_peer(sender.fd);
    EXPECT_GE(queued, 10);  // the kernel counts its own bookkeeping too
    char buf[16];
    ASSERT_EQ(::recv(peer.fd, buf, sizeof buf, 0), 5);
    const int one_left = gw::unread_by_peer(sender.fd);
    EXPECT_GT(one_left, 0);
    EXPECT_LT(one_left, queued);
    ASSERT_EQ(::recv(peer.fd, buf, sizeof buf, 0), 5);
    EXPECT_EQ(gw::unread_by_peer(sender.fd), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(gw::unread_by_peer(fds[1]), -1);  // no socket: cannot be told
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
