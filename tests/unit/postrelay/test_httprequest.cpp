// The HTTP client against a loopback server: URL splitting, the status
// line, the request as it goes on the wire, time-outs and big bodies.
#include <csignal>
#include <sys/time.h>

#include "httprequest.h"
#include "relay_fixture.h"
#include "tcprequest.h"

namespace gw::postrelay::test {
namespace {

TEST(RelaySplitUrl, Table) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        const char* path;
        int port;
    } cases[] = {
        {"http://example.org:8080/in/post.php", "http", "example.org", "/in/post.php", 8080},
        {"http://10.0.0.2:80/", "http", "10.0.0.2", "/", 80},
        {"http://host-a.example:81/", "http", "host-a.example", "/", 81},
        {"http://host", "http", "host", "", 80},
        {"example.org/x", "HTTP", "example.org", "/x", 80},
        {"https://h:443/a?b=c", "https", "h", "/a?b=c", 443},
        {"http://h:/p", "http", "h", "/p", 0},
        {"http://h:abc/p", "http", "h", "/p", 0},
        {"http://h:80abc/p", "http", "h", "/p", 0},
        {"http://h:70000/p", "http", "h", "/p", 0},
        {"http://h:-80/p", "http", "h", "/p", 0},
        {"http://h:65535/p", "http", "h", "/p", 65535},
    };
    for (const auto& c : cases) {
        const UrlParts p = split_url(c.url);
        EXPECT_EQ(p.scheme, c.scheme) << c.url;
        EXPECT_EQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.path, c.path) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
    }
}

TEST_F(RelayHttp, StatusLineTable) {
    struct Case {
        const char* header;
        int code;
        const char* logged;  // the failure entry, or nullptr for none
    } cases[] = {
        {"HTTP/1.1 200 OK\r", 200, nullptr},
        {"HTTP/1.0 403 Forbidden\r", 403, "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 403 Forbidden"},
        {"HTTP/1.1 500 Internal Server Error\r", 500,
         "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 500 Internal Server Error"},
        {"HTTP/1.1 404\r", 404, "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Invalid Response"},
        {"http/1.1 201 Created\n", 201, "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 201 Created"},
        {"garbage here\r", -1, "Got a non-HTTP response. The first line was: here"},
        // A non-HTTP line never counts as a status, whatever its second word.
        {"SMTP 200 hello\r", -1, "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Invalid Response"},
        {"\r", -1, "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Invalid Response"},
    };
    for (const auto& c : cases) {
        capture.sink.clear();
        EXPECT_EQ(parse_response_header(state, c.header), c.code) << c.header;
        if (c.logged) {
            EXPECT_TRUE(logged(c.logged)) << c.header << "\n" << all_logs();
            EXPECT_TRUE(logged("FAILED DUE TO:")) << c.header;
        } else {
            for (const auto& e : capture.sink.entries) EXPECT_EQ(e.priority, LOG_DEBUG) << e.text;
        }
    }
}

TEST_F(RelayHttp, PostGoesOutAsStated) {
    write_file("/var/config/version", "Version : 2.1.0\n");
    LoopbackServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    point_at(server);
    state.target.page = "in/post";
    std::string body = "XMLDATA=%3Cx%3E";
    std::string header;
    ASSERT_EQ(SendRequest(state, true, build_url(state), body, &header, nullptr), 1);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r");
    const std::string port = std::to_string(server.port());
    const std::string expected =
        "POST /in/post HTTP/1.1\r\n"
        "HOST: 127.0.0.1:" + port + "\r\n"
        "User-Agent: Kestrune/2.1.0\r\n"
        "Accept: text/xml, application/xml, application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png, */*\r\n"
        "Accept-Language: en-us; en;q=0.50\r\n"
        "Accept-Encoding: gzip, deflate\r\n"
        "Accept-Charset: ISO-8859-1, utf-8;q=0.7, *;q=0.7\r\n"
        "Keep-Alive: 300\r\n"
        "Connection: keep-alive\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 17\r\n"
        "\r\n"
        "XMLDATA=%3Cx%3E\r\n";
    EXPECT_EQ(server.requests().at(0), expected);
    EXPECT_EQ(body, expected);  // the caller gets the request as sent
    EXPECT_TRUE(logged("recvlivelog: Non-Polling delivery response from server: HTTP/1.1 200 OK"));
}

TEST_F(RelayHttp, EmptyPageAndGet) {
    LoopbackServer server({{"HTTP/1.1 200 OK\r\n"}});
    point_at(server);
    std::string body;
    ASSERT_EQ(SendRequest(state, false, build_url(state), body, nullptr, nullptr), 1);
    const std::string req = server.requests().at(0);
    EXPECT_TRUE(req.starts_with("GET / HTTP/1.1\r\n")) << req;
    EXPECT_EQ(req.find("Content-Length"), std::string::npos);
    EXPECT_TRUE(req.ends_with("Connection: keep-alive\r\n\r\n")) << req;
}

// Three times a full batch, to a server that takes it slowly: the kernel
// takes the request in parts, and every byte arrives.
TEST_F(RelayHttp, BigBodyToSlowReaderArrivesWhole) {
    LoopbackServer server({{"HTTP/1.1 200 OK\r\n", true, 1}});
    point_at(server);
    std::string body(168000, 'x');
    body.replace(0, 8, "XMLDATA=");
    const std::string original = body;
    ASSERT_EQ(SendRequest(state, true, build_url(state), body, nullptr, nullptr), 1);
    const std::string req = server.requests().at(0);
    EXPECT_NE(req.find("Content-Length: 168002\r\n"), std::string::npos);
    EXPECT_TRUE(req.ends_with("\r\n\r\n" + original + "\r\n"));
}

TEST_F(RelayHttp, ServerClosingAtOnceCostsFourReads) {
    LoopbackServer server({{"", false}});
    point_at(server);
    std::string body = "XMLDATA=a";
    EXPECT_EQ(SendRequest(state, true, build_url(state), body, nullptr, nullptr), 0);
    int no_data = 0;
    for (const auto& e : capture.sink.entries)
        if (e.text == "recvlivelog: NON-POLLING RECEIVE API: No data read.") ++no_data;
    EXPECT_EQ(no_data, 4);
    EXPECT_TRUE(logged("NON-POLLING RECEIVE API DELIVERY FAILED: HTTP send failed max number of tries."));
}

TEST_F(RelayHttp, ConnectionFailuresAreLogged) {
    struct Case {
        const char* host;
        const char* port;
        const char* logged;
    } cases[] = {
        {"no-such-host.invalid", "80", "NON-POLLING RECEIVE API DELIVERY FAILED: Unknown HOST, Unable to resolve hostname."},
        {"127.0.0.1", "1", "NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Connect to Server."},
    };
    for (const auto& c : cases) {
        capture.sink.clear();
        state.target.hostname = c.host;
        state.target.port = c.port;
        std::string body = "XMLDATA=a";
        EXPECT_EQ(SendRequest(state, true, build_url(state), body, nullptr, nullptr), 0) << c.host;
        EXPECT_TRUE(logged(c.logged)) << all_logs();
        capture.sink.clear();
        body = "x";
        EXPECT_EQ(TCPRequest(state, body, nullptr, 0), 0);
        EXPECT_TRUE(logged(c.logged)) << all_logs();
    }
}

void no_op(int) {}

// A timer signal every 50 ms does not cut a one-second wait short.
TEST(RelayRecvTimeout, SignalsDoNotShortenTheWait) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    struct sigaction sa {}, old{};
    sa.sa_handler = no_op;
    ::sigaction(SIGALRM, &sa, &old);
    itimerval tick{{0, 50000}, {0, 50000}};
    ::setitimer(ITIMER_REAL, &tick, nullptr);
    const auto start = std::chrono::steady_clock::now();
    char c;
    EXPECT_EQ(recvtimeout(pair[0], &c, 1, 1), -2);
    const auto spent = std::chrono::steady_clock::now() - start;
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(spent, std::chrono::milliseconds(950));
    ASSERT_EQ(::send(pair[1], "A", 1, 0), 1);
    EXPECT_EQ(recvtimeout(pair[0], &c, 1, 1), 1);
    EXPECT_EQ(c, 'A');
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace gw::postrelay::test
