#include <gtest/gtest.h>

#include "gui_command.h"
#include "hub_fixture.h"

namespace gw::msghub {
namespace {

using test::HubFixture;
using test::receive;

class GuiSocket : public test::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The port fields start at 0 and nothing else here sets them, so bound_udp has to fill
        // them in before send() can use gui_port.
        hub->gui_handler_fd = test::bound_udp(gui_port);
        hub->gui_payload_wait_ms = 50;
        client = test::bound_udp(client_port);
        other = test::bound_udp(other_port);
    }
    void TearDown() override {
        ::close(client);
        ::close(other);
        HubFixture::TearDown();
    }
    void send(int fd, const std::string& data) { gw::test::send_to(fd, gui_port, data); }
    // The size counts bytes, NULs included: "hello" goes out as the datagrams "5" and "hello".
    void request(int fd, const std::string& payload) {
        send(fd, std::to_string(payload.size()));
        send(fd, payload);
    }
    // What the command parser answers to a payload the loop does not handle.
    std::string parsed(const std::string& payload) {
        std::string reply = gui_command_parser(*hub, payload);
        return reply.substr(0, GUI_REPLY_MAX);
    }
    int gui_port = 0, client_port = 0, other_port = 0;
    int client = -1, other = -1;
};

TEST_F(GuiSocket, HostileFramingIsRefusedAndServingGoesOn) {
    struct Case {
        const char* what;
        std::vector<std::string> datagrams;
        std::string seen;  // the payload as the server takes it
    } cases[] = {
        {"plain command", {"5", "hello"}, "hello"},
        {"payload longer than its length", {"3", "hello world"}, "hel"},
        {"length longer than its payload", {"100", "hi"}, "hi"},
        {"negative length", {"-3", "abc"}, ""},
        {"not a number", {"abc", "payload"}, ""},
        {"oversized length datagram", {"12345678", "x"}, "x"},
        {"binary payload", {"4", std::string("\0\xff\x01\x02", 4)}, ""},
    };
    for (const auto& c : cases) {
        for (const auto& d : c.datagrams) send(client, d);
        ASSERT_EQ(serve_gui_socket(*hub), 0) << c.what;
        EXPECT_EQ(receive(client), parsed(c.seen)) << c.what;
        // A datagram left over from the case would be taken as this request's length and spoil its
        // reply.
        request(client, "next");
        serve_gui_socket(*hub);
        EXPECT_EQ(receive(client), parsed("next")) << "after " << c.what;
    }
    // A NUL ends the request line: nothing past it is taken as a path.
    request(client, std::string("send-sms\0/etc/passwd", 20));
    // The 20 bytes are 8 of command, the NUL and 11 of path; without the explicit count the string
    // would already end at the NUL.
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), "OK");
    EXPECT_EQ(rows(), 0);
}

TEST_F(GuiSocket, ALengthWithoutPayloadIsDroppedWithoutBlocking) {
    send(client, "5");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serve_gui_socket(*hub), 0);
    // The bound is far above the 50 ms payload wait, so a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(receive(client), "<none>");

    // Another sender's request between a length and its payload.
    send(client, "5");
    // The queue now holds "5" from the client, then "5" and "hello" from the other socket. The
    // client's length must not claim a datagram of another sender.
    request(other, "hello");
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(other), parsed("hello"));
    EXPECT_EQ(receive(client), "<none>");
}

TEST_F(GuiSocket, EmptyDatagramsAreTakenOffAndServingGoesOn) {
    // First in the queue: the socket stays readable until it is consumed.
    send(client, "");
    EXPECT_EQ(serve_gui_socket(*hub), 0);
    request(client, "next");
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), parsed("next"));

    // Between requests of one pass.
    request(client, "one");
    send(client, "");
    request(client, "two");
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), parsed("one"));
    EXPECT_EQ(receive(client), parsed("two"));
    EXPECT_EQ(receive(client), "<none>");
}

TEST_F(GuiSocket, RefusedRequestFilesAreNeverAnsweredOk) {
    const std::string outside = path("/var/config/precious-0-0-2");
    // The content is a complete request, so it is the path that gets it refused. The link and the
    // dotted path below both start in /tmp but lead to this file.
    std::ofstream(outside) << "user)|(0)|(2)|(hi)|(NUMBER:5:111^|^)|(NAME::)|(GROUP::";
    const std::string link = path("/tmp/link-0-0-2");
    std::filesystem::create_symlink(outside, link);
    const std::string folder = path("/tmp/folder-0-0-2");
    std::filesystem::create_directories(folder);
    const std::string dotted = path("/tmp/../var/config/precious-0-0-2");
    for (const int outstanding : {1, 0}) {
        for (const char* form : {"send-sms ", "send-sms api2 ", "send-sms api "}) {
            for (const std::string& p : {outside, link, folder, dotted}) {
                SCOPED_TRACE(std::string(form) + p + " outstanding " + std::to_string(outstanding));
                // Set anew for each request, because a dispatched job would raise it to 1 and
                // change the way the next one takes.
                hub->job_outstanding = outstanding;
                request(client, form + p);
                serve_gui_socket(*hub);
                EXPECT_EQ(receive(client), "");
            }
        }
    }
    // A dispatched request is answered with an empty reply too, so only the silent driver and the
    // empty table prove the refusal.
    EXPECT_EQ(receive(driver), "<none>");
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(GuiSocket, AtMostTwentyFiveRequestsAPass) {
    for (int i = 0; i < 30; ++i) request(client, "x");
    serve_gui_socket(*hub);
    int replies = 0;
    while (receive(client) != "<none>") ++replies;
    EXPECT_EQ(replies, GUI_REQUESTS_PER_PASS);
    // The requests beyond the limit stay queued in the socket: 30 sent less 25 served leaves 5 for
    // this pass.
    serve_gui_socket(*hub);
    replies = 0;
    while (receive(client) != "<none>") ++replies;
    EXPECT_EQ(replies, 5);
}

TEST_F(GuiSocket, SendRequestsAreStoredOrDispatched) {
    // The qualified call is needed because GuiSocket::request hides the fixture's function, which
    // writes a request file and returns its path.
    const std::string stored = this->HubFixture::request("s-0-0-2", "stored");
    request(client, "send-sms " + stored);
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), "OK");
    EXPECT_EQ(rows(), 1);

    hub->job_outstanding = 0;
    handle_driver_message(*hub, "P_JB");
    // Takes the stored job off the driver socket, so that the read further down gets the direct
    // one.
    EXPECT_NE(receive(driver), "<none>");
    hub->job_outstanding = 0;
    const std::string direct = this->HubFixture::request("d-0-0-2", "direct", "222^|^111^|^222^|^");
    request(client, "send-sms " + direct);
    serve_gui_socket(*hub);
    EXPECT_EQ(receive(client), "");
    const std::string line = receive(driver);
    JobFile job;
    ASSERT_TRUE(read_job_file(line.c_str(), job));
    EXPECT_EQ(job.sms_text, "direct");
    // The list 222, 111, 222 comes out sorted and without its duplicate.
    EXPECT_EQ(job.numbers, (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(hub->job_outstanding, 1);
    EXPECT_EQ(test::read_file(path("/var/run/job_stats_file")), "0\n0\n0\n0\n0\n2");
}

TEST_F(HubFixture, DriverReports) {
    hub->job_outstanding = 1;
    handle_driver_message(*hub, "");
    EXPECT_EQ(hub->job_outstanding, 0);
    // Nothing is checked after these three; they only have to be handled without a crash. The last
    // one ends after its second field.
    handle_driver_message(*hub, "SMSGapi 17 0");
    handle_driver_message(*hub, "SM");
    handle_driver_message(*hub, "SMSG0^|^short");

    const std::string long_text(600, 'x');
    const std::string buffer =
        build_action_buffer(*hub, "SMSG0^|^+4912345^|^15/12/31^|^23:59:58^|^" + long_text + "^|^2^|^");
    ASSERT_EQ(buffer.size(), ACTION_BUFFER_SIZE);
    EXPECT_EQ(buffer[0], '0');
    EXPECT_EQ(buffer[1], '2');
    EXPECT_STREQ(buffer.c_str() + 2, "+4912345");
    // The text starts at byte 52 and the last byte stays NUL, so of the 600 characters
    // ACTION_BUFFER_SIZE - 53 are kept.
    EXPECT_EQ(std::string(buffer.c_str() + 52), std::string(ACTION_BUFFER_SIZE - 53, 'x'));
}

}  // namespace
}  // namespace gw::msghub
