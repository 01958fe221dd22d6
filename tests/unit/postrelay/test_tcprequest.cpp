// The TCP client against a loopback server: the request as it goes on the
// wire, the answer it hands back, and ports that are not ones refused.
#include "relay_fixture.h"
#include "tcprequest.h"

namespace gw::postrelay::test {
namespace {

TEST_F(RelayHttp, TcpWireFormatAndAnswer) {
    write_file("/var/config/version", "Version : 2.1.0\n");
    LoopbackServer server({{"Connected"}, {"OK fine"}});
    point_at(server, 0);
    const std::string forty(40, 'b');
    std::string body = forty;
    std::string answer;
    ASSERT_EQ(TCPRequest(state, body, &answer, 0), 1);
    EXPECT_EQ(answer, "Connected");
    const std::string expected = "From: Kestrune/2.1.0\r\nAuthentication: OFF\r\nData-Length: 42\r\n\r\n" + forty + "\r\n";
    EXPECT_EQ(body, expected);
    EXPECT_TRUE(logged("livelog: TCP Server to Kestrune\n Connected"));
    state.target.authentication = 1;
    body = "u\r\np\r\nx";
    ASSERT_EQ(TCPRequest(state, body, &answer, 0), 1);
    EXPECT_EQ(answer, "OK fine");
    const auto requests = server.requests();
    EXPECT_EQ(requests.at(0), expected);
    EXPECT_EQ(requests.at(1), "From: Kestrune/2.1.0\r\nAuthentication: ON\r\nData-Length: 9\r\n\r\nu\r\np\r\nx\r\n");
}

// A port that is not one is refused, never wrapped into 16 bits or cut
// at the first non-digit onto a server that happens to listen there.
TEST_F(RelayHttp, PortThatIsNotOneReachesNoServer) {
    LoopbackServer server({{"Connected"}, {"Connected"}});
    point_at(server, 0);
    const std::string listening = state.target.port;
    for (const std::string& port : {std::to_string(std::stoi(listening) + 65536), listening + "abc"}) {
        capture.sink.clear();
        state.target.port = port;
        std::string body = "x";
        EXPECT_EQ(TCPRequest(state, body, nullptr, 0), 0) << port;
        EXPECT_TRUE(logged("NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Connect to Server.")) << all_logs();
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace gw::postrelay::test
