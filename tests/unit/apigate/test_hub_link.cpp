/*
 * Runs the hub link against a scripted UDP peer on the loopback interface and checks what a caller
 * gets back: the reply text, an empty string for an empty reply, or nothing. Each fake hub is
 * scripted before the link sends to its port, and what it recorded is read after the requests.
 * Late, repeated and absent replies are covered, as each could otherwise pass for the answer to
 * another request.
 */
#include "hub_link.h"

#include <gtest/gtest.h>

#include "fake_hub.h"
#include "loopback_udp.h"

namespace gw::apigate {
namespace {

using test::FakeHub;
using test::HubAnswer;

constexpr int SHORT_TIMEOUT_MS = 300;

TEST(HubLink, SendsLengthThenPayloadAndReturnsTheReply) {
    FakeHub hub;
    hub.script([](const std::string& p) { return test::answer(p == "ping" ? "pong" : ""); });
    HubLink link(hub.port());
    EXPECT_EQ(link.request("ping"), "pong");
    EXPECT_EQ(link.request("send-sms api /var/tmp/x-1-0-2"), "");  // an empty reply is an answer
    EXPECT_EQ(hub.payloads(), (std::vector<std::string>{"ping", "send-sms api /var/tmp/x-1-0-2"}));
    EXPECT_EQ(hub.framing_errors(), 0);
}

TEST(HubLink, NoReplyIsNothingAndALateReplyNeverAnswersTheNextRequest) {
    FakeHub hub;
    int n = 0;
    hub.script([&n](const std::string&) {
        // The first request's reply comes only once the second one is out.
        if (++n == 1) return test::answer(std::nullopt);
        // On the second request the hub also sends "first", the reply the timed-out request was
        // waiting for. The link has to pass over it and return "second".
        HubAnswer a = test::answer("second");
        a.late_to_previous = "first";
        return a;
    });
    HubLink link(hub.port(), SHORT_TIMEOUT_MS);
    EXPECT_EQ(link.request("one"), std::nullopt);
    EXPECT_EQ(link.request("two"), "second");
}

TEST(HubLink, ADuplicateReplyLeftWaitingIsNotTheNextAnswer) {
    FakeHub hub;
    int n = 0;
    hub.script([&n](const std::string&) {
        HubAnswer a = test::answer("reply " + std::to_string(++n));
        if (n == 1) a.extra_replies = {"stale"};
        return a;
    });
    HubLink link(hub.port());
    EXPECT_EQ(link.request("one"), "reply 1");
    // Let the duplicate arrive before the next request goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(link.request("two"), "reply 2");
}

TEST(HubLink, NobodyListeningAndOverlongPayloadsAreNothing) {
    int port = 0;
    ::close(test::bound_udp(port));  // a free port nobody listens on
    // Refused at once, not waited out.
    HubLink link(port, 20000);
    // The bound of 10 s lies well under the 20 s time-out, so a link that waited it out would fail
    // here.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(link.request("ping"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    FakeHub hub;
    hub.script([](const std::string&) { return test::answer("x"); });
    HubLink to_hub(hub.port());
    EXPECT_EQ(to_hub.request(std::string(HUB_PAYLOAD_MAX + 1, 'a')), std::nullopt);
    // One byte over the limit is refused before sending: the hub saw no payload.
    EXPECT_TRUE(hub.payloads().empty());
}

}  // namespace
}  // namespace gw::apigate
