// What a datagram sender can learn about the peer behind a socket file:
// whether it was bound anew (the peer restarted), whether anybody is bound
// at all (a killed peer leaves its file behind), and whether the peer has
// read what was sent to it. Used to hand over received messages so that
// none is lost when the receiving program dies with them still queued.
#pragma once

#include <string>

namespace gw {

// A restarted peer binds a new socket file: another inode or change time.
struct SocketFileId {
    unsigned long long dev = 0, ino = 0;
    long long ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const SocketFileId&) const = default;
};

bool socket_file_id(const std::string& path, SocketFileId& out);
// Somebody is bound to the socket file.
bool unix_peer_bound(const std::string& path);
// Bytes sent on fd that the receiver has not read yet; -1 where that cannot
// be told (not a socket).
int unread_by_peer(int fd);

}  // namespace gw
