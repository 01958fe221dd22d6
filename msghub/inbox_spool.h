// Received records the inbox refused (inboxkeeper not running, or
// restarting), kept in order under /var/Jobs until it takes them again.
// Each record is one file, written to a temporary name, synced and renamed,
// so a crash leaves whole records only; the files outlive a restart.
//
// A record the inbox took may still die with it: queued in its socket or
// read but not yet stored. Records handed over stay in memory until the
// same inbox has read them and gone on for a while; if its socket is made
// anew (it was restarted) before then, they go again (its duplicate check
// makes a repeat harmless).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "unix_peer.h"

namespace gw::msghub {

struct HubState;

inline constexpr const char* INBOX_SPOOL_DIR = "/var/Jobs/inbox_spool";
// 256 records of at most the driver's 511 bytes: about 128 KB.
inline constexpr std::size_t INBOX_SPOOL_MAX = 256;
// How long the inbox must go on after reading a record before it counts as
// stored, and how many handed-over records are remembered meanwhile.
inline constexpr std::int64_t INBOX_SETTLE_SECONDS = 10;
inline constexpr std::size_t INBOX_UNSETTLED_MAX = 256;

struct HandedRecord {
    std::string record;
    std::int64_t read_at = -1;  // when the inbox was first seen to have read it
};

struct InboxSpool {
    bool scanned = false;               // the directory has been read
    std::deque<std::uint32_t> records;  // file numbers, oldest first
    std::uint32_t next = 1;
    bool refusing = false;  // traced once per spell, not on every loop pass
    // Handed to the inbox that had socket `handed_to`, not yet settled.
    std::deque<HandedRecord> unsettled;
    SocketFileId handed_to;
    // Handed to an inbox that was restarted since: these go first.
    std::deque<std::string> owed;

    bool idle() const { return scanned && records.empty() && unsettled.empty() && owed.empty(); }
};

// Hands one received record to the inbox; what is refused, or would
// overtake records still waiting, is kept. 1 handed over, 0 kept, -1 lost
// (spool full or not writable; traced).
int inbox_spool_deliver(HubState& hub, std::string_view record);
// Hands over the kept records, oldest first, until the inbox refuses one;
// first settles what was handed over before. Returns how many still wait.
std::size_t inbox_spool_flush(HubState& hub);

}  // namespace gw::msghub
