// The message event log (sent, failed, received) as the GUI lists it,
// read from the system log the way gwctl reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace gw::apigate {

inline constexpr int EVENTS_DEFAULT = 100;
inline constexpr int EVENTS_MAX = 1000;
inline constexpr std::size_t EVENT_QUERY_MAX = 100;

enum class EventKind { sent, failed, received };

struct Event {
    std::string time;  // as the log has it (empty in the bench's capture)
    EventKind kind = EventKind::sent;
    std::string peer, text;
};

// "sentlog: [SENT TO] : PEER : [MSG] : TEXT" and the faillog and recvlog
// forms, logged under the identity "modem"; nullopt for any other entry.
std::optional<Event> parse_event(const gwctl::LogEntry& entry);

struct EventFilter {
    std::optional<EventKind> kind;  // none: all
    std::string query;              // in peer or text, ASCII case ignored; empty: any
    int limit = EVENTS_DEFAULT;
};

// Newest first.
std::vector<Event> recent_events(const std::vector<gwctl::LogEntry>& log, const EventFilter& filter);
std::string events_json(const std::vector<Event>& events);

}  // namespace gw::apigate
