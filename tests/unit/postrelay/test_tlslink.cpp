// The TLS settings and the TLS layer under both clients, against an
// in-process mbedTLS server with certificates the build made with openssl
// (and a scripted peer for servers older than the library can play): the
// same bytes as plain inside the session, and each failure named.
#include <csignal>
#include <fcntl.h>
#include <thread>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include "httprequest.h"
#include "relay_fixture.h"
#include "settings.h"
#include "tcprequest.h"
#include "tlslink.h"

namespace gw::postrelay::test {
namespace {

std::string cert_file(const char* name) { return std::string(POSTRELAY_TEST_CERTS) + "/" + name; }

// One TLS connection: handshake, read one request, answer, close.
class TlsServer {
public:
    TlsServer(const char* name, std::string answer, mbedtls_ssl_protocol_version min = MBEDTLS_SSL_VERSION_TLS1_2,
              mbedtls_ssl_protocol_version max = MBEDTLS_SSL_VERSION_TLS1_3)
        : answer_(std::move(answer)) {
        // A client that gives up mid-handshake must not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(psa_crypto_init(), PSA_SUCCESS);
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_x509_crt_init(&cert_);
        mbedtls_pk_init(&key_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
        EXPECT_EQ(mbedtls_x509_crt_parse_file(&cert_, cert_file((std::string(name) + ".pem").c_str()).c_str()), 0);
        EXPECT_EQ(mbedtls_pk_parse_keyfile(&key_, cert_file((std::string(name) + ".key").c_str()).c_str(), nullptr,
                                           mbedtls_ctr_drbg_random, &drbg_),
                  0);
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_);
        mbedtls_ssl_conf_min_tls_version(&conf_, min);
        mbedtls_ssl_conf_max_tls_version(&conf_, max);
        mbedtls_ssl_conf_sni(&conf_, on_sni, this);
        fd_ = listen_on_loopback(4, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~TlsServer() {
        done();
        ::close(fd_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_pk_free(&key_);
        mbedtls_x509_crt_free(&cert_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    int port() const { return port_; }
    // What arrived inside the session (empty when the handshake failed).
    std::string done() {
        if (thread_.joinable()) thread_.join();
        return got_;
    }
    // The server name the client sent, "(none)" without SNI; after done().
    const std::string& sni() const { return sni_; }
    // The session's version, after done().
    int version() const { return version_; }

private:
    static int on_sni(void* self, mbedtls_ssl_context*, const unsigned char* name, std::size_t len) {
        static_cast<TlsServer*>(self)->sni_.assign(reinterpret_cast<const char*>(name), len);
        return 0;
    }
    void run() {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 20000) <= 0) return;
        mbedtls_net_context conn;
        mbedtls_net_init(&conn);
        conn.fd = ::accept(fd_, nullptr, nullptr);
        timeval tv{10, 0};
        ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        mbedtls_ssl_context ssl;
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_setup(&ssl, &conf_);
        mbedtls_ssl_set_bio(&ssl, &conn, mbedtls_net_send, mbedtls_net_recv, nullptr);
        if (mbedtls_ssl_handshake(&ssl) == 0) {
            version_ = mbedtls_ssl_get_version_number(&ssl);
            unsigned char buf[4096];
            while (got_.find("\r\n\r\n") == std::string::npos || !complete()) {
                const int n = mbedtls_ssl_read(&ssl, buf, sizeof buf);
                if (n <= 0) break;
                got_.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
            }
            mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(answer_.data()), answer_.size());
            mbedtls_ssl_close_notify(&ssl);
        }
        mbedtls_ssl_free(&ssl);
        mbedtls_net_free(&conn);
    }
    bool complete() const {
        const auto end = got_.find("\r\n\r\n");
        for (const char* key : {"Content-Length: ", "Data-Length: "}) {
            const auto at = got_.find(key);
            if (at != std::string::npos && at < end)
                return got_.size() >= end + 4 + std::stoul(got_.substr(at + std::strlen(key)));
        }
        return true;
    }

    std::string answer_;
    std::string got_;
    std::string sni_ = "(none)";
    int version_ = 0;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    mbedtls_ssl_config conf_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A server older than the library can play: reads the client's first
// record (its hello), answers with fixed bytes and waits for the client to
// hang up.
class ScriptedTlsPeer {
public:
    explicit ScriptedTlsPeer(std::string answer) : answer_(std::move(answer)) {
        std::signal(SIGPIPE, SIG_IGN);
        fd_ = listen_on_loopback(4, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedTlsPeer() {
        done();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Every byte the client sent.
    std::string done() {
        if (thread_.joinable()) thread_.join();
        return got_;
    }

private:
    void run() {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 20000) <= 0) return;
        const int conn = ::accept(fd_, nullptr, nullptr);
        timeval tv{10, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        bool answered = false;
        ssize_t n;
        while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) {
            got_.append(buf, static_cast<std::size_t>(n));
            const bool hello_in = got_.size() >= 5 && got_.size() >= 5 + (std::size_t(std::uint8_t(got_[3])) << 8 |
                                                                          std::uint8_t(got_[4]));
            if (hello_in && !answered) {
                (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                answered = true;
            }
        }
        ::close(conn);
    }

    std::string answer_;
    std::string got_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A plaintext alert record: fatal, with the given description.
std::string fatal_alert(unsigned char description) { return std::string("\x15\x03\x03\x00\x02\x02", 6) + char(description); }

// A TLS 1.1 ServerHello (no session id, TLS_RSA_WITH_AES_128_CBC_SHA, no
// compression): what a server without TLS 1.2 answers a client that offers
// it without the TLS 1.3 extension.
std::string tls11_server_hello() {
    std::string body = std::string("\x03\x02", 2) + std::string(32, '\x5a') + std::string("\x00\x00\x2f\x00", 4);
    std::string handshake = std::string("\x02\x00\x00", 3) + char(body.size()) + body;
    return std::string("\x16\x03\x02\x00", 4) + char(handshake.size()) + handshake;
}

// A non-blocking socket connected to 127.0.0.1:port, as the clients hand
// it to the TLS layer.
int connect_nonblocking(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    return sock;
}

class RelayTls : public RelayFixture {
protected:
    void use_tls(int port, int protocol = 1) {
        state.target.hostname = "127.0.0.1";
        state.target.port = std::to_string(port);
        state.protocol = protocol;
        state.target.tls = true;
        state.target.tls_ca_file = cert_file("ca.pem");
    }
};

TEST_F(RelayTls, TargetSettings) {
    struct Case {
        const char* file;
        bool tls;
        const char* port;
        bool verify;
        std::string ca;
        const char* url_start;
    } cases[] = {
        {"hostname=h\n", false, "80", true, root + settings::DEFAULT_TLS_CA_FILE, "http://h:80/"},
        {"hostname=h\ntls=enable\n", true, "443", true, root + settings::DEFAULT_TLS_CA_FILE, "https://h:443/"},
        {"hostname=h\ntls=enable\nport=8443\ntls-ca-file=/var/config/ca.pem\ntls-verify=disable\n", true, "8443",
         false, "/var/config/ca.pem", "https://h:8443/"},
        {"hostname=h\ntls=yes\ntls-verify=enable\n", false, "80", true, root + settings::DEFAULT_TLS_CA_FILE,
         "http://h:80/"},
    };
    for (const auto& c : cases) {
        write_file("/var/config/http_server_conf_1", c.file);
        state.target = Target{};
        load_target(state);
        EXPECT_EQ(state.target.tls, c.tls) << c.file;
        EXPECT_EQ(state.target.port, c.port) << c.file;
        EXPECT_EQ(state.target.tls_verify, c.verify) << c.file;
        EXPECT_EQ(state.target.tls_ca_file, c.ca) << c.file;
        EXPECT_TRUE(build_url(state).starts_with(c.url_start)) << build_url(state);
    }
}

TEST_F(RelayTls, SameRequestBytesAsPlainInsideTheSession) {
    write_file("/var/config/version", "Version : 2.1.0\n");
    const std::string body_in = "username=u&password=Secret99&XMLDATA=%3Cx%3E";
    // Plain first, for the bytes to compare with.
    LoopbackServer plain({{"HTTP/1.1 200 OK\r\n"}});
    point_at(plain);
    std::string body = body_in;
    ASSERT_EQ(SendRequest(state, true, build_url(state), body, nullptr, nullptr), 1);
    const std::string plain_request = plain.requests().at(0);

    TlsServer server("good", "HTTP/1.1 200 OK\r\n\r\n");
    use_tls(server.port());
    // Same port text in the Host line as the plain request had.
    std::string expected = plain_request;
    const std::string from = "127.0.0.1:" + std::to_string(plain.port());
    expected.replace(expected.find(from), from.size(), "127.0.0.1:" + std::to_string(server.port()));
    body = body_in;
    std::string header;
    ASSERT_EQ(SendRequest(state, true, build_url(state), body, &header, nullptr), 1) << all_logs();
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r");
    EXPECT_EQ(server.done(), expected);
    EXPECT_FALSE(logged("WARNING"));
    EXPECT_EQ(all_logs().find("Secret99"), std::string::npos);
}

TEST_F(RelayTls, TcpInsideTheSession) {
    write_file("/var/config/version", "Version : 2.1.0\n");
    TlsServer server("good", "OK");
    use_tls(server.port(), 0);
    state.target.authentication = 1;
    std::string body = "u\r\nSecret99\r\nx";
    std::string answer;
    ASSERT_EQ(TCPRequest(state, body, &answer, 0), 1) << all_logs();
    EXPECT_EQ(answer, "OK");
    EXPECT_EQ(server.done(), "From: Kestrune/2.1.0\r\nAuthentication: ON\r\nData-Length: 16\r\n\r\nu\r\nSecret99\r\nx\r\n");
}

TEST_F(RelayTls, EachFailureIsNamedAndNothingIsSent) {
    const char* host_name = "TLS host name check failed: the certificate is not for this host name.";
    const char* version = "TLS version refused: the server offers no TLS 1.2 or later.";
    struct Case {
        const char* name;
        const char* cert;     // the server's certificate, or nullptr: the scripted answer
        std::string scripted;
        std::string ca;
        const char* log;
    } cases[] = {
        // The host is 127.0.0.1: only an iPAddress entry can name it.
        {"wrong name", "wrongname", "", cert_file("ca.pem"), host_name},
        {"the address as a DNS name", "addressasdns", "", cert_file("ca.pem"), host_name},
        // The server's own certificate is no CA: nothing vouches for it.
        {"untrusted", "good", "", cert_file("wrongname.pem"), "TLS certificate verification failed: not issued by a trusted CA."},
        // A hello that offers TLS 1.3 gets this alert from a server with
        // nothing newer than 1.1; one without TLS 1.3's extension would
        // get the server's own hello for TLS 1.1.
        {"TLS 1.1 at most, alert", nullptr, fatal_alert(MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION), cert_file("ca.pem"), version},
        {"TLS 1.1 at most, hello", nullptr, tls11_server_hello(), cert_file("ca.pem"), version},
        {"other alert", nullptr, fatal_alert(MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE), cert_file("ca.pem"),
         "TLS handshake failed: the server refused the connection with an alert."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.sink.entries.clear();
        std::unique_ptr<TlsServer> server;
        std::unique_ptr<ScriptedTlsPeer> peer;
        if (c.cert)
            server = std::make_unique<TlsServer>(c.cert, "HTTP/1.1 200 OK\r\n\r\n");
        else
            peer = std::make_unique<ScriptedTlsPeer>(c.scripted);
        use_tls(server ? server->port() : peer->port());
        state.target.tls_ca_file = c.ca;
        std::string body = "username=u&password=Secret99&XMLDATA=x";
        std::string header;
        EXPECT_EQ(SendRequest(state, true, build_url(state), body, &header, nullptr), 0);
        EXPECT_TRUE(logged(std::string("NON-POLLING RECEIVE API DELIVERY FAILED: ") + c.log)) << all_logs();
        if (server) {
            EXPECT_EQ(server->done(), "");
        } else {
            EXPECT_EQ(peer->done().find("XMLDATA"), std::string::npos);
        }
        EXPECT_EQ(all_logs().find("Secret99"), std::string::npos);
    }
}

// Straight through the TLS layer, so a host name needs no name service:
// either version, SNI for a name and none for an address.
TEST_F(RelayTls, VersionsAndServerName) {
    struct Case {
        const char* host;
        mbedtls_ssl_protocol_version version;
        const char* sni;
    } cases[] = {
        {"localhost", MBEDTLS_SSL_VERSION_TLS1_2, "localhost"},
        {"localhost", MBEDTLS_SSL_VERSION_TLS1_3, "localhost"},
        {"127.0.0.1", MBEDTLS_SSL_VERSION_TLS1_2, "(none)"},
        {"127.0.0.1", MBEDTLS_SSL_VERSION_TLS1_3, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.version == MBEDTLS_SSL_VERSION_TLS1_3 ? " TLS 1.3" : " TLS 1.2"));
        TlsServer server("good", "HTTP/1.1 200 OK\r\n\r\n", c.version, c.version);
        const int sock = connect_nonblocking(server.port());
        TlsLink link;
        ASSERT_TRUE(link.prepare({cert_file("ca.pem"), true})) << link.why();
        ASSERT_TRUE(link.handshake(sock, c.host, 10)) << link.why();
        ASSERT_TRUE(link.send_all("GET / HTTP/1.0\r\n\r\n", 10));
        char answer[64];
        EXPECT_EQ(link.recv(answer, sizeof answer, 10), 19);
        link.close();
        ::close(sock);
        EXPECT_EQ(server.done(), "GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(server.sni(), c.sni);
        EXPECT_EQ(server.version(), c.version);
    }
}

// A server that takes the hello and never answers: the wait is the one
// given (the clients give 30 s).
TEST_F(RelayTls, SilentServerTimesOut) {
    ScriptedTlsPeer peer("");
    const int sock = connect_nonblocking(peer.port());
    TlsLink link;
    ASSERT_TRUE(link.prepare({cert_file("ca.pem"), true}));
    EXPECT_FALSE(link.handshake(sock, "localhost", 1));
    EXPECT_EQ(link.why(), "handshake failed: no response from server, Timed out.");
    ::close(sock);
}

TEST_F(RelayTls, PlainServerAndMissingBundle) {
    LoopbackServer plain({{"HTTP/1.1 400 Bad Request\r\n\r\n", false}});
    use_tls(plain.port());
    std::string body = "XMLDATA=x";
    EXPECT_EQ(SendRequest(state, true, build_url(state), body, nullptr, nullptr), 0);
    EXPECT_TRUE(logged("NON-POLLING RECEIVE API DELIVERY FAILED: TLS handshake failed: the server does not speak "
                       "TLS on this port."))
        << all_logs();

    // No bundle: the failure is logged before any connection is made.
    LoopbackServer unused({{"HTTP/1.1 200 OK\r\n", false}});
    use_tls(unused.port());
    state.target.tls_ca_file = root + "/etc/none.pem";
    EXPECT_EQ(SendRequest(state, true, build_url(state), body, nullptr, nullptr), 0);
    EXPECT_TRUE(logged("NON-POLLING RECEIVE API DELIVERY FAILED: TLS setup failed: cannot read the CA bundle"));
    EXPECT_TRUE(unused.requests().empty());

    // Checks off: the untrusted server is taken, with a warning each time.
    for (int i = 0; i < 2; ++i) {
        TlsServer server("good", "HTTP/1.1 200 OK\r\n\r\n");
        use_tls(server.port());
        state.target.tls_verify = false;
        body = "XMLDATA=x";
        EXPECT_EQ(SendRequest(state, true, build_url(state), body, nullptr, nullptr), 1);
    }
    int warnings = 0;
    for (const auto& e : capture.sink.entries)
        if (e.text.find("recvlivelog: NON-POLLING RECEIVE API WARNING: TLS certificate verification is off") !=
            std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 2);
}

}  // namespace
}  // namespace gw::postrelay::test
