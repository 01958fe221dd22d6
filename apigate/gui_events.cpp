#include "gui_events.h"

#include <cctype>

#include "json_reader.h"
#include "json_writer.h"

namespace gw::apigate {

namespace {

constexpr const char* EVENT_IDENT = "modem";
constexpr std::string_view MSG_MARK = " : [MSG] : ";

struct Form {
    std::string_view prefix;
    EventKind kind;
};
constexpr Form FORMS[] = {{"sentlog: [SENT TO] : ", EventKind::sent},
                          {"faillog: [FAILED TO] : ", EventKind::failed},
                          {"recvlog: [RECV FROM] : ", EventKind::received}};

bool contains_nocase(std::string_view text, std::string_view word) {
    if (word.empty()) return true;
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k)
            same = std::tolower(static_cast<unsigned char>(text[i + k])) ==
                   std::tolower(static_cast<unsigned char>(word[k]));
        if (same) return true;
    }
    return false;
}

// Logs carry UTF-8 as well as ISO-8859-1 texts.
std::string text_json(std::string_view s) { return valid_utf8(s) ? json_string(s) : json_latin1_string(s); }

const char* kind_name(EventKind k) {
    switch (k) {
        case EventKind::sent: return "sent";
        case EventKind::failed: return "failed";
        case EventKind::received: return "received";
    }
    return "";
}

}  // namespace

std::optional<Event> parse_event(const gwctl::LogEntry& entry) {
    if (entry.ident != EVENT_IDENT) return std::nullopt;
    const std::string_view t = entry.text;
    for (const Form& f : FORMS) {
        if (t.compare(0, f.prefix.size(), f.prefix) != 0) continue;
        const std::string_view rest = t.substr(f.prefix.size());
        // The peer is a number (or "TRIGGER"); the text may hold anything.
        const std::size_t mark = rest.find(MSG_MARK);
        if (mark == std::string_view::npos) return std::nullopt;
        Event e;
        e.time = entry.time;
        e.kind = f.kind;
        e.peer = rest.substr(0, mark);
        e.text = rest.substr(mark + MSG_MARK.size());
        return e;
    }
    return std::nullopt;
}

std::vector<Event> recent_events(const std::vector<gwctl::LogEntry>& log, const EventFilter& filter) {
    std::vector<Event> out;
    for (auto it = log.rbegin(); it != log.rend() && static_cast<int>(out.size()) < filter.limit; ++it) {
        auto e = parse_event(*it);
        if (!e) continue;
        if (filter.kind && e->kind != *filter.kind) continue;
        if (!contains_nocase(e->peer, filter.query) && !contains_nocase(e->text, filter.query)) continue;
        out.push_back(std::move(*e));
    }
    return out;
}

std::string events_json(const std::vector<Event>& events) {
    JsonWriter w;
    w.begin_object().key("entries").begin_array();
    for (const Event& e : events) {
        w.begin_object().key("time").raw(text_json(e.time)).key("kind").value(kind_name(e.kind));
        w.key("peer").raw(text_json(e.peer)).key("text").raw(text_json(e.text)).end_object();
    }
    w.end_array().end_object();
    return w.text();
}

}  // namespace gw::apigate
