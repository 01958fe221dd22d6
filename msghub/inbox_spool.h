// Received records the inbox refused (inboxkeeper not running, or
// restarting), kept in order under /var/Jobs until it takes them again.
// Each record is one file, written to a temporary name, synced and renamed,
// so a crash leaves whole records only; the files outlive a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace gw::msghub {

struct HubState;

inline constexpr const char* INBOX_SPOOL_DIR = "/var/Jobs/inbox_spool";
// 256 records of at most the driver's 511 bytes: about 128 KB.
inline constexpr std::size_t INBOX_SPOOL_MAX = 256;

struct InboxSpool {
    bool scanned = false;               // the directory has been read
    std::deque<std::uint32_t> records;  // file numbers, oldest first
    std::uint32_t next = 1;
    bool refusing = false;  // traced once per spell, not on every loop pass
};

// Hands one received record to the inbox; what is refused, or would
// overtake records still waiting, is kept. 1 handed over, 0 kept, -1 lost
// (spool full or not writable; traced).
int inbox_spool_deliver(HubState& hub, std::string_view record);
// Hands over the kept records, oldest first, until the inbox refuses one.
// Returns how many are still kept.
std::size_t inbox_spool_flush(HubState& hub);

}  // namespace gw::msghub
