// Joining the parts of a concatenated message (PDU mode, "recv-join=enable"):
// parts wait in a small SQLite store until their set is complete and then
// go to the server as one message; a set that stays incomplete goes on as
// the parts that came, each marked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PDU_parse.h"
#include "encoding.h"

struct sqlite3;

namespace gw::mdmlink {

inline constexpr const char* JOIN_STORE_DIR = "/var/Joining";
inline constexpr const char* JOIN_STORE_PATH = "/var/Joining/Segments.db";
inline constexpr int JOIN_TIMEOUT_DEFAULT_MINUTES = 20;
inline constexpr int JOIN_TIMEOUT_MAX_MINUTES = 24 * 60;
// What may wait at once; beyond it the oldest set goes on as it is.
inline constexpr int JOIN_MAX_SETS = 50;
inline constexpr int JOIN_MAX_PARTS = 400;
inline constexpr std::size_t JOIN_MAX_BYTES = 64 * 1024;
// How often waiting sets are looked at for their time.
inline constexpr std::int64_t JOIN_SCAN_SECONDS = 10;
// The server and the inbox read at most this much of a record.
inline constexpr std::size_t SERVER_RECORD_MAX = 511;
// The push escapes a text into 1700 bytes and keeps room for one more
// replacement and the NUL: a longer escaped text would be cut there.
inline constexpr std::size_t PUSH_ESCAPED_MAX = 1700 - 7;

struct JoinState {
    bool loaded = false;  // settings read at least once
    bool enabled = false;
    int timeout_minutes = JOIN_TIMEOUT_DEFAULT_MINUTES;
    std::string store_path = JOIN_STORE_PATH;
    sqlite3* db = nullptr;
    std::int64_t next_scan = 0;
};

JoinState& join_state();
void reset_join_state();  // closes the store; tests point store_path elsewhere

// "recv-join" and "recv-join-timeout" from the driver's api.conf.
void concat_read_settings();

// A decoded part with a concatenation element. 0: joining is off, report it
// as a message of its own; 1: taken (kept durably, or reported): the modem
// may forget it; PDU_NOT_REPORTED: leave it with the modem.
int concat_take_part(const ReceivedSms& part);

// Main loop: sets whose time is up (all of them once joining is off) and
// complete sets the server did not take yet go on.
void concat_main_loop_pass();

// The text of joined payloads (one per part, in order) or of one payload.
std::string join_payloads(int alphabet, const std::vector<std::string>& payloads, SevenBitTables tables);
// mark in front of text, in the text's own form (hexadecimal UCS2 for 2).
std::string marked_text(int encoding, const std::string& mark, const std::string& text);
// Whether a record and its text pass the server, the inbox and the push whole.
bool fits_downstream(const std::string& record, const std::string& text);

}  // namespace gw::mdmlink
