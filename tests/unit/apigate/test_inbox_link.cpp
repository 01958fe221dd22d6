// The receive-API client: its parsers against answers of inboxkeeper's own
// answer builder over a hostile inbox, the link against the real
// inboxkeeper in-process and against a fake peer (chunks, stale and foreign
// datagrams, time-outs, refusals), and the JSON of each encoding.
#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "byteorder.h"
#include "capture_sink.h"
#include "inbox_db.h"
#include "inbox_link.h"
#include "inboxkeeper.h"
#include "nonpolling_recv_api.h"
#include "recv_api.h"
#include "temp_dir.h"
#include "unix_dgram.h"

namespace gw::apigate {
namespace {

namespace ik = gw::inboxkeeper;
using gw::test::bound_unix;
using gw::test::receive;

// Sixteen 0xFF bytes, expected in both upper bounds of a request. Compared byte by byte they sort
// after every stamp, including "a6/01/01", which a readable bound such as "99/12/31" would leave
// out.
const std::string TOP(16, '\xFF');
constexpr const char* SIM = "+4915199999";

std::string hex(std::string_view bytes) {
    static constexpr char d[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : bytes) {
        // Without the cast a byte such as 0xE9 could be negative as a char and index outside the
        // digits. As unsigned it gives 14 and 9, thus "E9".
        const auto c = static_cast<unsigned char>(ch);
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Every field, bytes shown as hex, for readable comparisons.
std::string describe(const ReceivedMessage& m) {
    return std::to_string(m.modem) + "|" + m.sim_number + "|" + hex(m.sender) + "|" + hex(m.date) + "|" +
           hex(m.time) + "|" + std::to_string(m.encoding) + "|" + hex(m.text);
}
// One string per message, so that a failed vector comparison points at the message that differs.
std::vector<std::string> describe(const std::vector<ReceivedMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(describe(m));
    return out;
}

// The receiver sees the path fd is bound to as the source of the datagram. The tests rely on this
// to tell inboxkeeper's answers from foreign ones.
void send_to(int fd, const std::string& path, const std::string& data) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// The eight bytes sent as a datagram of their own before each answer text: status first, then the
// length of the text.
std::string header(std::int32_t status, std::int32_t length) {
    std::string h;
    append_i32(h, status);
    append_i32(h, length);
    return h;
}

// One message as inboxkeeper stores it. The modem is a digit counted from '0', while the HTTP form
// counts from 1; enc is 0 for ASCII, 1 for 8-bit and 2 for Unicode, whose text is hex digits.
struct Row {
    char modem;  // as in "SMSG<c>"
    std::string sender, date, time, text;
    int enc;
};

// Tests pick rows by index (1, 3 and 4), so new rows belong at the end. The seven special rows and
// the twenty long ones make 27.
std::vector<Row> hostile_rows() {
    std::string every;
    // Every byte value but NUL, in one text.
    for (int c = 1; c <= 255; ++c) every += static_cast<char>(c);
    std::vector<Row> rows = {
        {'0', "+4915112345", "26/12/20", "08:00:00", every + "^|^\r\n%<>&", 0},
        {'0', "<a>&", "26/12/20", "08:00:01", "x", 0},
        {'0', "a</SenderNumber>\r\n<Date>", "26/12/20", "08:00:02", "y", 0},
        // A whole entry tail inside the sender: only the longer reading
        // leaves the announced number of entries.
        {'0',
         "b</SenderNumber>\r\n<Date>01/01/01</Date>\r\n<Time>00:00:00</Time>\r\n<EncodingFlag>ASCII"
         "</EncodingFlag>\r\n<Message>fake</Message>\r\n</MessageNotification>\r\n",
         "26/12/20", "08:00:03", "z", 0},
        {'0', "+4915112346", "26/12/20", "08:00:04", "D83DDE00004100E9", 2},
        {'0', "+4915112347", "26/12/20", "08:00:05", "\x01\x80\xff\x7f%", 1},
        {'1', "+4915112348", "A6/01/01", "23:59:5F", "modem 2 has no SIM number", 0},
    };
    // Long encoded texts: the answer comes in several chunks.
    for (int i = 0; i < 20; ++i)
        rows.push_back({'0', "+49151" + std::to_string(i), "26/12/21", "09:00:00", std::string(250, '&') + "#" +
                        std::to_string(i), 0});
    return rows;
}

// The message a parser must give for a stored row. The TCP form names neither modem nor SIM, so
// for it both keep their defaults.
ReceivedMessage expected(const Row& r, bool http) {
    ReceivedMessage m;
    if (http) {
        // Modem '0' becomes 1 and '1' becomes 2. Only modem 1 has a SIM number, because SetUp
        // writes a configuration for mdm0 alone.
        m.modem = r.modem - '0' + 1;
        if (m.modem == 1) m.sim_number = SIM;
    }
    m.sender = r.sender;
    m.date = r.date;
    m.time = r.time;
    m.encoding = r.enc;
    m.text = r.text;
    return m;
}

// inboxkeeper's state under a temporary root with its sockets bound.
class RealInbox : public ::testing::Test {
protected:
    void SetUp() override {
        // These directories have to exist before the files are written and the sockets and
        // database are opened below them.
        for (const char* d : {"var/run", "var/Inbox", "var/tmp", "var/config"})
            std::filesystem::create_directories(dir.file(d));
        dir.write("var/config/mdm0_initstrings", std::string("initstring1=AT\nsim_number=") + SIM + "\n");
        dir.write("var/config/version", "Version : 2.1.0\n");
        root = dir.file("");
        // Drops the trailing slash, since the paths appended to root, such as "/var/run/other",
        // begin with one.
        root.pop_back();
        st.set_root(root);
        // Commands that inboxkeeper would run through this hook do nothing here and report
        // success.
        st.run_command = [](const char*) { return 0; };
        // A failed ASSERT in SetUp keeps the test body from running, but gtest still calls
        // TearDown, possibly on a state that is only partly opened.
        ASSERT_EQ(ik::init_sqlite(st), 1);
        ASSERT_EQ(ik::undelivered_table_init(st.np), 1);
        ASSERT_TRUE(ik::open_fixed_sockets(st));
    }
    void TearDown() override {
        ik::close_sockets(st);
        ik::undelivered_table_close(st.np);
        st.db.reset();
    }
    void store(const std::vector<Row>& rows) {
        for (const Row& r : rows) ik::add_to_table(st, r.modem, r.sender, r.date, r.time, r.text, r.enc);
    }
    // Runs f while inboxkeeper serves its sockets on another thread.
    template <class F>
    auto serving(F f) {
        // The flag is read between passes, so join waits for the pass under way to end. While f
        // runs, the server thread works on st, so f must only use the link. f also has to return a
        // value, which is handed on after the join.
        std::atomic<bool> stop{false};
        std::thread server([&] {
            while (!stop) ik::process_request_pass(st, 20);
        });
        auto result = f();
        stop = true;
        server.join();
        return result;
    }
    // The answer texts of one request, read raw at the reply path.
    std::vector<std::string> raw_answers(const std::string& request) {
        // Takes the reply path in place of an InboxLink, so tests calling this create no link. It
        // is bound before the request is handled; otherwise the answer would have no receiver.
        const int peer = bound_unix(root + RECVAPI_REPLY_PATH);
        // Handled on another thread so that the chunks are read while they are still being sent. A
        // Unix datagram socket queues only a limited number, and a sender can block once the queue
        // is full.
        std::thread server([&] { ik::handle_recvapi_request(st, request); });
        std::vector<std::string> texts;
        for (;;) {
            const std::string h = receive(peer);
            // Anything but a full header ends the collection, so a request without an answer gives
            // an empty list.
            if (h.size() != 8) break;
            texts.push_back(receive(peer));
            if (get_i32(reinterpret_cast<const unsigned char*>(h.data())) == ik::ANSWER_FINAL) break;
        }
        server.join();
        ::close(peer);
        return texts;
    }

    gw::test::TempDir dir;
    gw::test::ScopedCapture capture;
    std::string root;
    ik::InboxState st;
};

// Seven fields, as many as the link sends after "recvmsg", all left at Nil: no limit, no sender
// and no bounds.
constexpr const char* ALL_NIL = "^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^";

TEST_F(RealInbox, ParsersGiveBackEveryStoredByteOfBothForms) {
    const auto all = hostile_rows();
    // Leaves out rows 2 and 3, whose senders contain CR LF. Row 0 stays although its text has a CR
    // LF, as the TCP form can carry that one.
    std::vector<Row> no_crlf_sender;
    for (const Row& r : all)
        if (r.sender.find("\r\n") == std::string::npos) no_crlf_sender.push_back(r);
    struct Case {
        const char* prefix;
        bool http;
        bool (*parse)(std::string_view, std::vector<ReceivedMessage>&);
        // A reference: both lists are locals of the test and outlive the cases.
        const std::vector<Row>& rows;
        // When false, the parser still has to accept the answer, but the messages must differ from
        // the stored ones. This pins down the ambiguity of the TCP form.
        bool exact;
    };
    // The lines of the TCP form cannot hold a sender with CR LF (nor a text
    // with CR LF and lines like an entry): why the link asks for HTTP.
    for (const Case& c : {Case{"http^|^", true, parse_http_answer, all, true},
                          Case{"tcp^|^", false, parse_tcp_answer, no_crlf_sender, true},
                          Case{"tcp^|^", false, parse_tcp_answer, all, false}}) {
        SCOPED_TRACE(std::string(c.prefix) + std::to_string(c.rows.size()));
        // Empties the table, so each case reads its own rows only.
        ik::exec(st.db.get(), "delete from inbox");
        store(c.rows);
        const auto texts = raw_answers(std::string(c.prefix) + "recvmsg" + ALL_NIL);
        ASSERT_GE(texts.size(), 2u);  // several chunks
        std::vector<ReceivedMessage> got;
        // The parsers append to the vector, so got gathers the messages of all chunks in order.
        for (const auto& t : texts) ASSERT_TRUE(c.parse(t, got)) << t;
        std::vector<ReceivedMessage> want;
        for (const Row& r : c.rows) want.push_back(expected(r, c.http));
        if (c.exact) {
            EXPECT_EQ(describe(got), describe(want));
        } else {
            EXPECT_NE(describe(got), describe(want));
        }
    }
}

TEST_F(RealInbox, ParsersRefuseEveryCutAndEveryAlteredAnswer) {
    // A plain text "x" under a sender with markup, the sender with a forged entry tail, and a
    // Unicode text. The alterations below look for pieces of these rows.
    store({hostile_rows()[1], hostile_rows()[3], hostile_rows()[4]});
    for (const bool http : {true, false}) {
        SCOPED_TRACE(http);
        // Reading marks messages as read. Setting the status back to '0' makes the three rows
        // unread again for the second form.
        ik::exec(st.db.get(), "update inbox set status='0'");
        const auto texts = raw_answers(std::string(http ? "http^|^" : "tcp^|^") + "recvmsg" + ALL_NIL);
        ASSERT_EQ(texts.size(), 1u);
        const std::string& whole = texts[0];
        const auto parse = http ? parse_http_answer : parse_tcp_answer;
        std::vector<ReceivedMessage> out;
        ASSERT_TRUE(parse(whole, out));
        // Only the number is checked, because the second sender has CR LF and the TCP form can't
        // give it back for sure.
        ASSERT_EQ(out.size(), 3u);
        // Cut at any length, the count no longer matches what follows.
        for (std::size_t n = 0; n < whole.size(); ++n)
            EXPECT_FALSE(parse(std::string_view(whole).substr(0, n), out)) << n;
        EXPECT_FALSE(parse(whole + "x", out));
        // Replaces the first occurrence only. If the piece isn't there the expectation fails at
        // once, and the unchanged answer would then be accepted below and fail a second time.
        const auto altered = [&](const std::string& from, const std::string& to) {
            std::string t = whole;
            const auto pos = t.find(from);
            EXPECT_NE(pos, std::string::npos) << from;
            return pos == std::string::npos ? whole : t.replace(pos, from.size(), to);
        };
        std::vector<std::string> bad;
        if (http) {
            // One defect each: a count of four over three entries, a count of one digit, an index
            // out of sequence, an unknown encoding, a cut percent escape, a bare space in encoded
            // text, an end flag other than 0 or 1, and a line end without its CR.
            bad = {altered("<Msg_Count>03", "<Msg_Count>04"), altered("<Msg_Count>03", "<Msg_Count>3"),
                   altered("<Message_Index>2<", "<Message_Index>3<"), altered("Unicode", "Unicode2"),
                   altered("<Message>x<", "<Message>%4<"), altered("<Message>x<", "<Message>x y<"),
                   altered("<Response_End>1", "<Response_End>2"), altered("\r\n<Date>", "\n<Date>")};
        } else {
            // The same kinds of defect in the line form: a wrong count, a wrong index, an unknown
            // encoding name, and a label without its blank.
            bad = {altered("\r\n03\r\n", "\r\n04\r\n"), altered("Msg_index_2\r\n", "Msg_index_3\r\n"),
                   altered("Unicode\r\n", "UCS2\r\n"), altered("From: ", "From:")};
        }
        for (const auto& t : bad) EXPECT_FALSE(parse(t, out)) << t;
        EXPECT_EQ(out.size(), 3u);  // nothing appended by a refused answer
    }
}

TEST_F(RealInbox, LinkFetchesEveryMessageOnceAndCountsByTheWideBounds) {
    auto rows = hostile_rows();
    // Stamps readable bounds (99/12/31, 23:59:59) would miss.
    rows.push_back({'0', "+4915100001", "a6/01/01", "23:59:59", "hex semi-octets", 0});
    // "23:5F:00" has a hex digit in the minutes, and the date lies at the upper edge of a readable
    // range.
    rows.push_back({'0', "+4915100002", "99/12/31", "23:5F:00", "ahead", 0});
    rows.push_back({'0', "+4915100003", "26/12/20", "23:59:30", "late", 0});
    store(rows);
    InboxLink link(root, 5000);
    ASSERT_TRUE(link.bound());
    // Asked before any fetch, so all 27 + 3 = 30 rows are unread.
    EXPECT_EQ(serving([&] { return link.unread_count({}); }), std::optional<long>(rows.size()));
    EXPECT_EQ(serving([&] { return link.unread_count({"+4915112347"}); }), std::optional<long>(1));
    // Markup is allowed in a sender filter. 99 is the largest count a fetch takes; 100 is refused
    // before sending.
    const auto one = serving([&] { return link.fetch(99, {"<a>&"}); });
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(describe(one->front()), describe(expected(rows[1], true)));

    std::vector<ReceivedMessage> got;
    // One of the 30 rows was fetched above, which leaves 29. Passes of ten give 10, 10 and 9, and
    // the fourth must succeed with an empty list, not fail.
    for (int pass = 0; pass < 4; ++pass) {
        const auto some = serving([&] { return link.fetch(10, {}); });
        ASSERT_TRUE(some);
        got.insert(got.end(), some->begin(), some->end());
    }
    // The rows are expected in the order of storing, not of their stamps: "99/12/31" comes before
    // the last row's "26/12/20". Row 1 is left out because the filtered fetch already took it, and
    // no message may come twice.
    std::vector<ReceivedMessage> want;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (i != 1) want.push_back(expected(rows[i], true));
    EXPECT_EQ(describe(got), describe(want));
    EXPECT_EQ(serving([&] { return link.unread_count({}); }), std::optional<long>(0));
}

// ---- against a fake inboxkeeper ---------------------------------------------

std::string http_entry(int i, const std::string& sender, const std::string& text) {
    // Sender and text go in as given, so a caller has to pass them already percent-encoded:
    // "a%20b" for "a b".
    return "<MessageNotification>\r\n<Message_Index>" + std::to_string(i) + "</Message_Index>\r\n<ModemNumber>1:" +
           SIM + "</ModemNumber>\r\n<SenderNumber>" + sender + "</SenderNumber>\r\n<Date>26/12/20</Date>\r\n"
           "<Time>12:00:00</Time>\r\n<EncodingFlag>ASCII</EncodingFlag>\r\n<Message>" + text +
           "</Message>\r\n</MessageNotification>\r\n";
}
// The head of one answer text. nn counts the entries of this text alone and has two digits, such
// as "02" or "00".
std::string http_head(char d1, char d2, const char* nn) {
    return std::string("<Response_End>") + d1 + "</Response_End>\r\n<Unread_Available>" + d2 +
           "</Unread_Available>\r\n<Msg_Count>" + nn + "</Msg_Count>\r\n";
}

using Datagrams = std::vector<std::string>;
// A header that states the true length, and the text. Status 2 announces further chunks and 3
// marks the last one. Cases with a wrong length build their header by hand.
Datagrams pair_of(std::int32_t status, const std::string& text) {
    return {header(status, static_cast<std::int32_t>(text.size())), text};
}
// Joins chunks into one answer, in the order they are sent.
Datagrams operator+(Datagrams a, const Datagrams& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Plays inboxkeeper: it owns the request path and sends prepared datagrams to the reply path, so a
// test decides each byte and the order of arrival.
class FakeInbox : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("var/run"));
        root = dir.file("");
        root.pop_back();
        // Bound before any link sends, or the request would have no receiver.
        peer = bound_unix(root + RECVAPI_PATH);
    }
    void TearDown() override {
        // Tests that close the socket themselves set peer to -1, which avoids closing the
        // descriptor twice.
        if (peer >= 0) ::close(peer);
    }
    // Runs f; meanwhile the fake takes one request (kept in `request`) and
    // sends the datagrams, from `from` where given.
    template <class F>
    auto answered(const Datagrams& answer, F f, const std::function<void()>& before_answer = {}) {
        // The fake's thread writes request, so it may be read only after the join below. The
        // thread waits for a request first; tests that expect none to be sent therefore call the
        // link directly.
        request.clear();
        std::thread fake([&] {
            request = receive(peer);
            // Runs once the request is in and before the answer goes out, which lets a test slip
            // other datagrams in between.
            if (before_answer) before_answer();
            for (const auto& d : answer) send_to(peer, root + RECVAPI_REPLY_PATH, d);
        });
        auto result = f();
        fake.join();
        return result;
    }

    gw::test::TempDir dir;
    gw::test::ScopedCapture capture;
    std::string root;
    int peer = -1;
    std::string request;
};

TEST_F(FakeInbox, CollectsChunksAfterDroppingStaleAndForeignDatagrams) {
    // The link must get its socket bound in spite of a leftover file in the directory.
    dir.write("var/run/SQL_RECVAPI_TEMP", "a stale file");
    InboxLink link(root, 2000);
    ASSERT_TRUE(link.bound());
    // Left over from an answer nobody waited for.
    for (const auto& d : pair_of(3, http_head('1', '1', "01") + http_entry(1, "stale", "old")))
        send_to(peer, root + RECVAPI_REPLY_PATH, d);
    const int foreign = bound_unix(root + "/var/run/other");
    // Two chunks: two entries with status 2, then one entry with status 3. The index starts again
    // at 1 in each chunk.
    const auto answer = pair_of(2, http_head('0', '1', "02") + http_entry(1, "+491", "a%20b") + http_entry(2, "+492", "c")) +
                        pair_of(3, http_head('1', '1', "01") + http_entry(1, "+493", "%0D%0A"));
    const auto got = answered(answer, [&] { return link.fetch(7, {"+4915"}); }, [&] {
        // This empty final answer arrives during the exchange but from another path. If it were
        // accepted, the fetch would return no messages, so the source address has to decide.
        for (const auto& d : pair_of(3, http_head('1', '0', "00"))) send_to(foreign, root + RECVAPI_REPLY_PATH, d);
    });
    ::close(foreign);
    // After "recvmsg" come the count, the sender, and Nil and TOP as lower and upper bound, twice.
    EXPECT_EQ(request, "http^|^recvmsg^|^7^|^+4915^|^Nil^|^" + TOP + "^|^Nil^|^" + TOP + "^|^Nil^|^");
    ASSERT_TRUE(got);
    std::vector<std::string> texts;
    for (const auto& m : *got) texts.push_back(m.sender + "=" + m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"+491=a b", "+492=c", "+493=\r\n"}));

    // The literal is taken with its closing NUL, eight bytes where the header says seven. A count
    // answer must be accepted in this shape.
    const auto count = answered({header(3, 7), std::string("Count:7", 8)}, [&] { return link.unread_count({}); });
    // A count query has no count field, so six fields follow instead of seven, and an absent
    // sender is sent as Nil.
    EXPECT_EQ(request, "http^|^querycount^|^Nil^|^Nil^|^" + TOP + "^|^Nil^|^" + TOP + "^|^Nil^|^");
    EXPECT_EQ(count, std::optional<long>(7));
}

TEST_F(FakeInbox, NothingOnTimeOutMalformedAnswerOrRefusedRequest) {
    InboxLink link(root, 100);
    // A valid answer without messages. Most cases below use it as their text, so that only the
    // header or a missing datagram can be the reason for the refusal.
    const std::string empty = http_head('1', '0', "00");
    struct Case {
        const char* what;
        Datagrams answer;
    };
    const std::vector<Case> cases = {
        {"no answer", {}},
        {"header only", {header(3, static_cast<std::int32_t>(empty.size()))}},
        {"a chunk, then nothing", pair_of(2, empty)},
        {"short header", {std::string(7, '\0'), empty}},
        {"unknown status", pair_of(4, empty)},
        {"length not the text's", {header(3, 5), empty}},
        {"negative length", {header(3, -1), empty}},
        {"not the form", pair_of(3, "Count:1")},
    };
    // All cases share one link, so the unread rest of a refused answer stays in its socket and
    // must not disturb the next exchange.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(answered(c.answer, [&] { return link.fetch(10, {}); }));
    }
    // After eight failures the same link still takes a sound answer, and an empty one counts as
    // success.
    EXPECT_TRUE(answered(pair_of(3, empty), [&] { return link.fetch(10, {}); }));
    EXPECT_FALSE(answered(pair_of(3, "Count:x"), [&] { return link.unread_count({}); }));

    // Refused before anything is sent.
    for (const std::string& sender : std::vector<std::string>{"a^b", "a|b", "", "Nil", std::string("a\0b", 3)}) {
        EXPECT_FALSE(inbox_filter_valid({sender})) << sender;
        EXPECT_FALSE(link.fetch(10, {sender}));
        EXPECT_FALSE(link.unread_count({sender}));
    }
    EXPECT_FALSE(link.fetch(10, {std::string(500, '1')}));  // the request would be cut
    EXPECT_FALSE(link.fetch(0, {}));
    EXPECT_FALSE(link.fetch(100, {}));
    char scrap[8];
    // The fake took every earlier request off this socket, so an empty queue shows that none of
    // the refused calls sent anything.
    EXPECT_LT(::recv(peer, scrap, sizeof scrap, MSG_DONTWAIT), 0);

    ::close(peer);
    peer = -1;
    // With the path gone as well, sending itself fails and the fetch returns nothing.
    std::filesystem::remove(root + RECVAPI_PATH);
    EXPECT_FALSE(link.fetch(10, {}));  // nobody to send to
}

TEST_F(FakeInbox, EachFailureTracesWhyUnderTheExchange) {
    InboxLink link(root, 100);
    const std::string empty = http_head('1', '0', "00");
    const std::string from = root + RECVAPI_PATH;
    Datagrams endless;
    // FETCH_MAX + 1 chunks that each announce another one, so the link has to stop by its own
    // limit.
    for (int i = 0; i <= FETCH_MAX; ++i) endless = endless + pair_of(2, empty);
    struct Case {
        Datagrams answer;
        std::string trace;
    };
    // Each case names the first check that fails. A bad status or a negative length is reported
    // from the header, before the text is looked at; a mismatch of lengths can only be reported
    // with the text's size.
    const std::vector<Case> cases = {
        {{}, "no answer from " + from + " within 100 ms"},
        {{header(3, static_cast<std::int32_t>(empty.size()))}, "no answer text from " + from + " within 100 ms"},
        {{std::string(7, '\0'), empty}, "answer header of 7 bytes"},
        {pair_of(4, empty), "answer header 4 " + std::to_string(empty.size())},
        {{header(3, -1), empty}, "answer header 3 -1"},
        {{header(3, 5), empty}, "answer text of " + std::to_string(empty.size()) + " bytes, header says 5"},
        {endless, "answer of more than 100 chunks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        // Without this the first entry could belong to the case before.
        capture.sink.clear();
        EXPECT_FALSE(answered(c.answer, [&] { return link.fetch(10, {}); }));
        ASSERT_FALSE(capture.sink.entries.empty());
        EXPECT_NE(capture.sink.entries.front().text.find(": inbox_link: "), std::string::npos);
        EXPECT_NE(capture.sink.entries.front().text.find(": exchange: " + c.trace), std::string::npos)
            << capture.sink.entries.front().text;
    }
    capture.sink.clear();
    EXPECT_FALSE(link.fetch(10, {std::string(500, '1')}));
    ASSERT_EQ(capture.sink.entries.size(), 1u);
    // 581 is the whole request: 22 bytes up to and including the separator after "10", 500 for the
    // sender, and 59 for the separators, the three Nil fields and the two bounds of 16 bytes.
    EXPECT_NE(capture.sink.entries[0].text.find(": exchange: request of 581 bytes refused"), std::string::npos)
        << capture.sink.entries[0].text;

    ::close(peer);
    peer = -1;
    std::filesystem::remove(from);
    capture.sink.clear();
    EXPECT_FALSE(link.fetch(10, {}));
    ASSERT_EQ(capture.sink.entries.size(), 1u);
    // The system's reason follows the last colon and isn't compared.
    EXPECT_NE(capture.sink.entries[0].text.find(": exchange: request not sent to " + from + ": "), std::string::npos)
        << capture.sink.entries[0].text;
}

// ---- JSON -----------------------------------------------------------------

TEST(ReceivedMessageJson, EachEncodingKeepsEveryByte) {
    struct Case {
        ReceivedMessage m;
        // Compared as a whole, so the order of the members counts too, and sim_number must be
        // absent where it is empty. A date of the form 26/12/20 becomes 2026-12-20, while
        // "26/1/20" and "A6/01/01" stay as they are.
        std::string json;
    };
    // data_hex keeps the bytes even where text is null: for 8-bit data, a lone surrogate,
    // incomplete hex or an unknown encoding. Single bytes are read as Latin-1, so 0xE9 becomes C3
    // A9. Well-formed UCS-2 hex is repeated in capitals, but "004" isn't whole units, so its
    // characters are shown instead: 30 30 34. One literal is split before "A" because \x80A would
    // be read as a single escape.
    const std::vector<Case> cases = {
        {{1, SIM, "+49151", "26/12/20", "07:00:00", 0, "a\xe9\"\r\x7f"},
         R"({"sender":"+49151","date":"2026-12-20","time":"07:00:00","modem":1,"sim_number":"+4915199999",)"
         "\"encoding\":\"gsm7\",\"text\":\"a\xc3\xa9\\\"\\r\\u007F\",\"data_hex\":\"61E9220D7F\"}"},
        {{1, "", "<a>&", "26/1/20", "07:00:00", 1, std::string("\x00\xff", 2)},
         R"({"sender":"<a>&","date":"26/1/20","time":"07:00:00","modem":1,"encoding":"8bit","text":null,)"
         R"("data_hex":"00FF"})"},
        {{2, "", "\xc4", "A6/01/01", "23:59:5F", 2, "D83DDE00004100e9"},
         "{\"sender\":\"\xc3\x84\",\"date\":\"A6/01/01\",\"time\":\"23:59:5F\",\"modem\":2,\"encoding\":\"ucs2\","
         "\"text\":\"\xf0\x9f\x98\x80" "A\xc3\xa9\",\"data_hex\":\"D83DDE00004100E9\"}"},
        {{1, "", "x", "26/12/20", "07:00:00", 2, "D83D0041"},  // a lone surrogate
         R"({"sender":"x","date":"2026-12-20","time":"07:00:00","modem":1,"encoding":"ucs2","text":null,)"
         R"("data_hex":"D83D0041"})"},
        {{1, "", "x", "26/12/20", "07:00:00", 2, "004"},
         R"({"sender":"x","date":"2026-12-20","time":"07:00:00","modem":1,"encoding":"ucs2","text":null,)"
         R"("data_hex":"303034"})"},
        {{1, "", "x", "26/12/20", "07:00:00", -1, "?"},
         R"({"sender":"x","date":"2026-12-20","time":"07:00:00","modem":1,"encoding":null,"text":null,)"
         R"("data_hex":"3F"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(received_message_json(c.m), c.json);
}

}  // namespace
}  // namespace gw::apigate
