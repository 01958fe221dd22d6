// The receive API: counts, fetches in both answer forms byte for byte,
// chunking, bounds, and what stays unread when an answer cannot be sent.
#include <filesystem>

#include "inbox_fixture.h"

namespace gw::inboxkeeper::test {
namespace {

class RecvApi : public InboxFixture {
protected:
    void SetUp() override {
        InboxFixture::SetUp();
        open_sockets();
        // Answers in the TCP form quote 2.1.0 from this file in their first line; the word after
        // it is left out.
        dir.write("var/config/version", "Name : gw\nVersion : 2.1.0 build\n");
    }
    // Asks through the API itself, which marks nothing read. The number follows the six characters
    // of "Count:", and -1 stands for a missing or repeated answer.
    int unread() {
        const auto a = ask("querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^");
        return a.size() == 1 ? std::atoi(a[0].text.c_str() + 6) : -1;
    }
};

// Six open conditions; the maximum that a recvmsg request puts in front makes the seventh field,
// which is why the constant begins with a delimiter.
constexpr const char* ALL7 = "^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^";

// The conditions are sender, first date, last date, first time, last time and text. Bounds are
// inclusive: the message of 26/12/20 08:00:00 matches that date and that time both as a first and
// as a last value.
TEST_F(RecvApi, QuerycountCountsUnreadMatchingEachCondition) {
    store("+491", "26/12/20", "08:00:00", "hello");
    store("+491", "26/12/21", "23:59:30", "late in the day");
    store("+492", "99/12/31", "12:00:00", "the network's clock is ahead");
    store("+492", "26/12/19", "07:00:00", "x' OR '1'='1");
    store("+493", "26/12/18", "06:00:00", "read already");
    exec(st->db.get(), "update inbox set status='1' where number='+493'");
    struct Case {
        std::string fields;
        int count;
    };
    const std::vector<Case> cases = {
        {"Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil", 4},  // no upper bounds from the appliance's clock
        {"+491^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil", 2},
        {"Nil^|^26/12/20^|^Nil^|^Nil^|^Nil^|^Nil", 3},
        {"Nil^|^Nil^|^26/12/20^|^Nil^|^Nil^|^Nil", 2},
        {"Nil^|^Nil^|^Nil^|^08:00:00^|^Nil^|^Nil", 3},
        {"Nil^|^Nil^|^Nil^|^Nil^|^08:00:00^|^Nil", 2},
        {"Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^hello", 1},
        {"Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^x' OR '1'='1", 1},
        {"x' OR '1'='1^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil", 0},
        {"+492^|^26/12/01^|^26/12/31^|^00:00:00^|^23:59:59^|^Nil", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        const auto a = ask("querycount^|^" + c.fields + "^|^");
        ASSERT_EQ(a.size(), 1u);
        const std::string text = "Count:" + std::to_string(c.count);
        EXPECT_EQ(a[0].status, ANSWER_FINAL);
        // The length field leaves out the closing NUL that the text carries: "Count:4" has length
        // 7, though eight bytes of text arrive.
        EXPECT_EQ(a[0].length, static_cast<int>(text.size()));
        EXPECT_EQ(a[0].text, text + std::string(1, '\0'));
    }
}

// Each fetch goes on where the one before ended, since fetched rows are marked read: +490 to +494,
// then +495 to +499, then the two left. Message indexes start again at 1 in each answer.
TEST_F(RecvApi, RecvmsgTakesTheOldestAndMarksThemRead) {
    for (int i = 0; i < 12; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "08:00:%02d", i);
        store("+49" + std::to_string(i), "26/12/20", time, "msg " + std::to_string(i), i % 3);
    }
    auto a = ask(std::string("tcp^|^recvmsg^|^5") + ALL7);
    ASSERT_EQ(a.size(), 1u);
    // After the version line come the end mark, 1 on the final chunk, then the unread mark and a
    // two-digit count. The unread mark is 1 even in the answer that takes the last two messages,
    // and 0 in an empty one.
    std::string expected = "From: Kestrune/2.1.0\r\n1\r\n1\r\n05\r\n";
    const char* enc[] = {"ASCII", "Extended ASCII", "Unicode"};
    for (int i = 0; i < 5; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "08:00:%02d", i);
        expected += "Msg_index_" + std::to_string(i + 1) + "\r\n+49" + std::to_string(i) + "\r\n26/12/20\r\n" + time +
                    "\r\n" + enc[i % 3] + "\r\nmsg " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(a[0].status, ANSWER_FINAL);
    EXPECT_EQ(a[0].length, static_cast<int>(expected.size()));
    EXPECT_EQ(a[0].text, expected);
    EXPECT_EQ(unread(), 7);
    a = ask(std::string("recvmsg^|^5") + ALL7);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0].text.find("\r\n05\r\nMsg_index_1\r\n+495\r\n"), std::string::npos) << a[0].text;
    EXPECT_NE(a[0].text.find("msg 9\r\n"), std::string::npos);
    a = ask(std::string("recvmsg^|^5") + ALL7);
    EXPECT_NE(a[0].text.find("\r\n1\r\n1\r\n02\r\nMsg_index_1\r\n+4910\r\n"), std::string::npos) << a[0].text;
    a = ask(std::string("recvmsg^|^Nil") + ALL7);
    EXPECT_EQ(a[0].text, "From: Kestrune/2.1.0\r\n1\r\n0\r\n00\r\n");
}

TEST_F(RecvApi, HttpAnswerByteForByte) {
    // The settings files are numbered from zero, so mdm0 belongs to modem 1.
    dir.write("var/config/mdm0_initstrings", "initstring1=AT\nsim_number=+4915199999\n");
    // Space, ampersand, angle brackets and percent sign are encoded as % and two hex digits; the
    // byte e4 passes through as it is.
    store("+4915112345", "26/12/20", "12:00:00", "a b&c<d>%\xe4", 1);
    store("+4915112346", "26/12/20", "12:00:01", "second", 2, '1');  // modem 2 has no SIM number
    const auto a = ask(std::string("http^|^recvmsg^|^Nil") + ALL7);
    ASSERT_EQ(a.size(), 1u);
    const std::string expected =
        "<Response_End>1</Response_End>\r\n<Unread_Available>1</Unread_Available>\r\n<Msg_Count>02</Msg_Count>\r\n"
        "<MessageNotification>\r\n<Message_Index>1</Message_Index>\r\n<ModemNumber>1:+4915199999</ModemNumber>\r\n"
        "<SenderNumber>+4915112345</SenderNumber>\r\n<Date>26/12/20</Date>\r\n<Time>12:00:00</Time>\r\n"
        "<EncodingFlag>Extended ASCII</EncodingFlag>\r\n<Message>a%20b%26c%3Cd%3E%25\xe4</Message>\r\n"
        "</MessageNotification>\r\n"
        "<MessageNotification>\r\n<Message_Index>2</Message_Index>\r\n<ModemNumber>2:</ModemNumber>\r\n"
        "<SenderNumber>+4915112346</SenderNumber>\r\n<Date>26/12/20</Date>\r\n<Time>12:00:01</Time>\r\n"
        "<EncodingFlag>Unicode</EncodingFlag>\r\n<Message>second</Message>\r\n</MessageNotification>\r\n";
    EXPECT_EQ(a[0].status, ANSWER_FINAL);
    EXPECT_EQ(a[0].length, static_cast<int>(expected.size()));
    EXPECT_EQ(a[0].text, expected);
}

TEST_F(RecvApi, FormatPrefixIsKeptUntilTheNextOne) {
    const std::string empty_http =
        "<Response_End>1</Response_End>\r\n<Unread_Available>0</Unread_Available>\r\n<Msg_Count>00</Msg_Count>\r\n";
    const std::string empty_tcp = "From: Kestrune/2.1.0\r\n1\r\n0\r\n00\r\n";
    struct Case {
        std::string prefix;
        std::string expected;
    };
    // The state starts out in the TCP form. The third request has no prefix and still gets HTTP,
    // and the fifth stays with TCP after the switch back.
    for (const Case& c : {Case{"", empty_tcp}, Case{"http^|^", empty_http}, Case{"", empty_http},
                          Case{"tcp^|^", empty_tcp}, Case{"", empty_tcp}}) {
        const auto a = ask(c.prefix + "recvmsg^|^10" + ALL7);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].text, c.expected) << c.prefix;
    }
    // Without a version file the token reads 0.0.
    std::filesystem::remove(dir.file("var/config/version"));
    // The file is removed while the state is running and the next answer already differs, so the
    // version is not kept from start-up.
    EXPECT_EQ(ask(std::string("recvmsg^|^10") + ALL7)[0].text, "From: Kestrune/0.0\r\n1\r\n0\r\n00\r\n");
}

// Entries of one chunk text, with their indexes.
std::vector<int> entry_indexes(const std::string& text, bool http) {
    std::vector<int> out;
    const std::string mark = http ? "<Message_Index>" : "Msg_index_";
    // The HTTP mark is the opening tag, so the closing tag adds no second hit; atoi stops at the
    // first character that is not a digit.
    for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + 1))
        out.push_back(std::atoi(text.c_str() + pos + mark.size()));
    return out;
}

// 500 ampersands become 1500 bytes, so 30 messages fill 45000 bytes with text alone. With 250
// short entries the count is the limit: at most 99 fit the two digits, so at least three chunks
// are needed.
TEST_F(RecvApi, LongAnswersComeInChunksThatNeverOverflow) {
    struct Case {
        bool http;
        int messages;
        std::string text;
    };
    // Percent-encoding triples a text of ampersands; short TCP entries hit
    // the two-digit count before the size.
    for (const Case& c : {Case{true, 30, std::string(500, '&')}, Case{false, 250, "hi"},
                          Case{false, 40, std::string(510, 'x')}}) {
        SCOPED_TRACE(c.messages);
        make_state();
        open_sockets();
        exec(st->db.get(), "delete from inbox");
        // One transaction around the inserts spares SQLite a commit for each message.
        exec(st->db.get(), "BEGIN");
        // All messages have the same stamp; the number appended to each text keeps them from being
        // duplicates.
        for (int i = 0; i < c.messages; ++i)
            store("+49", "26/12/20", "08:00:00", c.text + std::to_string(i));
        exec(st->db.get(), "COMMIT");
        const auto a = ask(std::string(c.http ? "http^|^" : "tcp^|^") + "recvmsg^|^Nil" + ALL7);
        ASSERT_GE(a.size(), 2u);
        int total = 0;
        for (std::size_t k = 0; k < a.size(); ++k) {
            const bool last = k + 1 == a.size();
            EXPECT_EQ(a[k].status, last ? ANSWER_FINAL : ANSWER_MORE);
            EXPECT_EQ(a[k].length, static_cast<int>(a[k].text.size()));
            const auto idx = entry_indexes(a[k].text, c.http);
            ASSERT_FALSE(idx.empty());
            ASSERT_LE(idx.size(), 99u);
            // Indexes count within a chunk and begin again at 1 in the next.
            for (std::size_t j = 0; j < idx.size(); ++j) EXPECT_EQ(idx[j], static_cast<int>(j) + 1);
            char nn[24];  // room for any size_t: the optimiser checks the bound
            std::snprintf(nn, sizeof nn, "%02zu", idx.size());
            const std::string d1 = last ? "1" : "0";
            const std::string head = c.http ? "<Response_End>" + d1 + "</Response_End>\r\n<Unread_Available>1"
                                                  "</Unread_Available>\r\n<Msg_Count>" + nn + "</Msg_Count>\r\n"
                                            : "From: Kestrune/2.1.0\r\n" + d1 + "\r\n1\r\n" + nn + "\r\n";
            EXPECT_EQ(a[k].text.substr(0, head.size()), head);
            // CHUNK_ENTRIES_MAX bounds the entries alone; the head comes on top of it.
            EXPECT_LE(a[k].text.size() - head.size(), CHUNK_ENTRIES_MAX);
            total += static_cast<int>(idx.size());
        }
        EXPECT_EQ(total, c.messages);
        EXPECT_EQ(unread(), 0);
    }
}

TEST_F(RecvApi, MessagesOfUnsentAnswersStayUnread) {
    for (int i = 0; i < 3; ++i) store("+49", "26/12/20", "08:00:0" + std::to_string(i), "keep me");
    ::close(recvapi_peer);
    std::filesystem::remove(path(RECVAPI_PEER_PATH));  // no front end listening
    // The handler is called directly because there is no peer on which an answer could arrive. The
    // rows must stay unread when the send fails, so marking them has to depend on its result.
    handle_recvapi_request(*st, std::string("recvmsg^|^Nil") + ALL7);
    // The peer has to be back first, as unread() needs an answer.
    recvapi_peer = peer_socket(path(RECVAPI_PEER_PATH));
    EXPECT_EQ(unread(), 3);
    const auto a = ask(std::string("recvmsg^|^Nil") + ALL7);
    EXPECT_EQ(entry_indexes(a[0].text, false).size(), 3u);
}

bool has_trace(const gw::test::CaptureSink& sink, const std::string& text) {
    for (const auto& e : sink.entries)
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

// A marking that does not commit leaves its messages unread, and leaves no
// transaction open for later statements to fall into.
TEST_F(RecvApi, MessagesOfAMarkingThatDoesNotCommitStayUnread) {
    struct Case {
        const char* name;
        bool begin_fails;       // a transaction is already open
        std::size_t text_size;  // 1500: three chunks, the first marked while the select runs
    } cases[] = {{"BEGIN fails", true, 10}, {"COMMIT busy", false, 10}, {"COMMIT busy, chunks", false, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(st->db.get(), "delete from inbox");
        for (int i = 0; i < 5; ++i)
            store("+49", "26/12/20", "08:00:0" + std::to_string(i), std::string(c.text_size, static_cast<char>('a' + i)));
        // Another connection reading keeps the inbox from committing (busy).
        SqliteDb reader = open_database(path(INBOX_DB));
        sqlite3* holder = c.begin_fails ? st->db.get() : reader.get();
        ASSERT_TRUE(exec(holder, "BEGIN"));
        ASSERT_TRUE(exec(holder, "select count(*) from inbox"));
        capture.sink.clear();
        auto a = ask(std::string("recvmsg^|^Nil") + ALL7);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(has_trace(capture.sink, "message(s) not marked read"));
        EXPECT_TRUE(exec(holder, "COMMIT"));
        EXPECT_NE(sqlite3_get_autocommit(st->db.get()), 0);
        EXPECT_EQ(unread(), 5);
        a = ask(std::string("recvmsg^|^Nil") + ALL7);
        std::size_t fetched = 0;
        for (const auto& part : a) fetched += entry_indexes(part.text, false).size();
        EXPECT_EQ(fetched, 5u);
        EXPECT_EQ(unread(), 0);
    }
}

TEST_F(RecvApi, ShortRequestsGetTheAnswerOfNoMatch) {
    store("+49", "26/12/20", "08:00:00", "there");
    // Two conditions instead of six. Too few fields give the answer for no match, neither silence
    // nor a count over the open conditions, which would be 1 here.
    auto a = ask("querycount^|^Nil^|^Nil^|^");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].text, std::string("Count:0\0", 8));
    a = ask("recvmsg^|^5^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^");  // six of seven
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].text, "From: Kestrune/2.1.0\r\n1\r\n0\r\n00\r\n");
    a = ask("recvmsg^|^");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(unread(), 1);
    // A bad maximum is an SQL error, answered as no match.
    a = ask(std::string("recvmsg^|^many") + ALL7);
    EXPECT_EQ(a[0].text, "From: Kestrune/2.1.0\r\n1\r\n0\r\n00\r\n");
    EXPECT_EQ(unread(), 1);
    // Unknown words get nothing.
    EXPECT_TRUE(ask("deletemsg^|^1^|^").empty());
}

TEST_F(RecvApi, NonpollingMessagesAreStoredReadAndNeverReturned) {
    st->nonpolling_enabled = true;
    store("+49", "26/12/20", "08:00:00", "pushed");
    // Delivery goes off again before the queries, so the zero comes from the stored status 1 and
    // not from the mode.
    st->nonpolling_enabled = false;
    EXPECT_EQ(rows(), std::vector<std::string>{"1|+49|26/12/20|08:00:00|pushed|1|0"});
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(ask(std::string("recvmsg^|^Nil") + ALL7)[0].text, "From: Kestrune/2.1.0\r\n1\r\n0\r\n00\r\n");
}

}  // namespace
}  // namespace gw::inboxkeeper::test
