/*
 * Checks how modem log entries become the GUI's event list. parse_event turns one entry into an
 * Event or nothing, recent_events applies an EventFilter to a log and returns the matches newest
 * first, and events_json writes events as JSON. The three steps are tested apart, on hand-made
 * entries.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gui_events.h"

namespace gw::apigate {
namespace {

TEST(GuiEventLines, OnlyTheModemsThreeFormsSplitAtTheFirstMark) {
    struct Case { std::string ident, text; std::optional<EventKind> kind; std::string peer, message; };
    // The peer ends at the first " : [MSG] : ", so a later mark stays in the message. Peer and
    // message may be empty. The ident must be exactly modem, and the prefix must start the text
    // and match its bracketed tag: sentlog with [RECV FROM] is no event.
    for (const Case& c : {
             Case{"modem", "sentlog: [SENT TO] : +4915 : [MSG] : hello", EventKind::sent, "+4915", "hello"},
             Case{"modem", "faillog: [FAILED TO] : 555 : [MSG] : ", EventKind::failed, "555", ""},
             Case{"modem", "recvlog: [RECV FROM] : +4917 : [MSG] : a : [MSG] : b", EventKind::received, "+4917",
                  "a : [MSG] : b"},
             Case{"modem", "recvlog: [RECV FROM] :  : [MSG] : no sender", EventKind::received, "", "no sender"},
             Case{"modem", "sentlog: [SENT TO] : +4915 hello", std::nullopt, "", ""},
             Case{"modem", " sentlog: [SENT TO] : +4915 : [MSG] : hello", std::nullopt, "", ""},
             Case{"modem", "sentlog: [RECV FROM] : +4915 : [MSG] : hello", std::nullopt, "", ""},
             Case{"modem", "debug: utilities: 1: f: [MSG] : x", std::nullopt, "", ""},
             Case{"modemx", "sentlog: [SENT TO] : +4915 : [MSG] : hello", std::nullopt, "", ""},
             Case{"", "sentlog: [SENT TO] : +4915 : [MSG] : hello", std::nullopt, "", ""},
         }) {
        const auto e = parse_event({"Jan  2 07:00:01", c.ident, c.text});
        ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.ident << ": " << c.text;
        if (!e) continue;
        EXPECT_EQ(e->kind, *c.kind) << c.text;
        EXPECT_EQ(e->peer, c.peer) << c.text;
        EXPECT_EQ(e->text, c.message) << c.text;
        EXPECT_EQ(e->time, "Jan  2 07:00:01");
    }
}

TEST(GuiEventLines, LatinOneTextsAreShownAsTheCharactersTheyAre) {
    // The driver logs ISO-8859-1 texts as they came; UTF-8 stays as it is.
    const std::vector<Event> events = {{"t1", EventKind::received, "+4917", "caf\xe9"},
                                       {"", EventKind::failed, "TRIGGER", "caf\xc3\xa9 \"x\""}};
    // The byte E9 at the end of the first text is not valid UTF-8, so it is read as Latin-1 and
    // comes out as C3 A9, the bytes the second text already has.
    EXPECT_EQ(events_json(events),
              R"({"entries":[{"time":"t1","kind":"received","peer":"+4917","text":"café"},)"
              R"({"time":"","kind":"failed","peer":"TRIGGER","text":"café \"x\""}]})");
    EXPECT_EQ(events_json({}), R"({"entries":[]})");
}

TEST(GuiEventLines, TheLimitCountsOnlyWhatTheFilterKeeps) {
    std::vector<gwctl::LogEntry> log;
    for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        // Odd numbers are sent and even ones failed, with a noise entry after each.
        log.push_back({"", "modem", (i % 2 ? "sentlog: [SENT TO] : " : "faillog: [FAILED TO] : ") + n + " : [MSG] : m" + n});
        log.push_back({"", "msghub", "noise " + n});
    }
    EventFilter filter;
    filter.kind = EventKind::sent;
    filter.limit = 2;
    const auto sent = recent_events(log, filter);
    ASSERT_EQ(sent.size(), 2u);
    // Newest first, the sent ones are 5, 3 and 1. A limit counted before filtering would spend its
    // two places on noise 6 and failed 6 and find nothing.
    EXPECT_EQ(sent[0].peer, "5");
    EXPECT_EQ(sent[1].peer, "3");
    // The reset clears kind and limit. The failed message m4 matches M4 regardless of case.
    filter = {};
    filter.query = "M4";
    const auto found = recent_events(log, filter);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "m4");
}

}  // namespace
}  // namespace gw::apigate
