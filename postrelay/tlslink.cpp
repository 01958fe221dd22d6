#include "tlslink.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace gw::postrelay {

namespace {

using steady = std::chrono::steady_clock;

// 1 ready, 0 deadline passed, -1 error; a signal costs only its own time.
int wait_until(int sock, short events, steady::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        pollfd pfd{sock, events, 0};
        const int n = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

steady::time_point after(int seconds) { return steady::now() + std::chrono::seconds(seconds); }

int bio_send(void* ctx, const unsigned char* buf, std::size_t len) {
    const int fd = *static_cast<int*>(ctx);
    const ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void* ctx, unsigned char* buf, std::size_t len) {
    const int fd = *static_cast<int*>(ctx);
    const ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

}  // namespace

std::string tls_failure_text(int error, unsigned verify_flags) {
    if (error == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        if (verify_flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED)
            return "certificate verification failed: not issued by a trusted CA.";
        if (verify_flags & MBEDTLS_X509_BADCERT_EXPIRED)
            return "certificate verification failed: the certificate has expired.";
        if (verify_flags & MBEDTLS_X509_BADCERT_FUTURE)
            return "certificate verification failed: the certificate is not valid yet.";
        if (verify_flags & MBEDTLS_X509_BADCERT_CN_MISMATCH)
            return "host name check failed: the certificate is not for this host name.";
        char text[64];
        std::snprintf(text, sizeof text, "certificate verification failed (flags 0x%X).", verify_flags);
        return text;
    }
    switch (error) {
        case MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION:
            return "version refused: the server offers no TLS 1.2 or later.";
        case MBEDTLS_ERR_SSL_INVALID_RECORD:
        case MBEDTLS_ERR_SSL_BAD_INPUT_DATA:
        case MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE:
        case MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO:
            return "handshake failed: the server does not speak TLS on this port.";
        case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
            return "handshake failed: the server refused the connection with an alert.";
        case MBEDTLS_ERR_SSL_CONN_EOF:
        case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
        case MBEDTLS_ERR_NET_CONN_RESET:
            return "handshake failed: the server closed the connection.";
        case MBEDTLS_ERR_SSL_TIMEOUT: return "handshake failed: no response from server, Timed out.";
        default: break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "handshake failed (error -0x%04X).", static_cast<unsigned>(-error));
    return text;
}

struct TlsLink::Impl {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt ca;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    int fd = -1;
    bool open = false;

    Impl() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&ca);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
    }
    ~Impl() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&ca);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

TlsLink::TlsLink() : impl_(std::make_unique<Impl>()) {}
TlsLink::~TlsLink() = default;

bool TlsLink::prepare(const TlsOptions& options) {
    Impl& t = *impl_;
    static const unsigned char personal[] = "postrelay";
    if (mbedtls_ctr_drbg_seed(&t.drbg, mbedtls_entropy_func, &t.entropy, personal, sizeof personal - 1) != 0) {
        why_ = "setup failed: no random numbers.";
        return false;
    }
    if (mbedtls_ssl_config_defaults(&t.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        why_ = "setup failed.";
        return false;
    }
    mbedtls_ssl_conf_min_version(&t.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_rng(&t.conf, mbedtls_ctr_drbg_random, &t.drbg);
    if (options.verify) {
        // A bundle with a few unreadable entries still trusts the rest.
        const int rc = mbedtls_x509_crt_parse_file(&t.ca, options.ca_file.c_str());
        if (rc < 0 || t.ca.version == 0) {
            why_ = "setup failed: cannot read the CA bundle " + options.ca_file + ".";
            return false;
        }
        mbedtls_ssl_conf_ca_chain(&t.conf, &t.ca, nullptr);
        mbedtls_ssl_conf_authmode(&t.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    } else {
        mbedtls_ssl_conf_authmode(&t.conf, MBEDTLS_SSL_VERIFY_NONE);
    }
    if (mbedtls_ssl_setup(&t.ssl, &t.conf) != 0) {
        why_ = "setup failed.";
        return false;
    }
    return true;
}

bool TlsLink::handshake(int sock, const std::string& host, int seconds) {
    Impl& t = *impl_;
    t.fd = sock;
    // The handshake goes out as several small writes in a row; waiting for
    // acknowledgements between them costs two delayed-ACK periods.
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Both the name sent as SNI and the one the certificate must carry.
    if (mbedtls_ssl_set_hostname(&t.ssl, host.c_str()) != 0) {
        why_ = "setup failed: bad host name.";
        return false;
    }
    mbedtls_ssl_set_bio(&t.ssl, &t.fd, bio_send, bio_recv, nullptr);
    const auto deadline = after(seconds);
    while (true) {
        const int rc = mbedtls_ssl_handshake(&t.ssl);
        if (rc == 0) break;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            const int w = wait_until(sock, rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, deadline);
            if (w == 1) continue;
            why_ = tls_failure_text(w == 0 ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_RECV_FAILED, 0);
            return false;
        }
        why_ = tls_failure_text(rc, mbedtls_ssl_get_verify_result(&t.ssl));
        return false;
    }
    t.open = true;
    return true;
}

bool TlsLink::send_all(const std::string& data, int seconds) {
    Impl& t = *impl_;
    std::size_t sent = 0;
    while (sent < data.size()) {
        const int n = mbedtls_ssl_write(&t.ssl, reinterpret_cast<const unsigned char*>(data.data()) + sent,
                                        data.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n == MBEDTLS_ERR_SSL_WANT_WRITE || n == MBEDTLS_ERR_SSL_WANT_READ) {
            if (wait_until(t.fd, n == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN, after(seconds)) == 1) continue;
        }
        t.open = false;
        return false;
    }
    return true;
}

int TlsLink::recv(char* buffer, std::size_t size, int seconds) {
    Impl& t = *impl_;
    const auto deadline = after(seconds);
    while (true) {
        const int n = mbedtls_ssl_read(&t.ssl, reinterpret_cast<unsigned char*>(buffer), size);
        if (n > 0) return n;
        if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) {
            const int w = wait_until(t.fd, n == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, deadline);
            if (w == 1) continue;
            return w == 0 ? -2 : -1;
        }
        t.open = false;
        return -1;
    }
}

void TlsLink::close() {
    if (impl_->open) mbedtls_ssl_close_notify(&impl_->ssl);
    impl_->open = false;
}

}  // namespace gw::postrelay
