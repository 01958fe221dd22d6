// The GUI's inbox pages against inboxkeeper's own display and clear
// handling in-process, the record files read robustly, and the event list
// from the log the setting names.
#include <atomic>
#include <mutex>
#include <thread>

#include "byteorder.h"
#include "capture_sink.h"
#include "gui_events.h"
#include "gui_inbox.h"
#include "gui_test_support.h"
#include "inbox_db.h"
#include "inboxkeeper.h"
#include "nonpolling_recv_api.h"
#include "unix_dgram.h"

namespace gw::apigate::test {
namespace {

namespace ik = gw::inboxkeeper;

// Builds one record as display files hold them: a 32-bit length, then the body, whose fields are
// separated by ^|^.
std::string rec(const std::string& body) {
    std::string out;
    append_i32(out, static_cast<std::int32_t>(body.size()));
    return out + body;
}

// inboxkeeper logs from its thread while the test's side logs from its own:
// one at a time into the capture.
class LockedSink final : public LogSink {
public:
    explicit LockedSink(LogSink& to) : to_(to) {}
    void open(const char* ident, int facility) override { std::lock_guard l(m_); to_.open(ident, facility); }
    void write(int priority, const std::string& text) override { std::lock_guard l(m_); to_.write(priority, text); }
    void close() override { std::lock_guard l(m_); to_.close(); }
    void error_output(const std::string& text) override { std::lock_guard l(m_); to_.error_output(text); }

private:
    LogSink& to_;
    // Held for the whole forwarded call. The four methods share it, so a write cannot overlap an
    // open or a close.
    std::mutex m_;
};

// Runs inboxkeeper's request loop in a thread of the test process, on the same root as the GUI
// calls, so requests and answers pass through its own sockets, database and record files.
class GuiInbox : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        // Must be in place before the thread starts, as that thread logs too.
        set_log_sink(&locked);
        st.set_root(root);
        // Replaces the command hook, so no external command runs and the caller sees success.
        st.run_command = [](const char*) { return 0; };
        ASSERT_EQ(ik::init_sqlite(st), 1);
        ASSERT_EQ(ik::undelivered_table_init(st.np), 1);
        ASSERT_TRUE(ik::open_fixed_sockets(st));
        // The flag is looked at between passes, so a stop takes effect once the running pass
        // returns.
        server = std::thread([this] {
            while (!stop) ik::process_request_pass(st, 20);
        });
    }
    void TearDown() override {
        // The thread uses the sockets and database in st, so it has to be joined before they are
        // closed. The capture's own sink goes back in before locked is destroyed, or the logger
        // would be left with a dangling pointer.
        stop = true;
        server.join();
        ik::close_sockets(st);
        ik::undelivered_table_close(st.np);
        st.db.reset();
        set_log_sink(&capture.sink);
        GuiFixture::TearDown();
    }
    // Declared before locked, which holds a reference to its sink.
    gw::test::ScopedCapture capture;
    LockedSink locked{capture.sink};
    ik::InboxState st;
    std::atomic<bool> stop{false};
    std::thread server;
};

TEST_F(GuiInbox, PagesComeNewestFirstWithHostileTextsIntact) {
    // The '0' rows belong to the modem shown as 1: four here and ten from the loop make the total
    // of 14, while the '1' row is left out. The loop's rows are added last but carry an earlier
    // date, so ordering by insertion would wrongly put them on top. The last argument is the
    // encoding: 0 is shown as gsm7, 1 as 8bit and 2 as ucs2.
    ik::add_to_table(st, '0', "+4915100001", "26/12/20", "08:00:00", "first", 0);
    ik::add_to_table(st, '0', "a^|^b", "26/12/20", "08:00:01", "x^|^1^|^0^|^\"<script>", 0);
    ik::add_to_table(st, '0', "+4915100003", "26/12/20", "08:00:02", "041F0440", 2);
    ik::add_to_table(st, '0', "+4915100004", "26/12/20", "08:00:03", std::string("\x01\xff", 2), 1);
    ik::add_to_table(st, '1', "+4915100005", "26/12/20", "09:00:00", "modem 2", 0);
    for (int i = 0; i < 10; ++i) ik::add_to_table(st, '0', "+49", "26/12/19", "10:00:0" + std::to_string(i), "old", 0);
    const auto r = call("GET", "inbox", "", "start=1");
    ASSERT_EQ(r.status, 200) << r.body;
    // Searching backwards from position 0 tests for a prefix. The 8bit message has no character
    // form, so its text is null and the hex carries the data.
    EXPECT_EQ(r.body.rfind(
                  R"({"total":14,"start":1,"messages":[)"
                  R"({"status":"unread","sender":"+4915100004","date":"2026-12-20","time":"08:00:03","modem":1,"encoding":"8bit","text":null,"data_hex":"01FF"},)"
                  R"({"status":"unread","sender":"+4915100003","date":"2026-12-20","time":"08:00:02","modem":1,"encoding":"ucs2","text":"Пр","data_hex":"041F0440"},)"
                  R"({"status":"unread","sender":"a^|^b","date":"2026-12-20","time":"08:00:01","modem":1,"encoding":"gsm7","text":"x^|^1^|^0^|^\"<script>",)",
                  0),
              0u)
        << r.body;
    // Places 1 to 4 are the rows of the 20th, and 5 to 14 those of the 19th from 10:00:09 down, so
    // place 11 is 10:00:03.
    const auto last = call("GET", "inbox", "", "start=11");
    EXPECT_EQ(last.body.rfind(R"({"total":14,"start":11,"messages":[{"status":"unread","sender":"+49","date":"2026-12-19","time":"10:00:03")", 0),
              0u)
        << last.body;
    // The record files are gone once read.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("var/tmp")));
    for (const char* q : {"start=0", "start=x", "start=1&start=2", "begin=1", "start=99999999"})
        EXPECT_EQ(call("GET", "inbox", "", q).status, 400) << q;

    ASSERT_EQ(call("POST", "inbox/clear").status, 200);
    // The clear may still be under way in the server thread when the call returns, so the total is
    // polled, with up to 100 sleeps of 20 ms.
    for (int i = 0; i < 100 && call("GET", "inbox").body.rfind(R"({"total":0,)", 0) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(call("GET", "inbox").body, R"({"total":0,"start":1,"messages":[]})");
    ik::inbox_count(st, 2);
    EXPECT_EQ(st.last_count, 1);  // modem 2's row stays
}

TEST(GuiInboxFile, RecordFilesAreReadRobustly) {
    // Seven fields: a number, sender, date, time, text, status and encoding.
    const std::string good = rec("1^|^+49^|^26/12/20^|^08:00:00^|^hi^|^1^|^0");
    struct Case {
        std::string bytes;
        std::size_t messages, skipped;
    };
    std::string negative;
    append_i32(negative, -5);
    // A broken length ends the reading and counts as one skipped: a record cut after 9 bytes, two
    // stray bytes, or -5, which also hides the good record behind it. With a sound length but bad
    // fields just that record is dropped, and the next one is still read. Sender, date, time and
    // text may be empty.
    for (const Case& c : {Case{"", 0, 0}, Case{good + good, 2, 0}, Case{good + good.substr(0, 9), 1, 1},
                          Case{good + "\x01\x02", 1, 1}, Case{negative + good, 0, 1},
                          Case{rec("1^|^+49^|^26/12/20^|^08:00:00^|^no status") + good, 1, 1},
                          Case{rec("x^|^+49^|^d^|^t^|^txt^|^0^|^0") + good, 1, 1},
                          Case{rec("1^|^+49^|^d^|^t^|^txt^|^0^|^0x"), 0, 1},
                          Case{rec("1^|^^|^^|^^|^^|^0^|^0"), 1, 0}}) {
        SCOPED_TRACE(c.bytes);
        const DisplayPage p = parse_display_file(c.bytes);
        EXPECT_EQ(p.messages.size(), c.messages);
        EXPECT_EQ(p.skipped, c.skipped);
    }
    // Status and encoding are taken from the end, so a delimiter inside the text stays part of it:
    // the pieces a and b become a^|^b again.
    const DisplayPage p = parse_display_file(rec("1^|^+49^|^26/12/20^|^08:00:00^|^a^|^b^|^0^|^2"));
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].message.text, "a^|^b");
    EXPECT_EQ(p.messages[0].message.encoding, 2);
    EXPECT_EQ(p.messages[0].status, "0");
    // A sender holding the delimiter: the stamps tell where it ends.
    const DisplayPage q = parse_display_file(rec("1^|^a^|^b^|^26/12/20^|^08:00:00^|^t^|^x^|^0^|^0"));
    ASSERT_EQ(q.messages.size(), 1u);
    EXPECT_EQ(q.messages[0].message.sender, "a^|^b");
    EXPECT_EQ(q.messages[0].message.time, "08:00:00");
    EXPECT_EQ(q.messages[0].message.text, "t^|^x");
}

// Against a fake inboxkeeper: only its socket's answer counts, and each
// answer that is not one gives no page and traces why.
TEST(GuiInboxDisplay, TakesThePeersAnswerOnlyAndTracesEachRefusal) {
    gw::test::TempDir dir;
    const std::string root = root_of(dir);
    gw::test::ScopedCapture capture;
    // Both sockets can send to the reply path, but peer alone is bound to the address the requests
    // go to.
    const int peer = gw::test::bound_unix(root + INBOX_GUI_PATH);
    const int stranger = gw::test::bound_unix(root + "/var/run/other");
    InboxDisplay display(root, 100);
    ASSERT_TRUE(display.bound());
    auto send = [&](int from, const std::string& text) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (root + INBOX_GUI_REPLY_PATH).c_str());
        ::sendto(from, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    };
    const std::string good = rec("1^|^+49^|^26/12/20^|^08:00:00^|^hi^|^1^|^0");
    struct Case {
        std::vector<std::pair<int, std::string>> answers;
        std::string trace;  // empty: none
        long total;         // -1: no page
    };
    // Fifteen characters that do not start with a number. The case adds a NUL and the trace still
    // says 15 bytes, so the ending NUL is not counted.
    const std::string not_one = "x /var/tmp/page";
    // A stranger's answer is ignored and the wait goes on: alone it ends in the timeout, and
    // followed by the peer's it leaves the total at 12, not 9. The file must lie directly in
    // /var/tmp/, with or without the root in front. The overlong answer of 1102 bytes gives no
    // page and no trace.
    for (const Case& c : {
             Case{{}, "no display answer from " + root + INBOX_GUI_PATH + " within 100 ms", -1},
             Case{{{stranger, "2 /var/tmp/page"}}, "no display answer from " + root + INBOX_GUI_PATH + " within 100 ms", -1},
             Case{{{peer, not_one + '\0'}}, "display answer of " + std::to_string(not_one.size()) + " bytes is not one", -1},
             Case{{{peer, "2 /etc/passwd"}}, "display answer names no record file under /var/tmp/", -1},
             Case{{{peer, "2 /var/tmp/sub/page"}}, "display answer names no record file under /var/tmp/", -1},
             Case{{{peer, "2 /var/tmp/missing"}}, "display record file not readable", -1},
             Case{{{peer, "2 " + std::string(1100, 'x')}}, "", -1},
             Case{{{stranger, "9 /var/tmp/page"}, {peer, std::string("12 /var/tmp/page") + '\0'}},
                  "1 display record(s) skipped", 12},
             Case{{{peer, "3 " + root + "/var/tmp/page"}}, "", 3},
         }) {
        SCOPED_TRACE(c.trace);
        // Written anew each round because a page that was read is deleted. The extra byte is too
        // short for a length, which makes the one skipped record of the case with total 12.
        dir.write("var/tmp/page", c.trace.empty() ? good : good + "\x01");
        capture.sink.clear();
        std::string request;
        // page() blocks until an answer or the timeout, so the peer has to run beside it. The
        // request string is filled by this thread and may be read once it is joined.
        std::thread fake([&] {
            request = gw::test::receive(peer);
            for (const auto& [from, text] : c.answers) send(from, text);
        });
        const auto page = display.page(3);
        fake.join();
        EXPECT_EQ(request, "display 1 3");
        ASSERT_EQ(page.has_value(), c.total >= 0);
        if (page) {
            EXPECT_EQ(page->total, c.total);
            EXPECT_EQ(page->messages.size(), 1u);
            EXPECT_FALSE(std::filesystem::exists(dir.file("var/tmp/page")));
        }
        if (c.trace.empty()) {
            EXPECT_TRUE(capture.sink.entries.empty());
            continue;
        }
        ASSERT_EQ(capture.sink.entries.size(), 1u);
        EXPECT_NE(capture.sink.entries[0].text.find(": gui_inbox: "), std::string::npos);
        EXPECT_NE(capture.sink.entries[0].text.find(": page: " + c.trace), std::string::npos)
            << capture.sink.entries[0].text;
    }
    ::close(peer);
    ::close(stranger);
}

class GuiEvents : public GuiFixture {};

TEST_F(GuiEvents, TheLogTheSettingNamesNewestFirstAndFiltered) {
    // Three modem lines are events. The recvapi line has the right text but the wrong ident, the
    // debug line has no event form and the last line is not JSON.
    dir.write("var/log/capture.jsonl",
              R"({"ident": "modem", "facility": 16, "priority": 6, "text": "sentlog: [SENT TO] : +4915100001 : [MSG] : hello"})" "\n"
              R"({"ident": "modem", "facility": 16, "priority": 6, "text": "recvlog: [RECV FROM] : +4917 : [MSG] : <img src=x onerror=alert(1)> \u00e9"})" "\n"
              R"({"ident": "recvapi", "facility": 1, "priority": 6, "text": "sentlog: [SENT TO] : spoof : [MSG] : not ours"})" "\n"
              R"({"ident": "modem", "facility": 16, "priority": 6, "text": "faillog: [FAILED TO] : TRIGGER : [MSG] : Received Trigger from Unauthentic Number 555"})" "\n"
              R"({"ident": "modem", "facility": 16, "priority": 7, "text": "debug: utilities: 1: f: nothing"})" "\n"
              "not a line\n");
    dir.write("var/log/syslog", "Jan  2 07:00:01 gw modem: sentlog: [SENT TO] : 999 : [MSG] : from syslog\n");
    // Without the setting: the default log under the root.
    EXPECT_EQ(call("GET", "events").body,
              R"({"entries":[{"time":"Jan  2 07:00:01","kind":"sent","peer":"999","text":"from syslog"}]})");
    // The path in the setting is taken under the root, like the default log. From here on the
    // syslog entry no longer shows.
    dir.write("var/config/api_server_conf", "tls=enable\nevent-log=/var/log/capture.jsonl\n");
    struct Case {
        const char* query;
        const char* peers;
    };
    // The query q ignores case and looks into the message: 555 stands in the text of the TRIGGER
    // event, not in its peer.
    for (const Case& c : {Case{"", "TRIGGER,+4917,+4915100001"}, Case{"kind=all", "TRIGGER,+4917,+4915100001"},
                          Case{"kind=sent", "+4915100001"}, Case{"kind=failed", "TRIGGER"},
                          Case{"kind=received", "+4917"}, Case{"q=HELLO", "+4915100001"}, Case{"q=555", "TRIGGER"},
                          Case{"limit=2", "TRIGGER,+4917"}, Case{"kind=sent&q=nothing", ""}}) {
        SCOPED_TRACE(c.query);
        const auto r = call("GET", "events", "", c.query);
        ASSERT_EQ(r.status, 200);
        std::string peers;
        // Collects the peers in order. The searched key with its quotes is 8 characters long, so
        // the value starts at p + 8 and runs to the next quote.
        for (std::size_t p = r.body.find("\"peer\":\""); p != std::string::npos; p = r.body.find("\"peer\":\"", p + 1)) {
            const std::size_t start = p + 8;
            peers += (peers.empty() ? "" : ",") + r.body.substr(start, r.body.find('"', start) - start);
        }
        EXPECT_EQ(peers, c.peers);
    }
    EXPECT_NE(call("GET", "events", "", "kind=received").body.find(R"("text":"<img src=x onerror=alert(1)> é")"),
              std::string::npos);
    for (const char* q : {"kind=sms", "limit=0", "limit=1001", "limit=x", "other=1"})
        EXPECT_EQ(call("GET", "events", "", q).status, 400) << q;
}

TEST_F(GuiEvents, DashboardIsTheStatusCommandsJson) {
    const auto r = call("GET", "dashboard");
    ASSERT_EQ(r.status, 200);
    // The expected body is built with gwctl's own functions on the same root, without waiting for
    // statistics, so both sides have to report the same state.
    gwctl::Options o;
    o.root = root;
    o.stats_wait_ms = 0;
    EXPECT_EQ(r.body, gwctl::format_json(gwctl::gather_status(o, quiet_probe())));
    EXPECT_EQ(call("POST", "dashboard").status, 405);
}

}  // namespace
}  // namespace gw::apigate::test
