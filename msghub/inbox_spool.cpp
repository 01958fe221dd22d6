#include "inbox_spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "logging.h"
#include "msghub.h"
#include "mailbox_records.h"
#include "wire_formats.h"
#include "fileio.h"
#include "unix_peer.h"

namespace gw::msghub {

namespace {

constexpr const char* TEMP_PREFIX = "tmp.";
constexpr std::size_t RECORD_READ_MAX = 4096;

std::string spool_dir(const HubState& hub) { return hub.at(INBOX_SPOOL_DIR); }

std::string record_path(const HubState& hub, std::uint32_t number) {
    char name[16];
    (void)std::snprintf(name, sizeof name, "/%010u", number);
    return spool_dir(hub) + name;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

void sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Reads the directory once: records left from an earlier run are handed
// over first; a temporary file is a record whose write never finished.
InboxSpool& spool(HubState& hub) {
    InboxSpool& s = hub.inbox_spool;
    if (s.scanned) return s;
    s.scanned = true;
    const std::string dir = spool_dir(hub);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return s;
    std::vector<std::uint32_t> found;
    while (const dirent* e = ::readdir(d)) {
        if (all_digits(e->d_name) && std::strlen(e->d_name) <= 10) {
            const unsigned long n = std::strtoul(e->d_name, nullptr, 10);
            if (n > 0 && n <= UINT32_MAX) found.push_back(static_cast<std::uint32_t>(n));
        } else if (std::strncmp(e->d_name, TEMP_PREFIX, std::strlen(TEMP_PREFIX)) == 0) {
            ::unlink((dir + "/" + e->d_name).c_str());
        }
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    s.records.assign(found.begin(), found.end());
    if (!found.empty()) {
        s.next = found.back() + 1;
        TRACE(2, "%zu received record(s) wait for the inbox in [%s]", found.size(), dir.c_str());
    }
    return s;
}

int keep(HubState& hub, std::string_view record) {
    InboxSpool& s = spool(hub);
    if (s.records.size() >= INBOX_SPOOL_MAX) {
        TRACE(1, "inbox spool full (%zu records); received record lost: [%.*s]", s.records.size(),
              static_cast<int>(record.size()), record.data());
        return -1;
    }
    const std::string dir = spool_dir(hub);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        TRACE(1, "inbox spool [%s] not made (errno %d); received record lost", dir.c_str(), errno);
        return -1;
    }
    if (s.next == 0) s.next = 1;  // after the numbers wrapped
    std::string temp = dir + "/" + TEMP_PREFIX + "XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        TRACE(1, "inbox spool not writable (errno %d); received record lost", errno);
        return -1;
    }
    const bool written = write_all(fd, record) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    const std::string path = record_path(hub, s.next);
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        TRACE(1, "inbox spool record not written (errno %d); received record lost", errno);
        ::unlink(temp.c_str());
        return -1;
    }
    sync_dir(dir);
    s.records.push_back(s.next++);
    TRACE(2, "inbox refused the record; kept as [%s] (%zu waiting)", path.c_str(), s.records.size());
    return 0;
}

bool read_record(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out.assign(RECORD_READ_MAX, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return true;
}

// What was handed over either settles (the same inbox read it and went on
// for a while) or, once the inbox is found restarted, is owed again.
void settle(HubState& hub) {
    InboxSpool& s = hub.inbox_spool;
    if (s.unsettled.empty()) return;
    const std::string peer = hub.at(INBOXSQL_PEER_PATH);
    SocketFileId now_at;
    if (!socket_file_id(peer, now_at)) return;  // away: wait until it is back
    if (!(now_at == s.handed_to)) {
        TRACE(2, "the inbox was restarted; %zu record(s) it may not have stored go again", s.unsettled.size());
        for (auto it = s.unsettled.rbegin(); it != s.unsettled.rend(); ++it) s.owed.push_front(std::move(it->record));
        s.unsettled.clear();
        return;
    }
    if (!unix_peer_bound(peer)) return;
    // Where what the inbox has read cannot be told, time alone decides.
    const std::int64_t now = hub.clock->now_seconds();
    if (unread_by_peer(hub.inboxsql_sockfd) <= 0)
        for (auto& r : s.unsettled)
            if (r.read_at < 0) r.read_at = now;
    while (!s.unsettled.empty() && s.unsettled.front().read_at >= 0 &&
           now - s.unsettled.front().read_at >= INBOX_SETTLE_SECONDS)
        s.unsettled.pop_front();
}

// One record to the inbox; a refusal is traced when a spell of them starts.
bool hand_over(HubState& hub, std::string_view record) {
    InboxSpool& s = hub.inbox_spool;
    SocketFileId to;
    const bool known = socket_file_id(hub.at(INBOXSQL_PEER_PATH), to);
    // Restarted since the last settling: what it owes goes first.
    if (known && !s.unsettled.empty() && !(to == s.handed_to)) return false;
    const bool taken = send_to_inboxkeeper(hub, TYPED_RECEIVED_MESSAGE, 0, record, !s.refusing) >= 0;
    if (taken && s.refusing) TRACE(2, "the inbox takes records again");
    s.refusing = !taken;
    if (!taken) return false;
    TRACE(3, "received record handed to the inbox: [%.*s]", static_cast<int>(record.size()), record.data());
    if (s.unsettled.empty()) s.handed_to = to;
    if (s.unsettled.size() >= INBOX_UNSETTLED_MAX) s.unsettled.pop_front();
    s.unsettled.push_back({std::string(record), -1});
    return true;
}

}  // namespace

std::size_t inbox_spool_flush(HubState& hub) {
    InboxSpool& s = spool(hub);
    settle(hub);
    while (!s.owed.empty()) {
        if (!hand_over(hub, s.owed.front())) return s.owed.size() + s.records.size();
        s.owed.pop_front();
    }
    while (!s.records.empty()) {
        const std::string path = record_path(hub, s.records.front());
        std::string record;
        if (!read_record(path, record)) {
            TRACE(1, "inbox spool record [%s] unreadable (errno %d); skipped", path.c_str(), errno);
        } else if (!hand_over(hub, record)) {
            return s.records.size();
        } else {
            TRACE(3, "kept record handed to the inbox: [%s]", path.c_str());
        }
        ::unlink(path.c_str());
        s.records.pop_front();
    }
    s.next = 1;
    return 0;
}

int inbox_spool_deliver(HubState& hub, std::string_view record) {
    // Records still kept or owed go first, so the inbox sees them in order.
    InboxSpool& s = spool(hub);
    settle(hub);
    if ((!s.records.empty() || !s.owed.empty()) && inbox_spool_flush(hub) > 0) return keep(hub, record);
    if (hand_over(hub, record)) return 1;
    return keep(hub, record);
}

}  // namespace gw::msghub
