// The inbox process: typed messages from msghub through the loop, the
// non-polling switch and its socket, the GUI's display and clear requests,
// and hostile datagrams on every socket.
#include <filesystem>
#include <sys/stat.h>

#include "inbox_fixture.h"
#include "wire_formats.h"

namespace gw::inboxkeeper::test {
namespace {

namespace fs = std::filesystem;

class Process : public InboxFixture {
protected:
    void SetUp() override {
        InboxFixture::SetUp();
        open_sockets();
        hub = peer_socket(path("/var/run/INBOXSQL_SMSTEMP"));
    }
    void TearDown() override {
        ::close(hub);
        InboxFixture::TearDown();
    }
    void typed(std::int32_t type, std::int32_t value) {
        ASSERT_TRUE(send_to(hub, path(INBOXSQL_SOCK_PATH), encode_typed_header({type, value})));
    }
    // A received message takes two datagrams: a typed header, then the text. The announced length
    // includes the closing NUL, so a text of 10 bytes is announced as 11.
    void message(const std::string& text) {
        typed(TYPED_RECEIVED_MESSAGE, static_cast<std::int32_t>(text.size() + 1));
        ASSERT_TRUE(send_to(hub, path(INBOXSQL_SOCK_PATH), text + std::string(1, '\0')));
    }
    // Serves until nothing more arrives.
    void pump() {
        // A pass that handles nothing ends the loop; the bound of 200 passes keeps a server that
        // stays busy from hanging the test.
        for (int i = 0; i < 200 && process_request_pass(*st, 50) > 0; ++i) {
        }
    }
    int hub = -1;
};

// The digit after SMSG counts from zero, so SMSG2 is modem 3, and the sixth field lands in the
// last column. Of the five messages three stay: one has no delimiter after its text and one is a
// repeat.
TEST_F(Process, ReceivedRecordsAreStoredForTheirModem) {
    message(record({"SMSG0", "+4915112345", "26/12/20", "12:00:00", "hello", "0"}));
    message(record({"SMSG2", "+4915112345", "26/12/20", "12:00:01", "for modem 3", "2"}));
    message("SMSG0^|^+49^|^26/12/20^|^12:00:02^|^no delimiter after the text");
    message(record({"SMSG0", "+49", "26/12/20", "12:00:03", "x'); DROP TABLE inbox;--", "1"}) + "extra^|^more^|^");
    message(record({"SMSG0", "+4915112345", "26/12/20", "12:00:00", "hello", "0"}));  // again
    pump();
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|+4915112345|26/12/20|12:00:00|hello|0|0",
                                                "3|+4915112345|26/12/20|12:00:01|for modem 3|0|2",
                                                "1|+49|26/12/20|12:00:03|x'); DROP TABLE inbox;--|0|1"}));
}

// A refused header still has a datagram behind it, which must be read and thrown away. Left in the
// queue, it would be taken for the next header and put headers and texts out of step.
TEST_F(Process, BadHeadersLoseOnlyTheDatagramTheyAnnounce) {
    const std::string good = record({"SMSG0", "+49", "26/12/20", "12:00:00", "good", "0"});
    for (const std::int32_t length : {513, 100000, 0, -1}) {
        typed(TYPED_RECEIVED_MESSAGE, length);
        ASSERT_TRUE(send_to(hub, path(INBOXSQL_SOCK_PATH), record({"SMSG0", "+49", "1", "2", "dropped", "0"})));
        pump();  // a socket queues only a few datagrams
    }
    typed(9, 1);  // other types are ignored
    ASSERT_TRUE(send_to(hub, path(INBOXSQL_SOCK_PATH), std::string("\x01\x02\x03", 3)));  // not a header
    ASSERT_TRUE(send_to(hub, path(INBOXSQL_SOCK_PATH), std::string(2000, '\xff')));      // over-long junk
    message(good);
    pump();
    EXPECT_EQ(rows(), std::vector<std::string>{"1|+49|26/12/20|12:00:00|good|0|0"});
    EXPECT_FALSE(st->nonpolling_enabled);
}

// The values 7 and 1 both mean on, so going from one to the other is no change. The signal goes
// out once for switching on and once for switching off, two in all.
TEST_F(Process, NonpollingSwitchSignalsOnlyOnChangeAndOwnsThePrivateSocket) {
    const std::string sock = path(POSTRELAY_SOCK_PATH);
    commands.clear();
    typed(TYPED_NONPOLLING_SWITCH, 0);  // already off
    pump();
    EXPECT_TRUE(commands.empty());
    EXPECT_FALSE(fs::exists(sock));

    typed(TYPED_NONPOLLING_SWITCH, 7);
    pump();
    EXPECT_TRUE(st->nonpolling_enabled);
    EXPECT_EQ(commands, std::vector<std::string>{BOA_SIGNAL_COMMAND});
    struct stat sb;
    ASSERT_EQ(::stat(sock.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_GE(st->np.postrelay_fd, 0);

    typed(TYPED_NONPOLLING_SWITCH, 1);  // no change
    pump();
    EXPECT_EQ(commands.size(), 1u);

    // A batch out when delivery is switched off is not waited for later.
    st->np.awaiting_result = true;
    st->np.late_results = 1;
    typed(TYPED_NONPOLLING_SWITCH, 0);
    pump();
    EXPECT_FALSE(st->nonpolling_enabled);
    EXPECT_EQ(st->np.postrelay_fd, -1);
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_FALSE(st->np.awaiting_result);
    EXPECT_EQ(st->np.late_results, 0);
    EXPECT_EQ(commands.size(), 2u);
    // postrelay's answer now has nowhere to go.
    const int postrelay = peer_socket("");
    EXPECT_FALSE(send_to(postrelay, sock, "np_delivery_success"));
    ::close(postrelay);
}

TEST_F(Process, DeliveryStatusAtStartUpSetsNonpolling) {
    struct Case {
        const char* file;  // nullptr: no settings file
        bool on;
    };
    // The last file has a key that merely begins with status; a prefix match would read disable
    // from it. Its value "on" switches on just as "enable" does, while a missing file or key
    // leaves delivery off.
    for (const Case c : {Case{nullptr, false}, Case{"protocol=1\n", false}, Case{"status=disable\n", false},
                         Case{"status=enable\n", true}, Case{"statuses=disable\nstatus=on\n", true}}) {
        SCOPED_TRACE(c.file ? c.file : "none");
        // A socket left from the round before would otherwise spoil the checks in a round that
        // should stay off.
        close_postrelay_socket(*st);
        fs::remove(path("/var/config/http_server_conf"));
        if (c.file) dir.write("var/config/http_server_conf", c.file);
        ASSERT_TRUE(start_nonpolling_from_settings(*st));
        EXPECT_EQ(st->nonpolling_enabled, c.on);
        EXPECT_EQ(st->np.postrelay_fd >= 0, c.on);
        EXPECT_EQ(fs::exists(path(POSTRELAY_SOCK_PATH)), c.on);
    }
}

TEST_F(Process, DisplayRepliesWithTheCountAndARecordFile) {
    // 10 + i keeps the seconds at two digits and in rising order: t11 is the newest, so position
    // 11 is t1 and position 12 is t0.
    for (int i = 0; i < 12; ++i) store("+49", "26/12/20", "12:00:" + std::to_string(10 + i), "t" + std::to_string(i));
    store("+48", "26/12/20", "12:00:00", "modem 2", 0, '1');
    const int gui = peer_socket("");
    ASSERT_TRUE(send_to(gui, path(HTML_CM_SOCK_PATH), "display 1 11"));
    pump();
    const std::string reply = receive(html_peer);
    ASSERT_EQ(reply.back(), '\0');
    // The reply is the count, a space, the file's path and a closing NUL. "12 " takes three
    // characters, so the path starts at 3. The count covers modem 1's whole inbox, not the two
    // rows of the page.
    const std::string text = reply.substr(0, reply.size() - 1);
    ASSERT_EQ(text.rfind("12 ", 0), 0u) << text;
    const std::string file = text.substr(3);
    EXPECT_EQ(file.rfind(path("/var/tmp/"), 0), 0u);
    std::string expected;
    for (const char* r : {"1^|^+49^|^26/12/20^|^12:00:11^|^t1^|^0^|^0", "1^|^+49^|^26/12/20^|^12:00:10^|^t0^|^0^|^0"}) {
        append_i32(expected, static_cast<std::int32_t>(std::strlen(r)));
        expected += r;
    }
    EXPECT_EQ(read_file(file), expected);

    // Modem 0 has no rows of its own.
    ASSERT_TRUE(send_to(gui, path(HTML_CM_SOCK_PATH), "display 0 1"));
    pump();
    const std::string none = receive(html_peer);
    EXPECT_EQ(none.rfind("0 ", 0), 0u) << none;
    // Two characters go for "0 " and one for the NUL, hence size - 3. A page without rows still
    // gets a file, an empty one.
    EXPECT_EQ(read_file(none.substr(2, none.size() - 3)), "");

    // A request without its start position, or anything else, gets no reply.
    for (const char* junk : {"display 1", "display ", "displa 1 1", "clear", "\xff\xfe garbage"})
        ASSERT_TRUE(send_to(gui, path(HTML_CM_SOCK_PATH), junk));
    pump();
    EXPECT_EQ(receive(html_peer), "<none>");

    // No GUI listening: the file is removed again.
    ::close(html_peer);
    fs::remove(path(HTML_CM_PEER_PATH));
    html_peer = -1;
    // Earlier replies have left their files here, so the number before and after is compared
    // instead of expecting an empty directory.
    const auto before = std::distance(fs::directory_iterator(dir.file("var/tmp")), fs::directory_iterator());
    ASSERT_TRUE(send_to(gui, path(HTML_CM_SOCK_PATH), "display 1 1"));
    pump();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("var/tmp")), fs::directory_iterator()), before);

    ASSERT_TRUE(send_to(gui, path(HTML_CM_SOCK_PATH), "clear 1"));
    pump();
    EXPECT_EQ(rows(), std::vector<std::string>{"2|+48|26/12/20|12:00:00|modem 2|0|0"});
    EXPECT_EQ(count_entry(1), 0);
    ::close(gui);
}

TEST_F(Process, HostileDatagramsOnEverySocketLeaveTheInboxServing) {
    store("+49", "26/12/20", "12:00:00", "precious");
    // Non-polling is set to off first so that the call sees a change and opens the private socket,
    // one of the four the loop below sends to.
    st->nonpolling_enabled = false;
    set_nonpolling(*st, true);
    const int peer = peer_socket("");
    std::string binary;
    for (int i = 0; i < 600; ++i) binary.push_back(static_cast<char>((i * 37) & 0xff));
    const std::vector<std::string> junk = {binary, std::string(5000, 'A'), "", "recvmsg^|^", "querycount",
                                           "http^|^recvmsg^|^1'; DELETE FROM inbox;--^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^",
                                           "clear 1' OR 1=1 --", "display -5 -5", "display 99999999999 1",
                                           "np_delivery_success", "req_sms_data 30"};
    for (const char* sock : {INBOXSQL_SOCK_PATH, HTML_CM_SOCK_PATH, RECVAPI_SOCK_PATH, POSTRELAY_SOCK_PATH})
        for (const auto& j : junk) {
            send_to(peer, path(sock), j);
            pump();
        }
    ::close(peer);
    // Replies to the junk are drained first, or ask() could take them for its own answers.
    while (receive(recvapi_peer) != "<none>") {
    }
    while (receive(html_peer) != "<none>") {
    }
    EXPECT_EQ(rows(), std::vector<std::string>{"1|+49|26/12/20|12:00:00|precious|0|0"});
    const auto a = ask("tcp^|^querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^");
    ASSERT_EQ(a.size(), 1u);
    // The count is of unread messages, so 1 also shows that none of the junk requests marked the
    // message read.
    EXPECT_EQ(a[0].text, std::string("Count:1\0", 8));
}

}  // namespace
}  // namespace gw::inboxkeeper::test
