// The receive API: "querycount" and "recvmsg" requests from the front end
// on the SQL_RECVAPI socket, answered as typed header + text datagrams in
// the HTTP (XML) or TCP (lines) form, long answers in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inboxkeeper.h"

namespace gw::inboxkeeper {

inline constexpr std::int32_t ANSWER_MORE = 2;   // a chunk, more follows
inline constexpr std::int32_t ANSWER_FINAL = 3;  // the final or only answer
// Room for the entries of one chunk (the chunk buffer holds 4596 bytes
// with its terminator; the head goes in front in a 5120-byte one).
inline constexpr std::size_t CHUNK_ENTRIES_MAX = 4095;
inline constexpr int CHUNK_ENTRY_COUNT_MAX = 99;  // the two-digit count
inline constexpr const char* PRODUCT_TOKEN = "Kestrune";

void handle_recvapi_request(InboxState& st, std::string_view request);

}  // namespace gw::inboxkeeper
