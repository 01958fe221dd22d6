// The TLS settings and the TLS layer under both clients, against an
// in-process mbedTLS server with certificates the build made with openssl:
// the same bytes as plain inside the session, and each failure named.
#include <csignal>
#include <thread>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "httprequest.h"
#include "relay_fixture.h"
#include "settings.h"
#include "tcprequest.h"

namespace gw::postrelay::test {
namespace {

std::string cert_file(const char* name) { return std::string(POSTRELAY_TEST_CERTS) + "/" + name; }

// One TLS connection: handshake, read one request, answer, close.
class TlsServer {
public:
    TlsServer(const char* name, std::string answer, int max_minor = MBEDTLS_SSL_MINOR_VERSION_3)
        : answer_(std::move(answer)) {
        // A client that gives up mid-handshake must not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_x509_crt_init(&cert_);
        mbedtls_pk_init(&key_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
        EXPECT_EQ(mbedtls_x509_crt_parse_file(&cert_, cert_file((std::string(name) + ".pem").c_str()).c_str()), 0);
        EXPECT_EQ(mbedtls_pk_parse_keyfile(&key_, cert_file((std::string(name) + ".key").c_str()).c_str(), nullptr),
                  0);
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_);
        mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
        mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, max_minor);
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

private:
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
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    mbedtls_ssl_config conf_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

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
    struct Case {
        const char* name;
        const char* cert;
        int max_minor;
        bool verify;
        std::string ca;
        const char* log;
    } cases[] = {
        {"wrong name", "wrongname", MBEDTLS_SSL_MINOR_VERSION_3, true, cert_file("ca.pem"),
         "TLS host name check failed: the certificate is not for this host name."},
        // The server's own certificate is no CA: nothing vouches for it.
        {"untrusted", "good", MBEDTLS_SSL_MINOR_VERSION_3, true, cert_file("wrongname.pem"),
         "TLS certificate verification failed: not issued by a trusted CA."},
        {"TLS 1.1 at most", "good", MBEDTLS_SSL_MINOR_VERSION_2, true, cert_file("ca.pem"), "TLS version refused: the server offers no TLS 1.2 or later."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.sink.entries.clear();
        TlsServer server(c.cert, "HTTP/1.1 200 OK\r\n\r\n", c.max_minor);
        use_tls(server.port());
        state.target.tls_ca_file = c.ca;
        std::string body = "username=u&password=Secret99&XMLDATA=x";
        std::string header;
        EXPECT_EQ(SendRequest(state, true, build_url(state), body, &header, nullptr), 0);
        EXPECT_TRUE(logged(std::string("NON-POLLING RECEIVE API DELIVERY FAILED: ") + c.log)) << all_logs();
        EXPECT_EQ(server.done(), "");
        EXPECT_EQ(all_logs().find("Secret99"), std::string::npos);
    }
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
