#include "tlslink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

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

// Reads the server's records as they arrive, up to its first encrypted
// one, for the description of a fatal alert: the library reports every
// alert alike, but "no version in common" deserves its own log text.
class AlertWatch {
public:
    void feed(const unsigned char* p, std::size_t n) {
        for (; n > 0 && !done_; ++p, --n) {
            if (left_ == 0) {
                head_[have_++] = *p;
                if (have_ < sizeof head_) continue;
                have_ = 0;
                const unsigned type = head_[0];
                left_ = static_cast<std::size_t>(head_[3]) << 8 | head_[4];
                at_ = 0;
                // From ChangeCipherSpec or application data on the records are
                // encrypted; anything but alert or handshake is no TLS at all.
                if (type != MBEDTLS_SSL_MSG_ALERT && type != MBEDTLS_SSL_MSG_HANDSHAKE) done_ = true;
                // A plaintext alert is two bytes long; an encrypted one is longer.
                alert_ = type == MBEDTLS_SSL_MSG_ALERT && left_ == 2;
                continue;
            }
            if (alert_) {
                if (at_ == 0) level_ = *p;
                if (at_ == 1 && level_ == MBEDTLS_SSL_ALERT_LEVEL_FATAL) fatal_ = *p;
                ++at_;
            }
            --left_;
        }
    }
    // The description of the last plaintext fatal alert, -1 for none.
    int fatal() const { return fatal_; }

private:
    unsigned char head_[5] = {};
    std::size_t have_ = 0;
    std::size_t left_ = 0;
    std::size_t at_ = 0;
    bool alert_ = false;
    bool done_ = false;
    int level_ = 0;
    int fatal_ = -1;
};

struct Bio {
    int fd = -1;
    AlertWatch alerts;
};

int bio_send(void* ctx, const unsigned char* buf, std::size_t len) {
    const int fd = static_cast<Bio*>(ctx)->fd;
    const ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void* ctx, unsigned char* buf, std::size_t len) {
    Bio& bio = *static_cast<Bio*>(ctx);
    const ssize_t n = ::recv(bio.fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) {
        bio.alerts.feed(buf, static_cast<std::size_t>(n));
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

// The address bytes (4 or 16) of a host written as a literal address, else 0.
std::size_t literal_address(const std::string& host, unsigned char (&out)[16]) {
    if (::inet_pton(AF_INET, host.c_str(), out) == 1) return 4;
    if (::inet_pton(AF_INET6, host.c_str(), out) == 1) return 16;
    return 0;
}

struct Address {
    unsigned char bytes[16];
    std::size_t size;
};

// For a server named by its address only the certificate's iPAddress
// entries count (RFC 6125): a DNS entry spelled like the address does not.
int check_address(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    if (depth != 0) return 0;
    const Address& want = *static_cast<const Address*>(ctx);
    for (const mbedtls_x509_sequence* san = &crt->subject_alt_names; san && san->buf.p; san = san->next) {
        const auto& entry = san->buf;
        if ((entry.tag & MBEDTLS_ASN1_TAG_VALUE_MASK) == MBEDTLS_X509_SAN_IP_ADDRESS && entry.len == want.size &&
            std::memcmp(entry.p, want.bytes, want.size) == 0)
            return 0;
    }
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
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
        (void)std::snprintf(text, sizeof text, "certificate verification failed (flags 0x%X).", verify_flags);
        return text;
    }
    switch (error) {
        case MBEDTLS_ERR_SSL_BAD_PROTOCOL_VERSION:
            return "version refused: the server offers no TLS 1.2 or later.";
        case MBEDTLS_ERR_SSL_INVALID_RECORD:
        case MBEDTLS_ERR_SSL_BAD_INPUT_DATA:
        case MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE:
        case MBEDTLS_ERR_SSL_DECODE_ERROR:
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
    (void)std::snprintf(text, sizeof text, "handshake failed (error -0x%04X).", static_cast<unsigned>(-error));
    return text;
}

struct TlsLink::Impl {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt ca;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    Bio bio;
    Address address{};
    bool verify = true;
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
    // TLS 1.3 does its key exchange through the PSA interface.
    if (psa_crypto_init() != PSA_SUCCESS) {
        why_ = "setup failed.";
        return false;
    }
    if (mbedtls_ctr_drbg_seed(&t.drbg, mbedtls_entropy_func, &t.entropy, personal, sizeof personal - 1) != 0) {
        why_ = "setup failed: no random numbers.";
        return false;
    }
    if (mbedtls_ssl_config_defaults(&t.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        why_ = "setup failed.";
        return false;
    }
    mbedtls_ssl_conf_min_tls_version(&t.conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&t.conf, MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_rng(&t.conf, mbedtls_ctr_drbg_random, &t.drbg);
    t.verify = options.verify;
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
    t.bio.fd = sock;
    // The handshake goes out as several small writes in a row; waiting for
    // acknowledgements between them costs two delayed-ACK periods.
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    t.address.size = literal_address(host, t.address.bytes);
    if (t.address.size) {
        // No SNI for an address (RFC 6066), and no name for the library to
        // check: the certificate must list the address itself.
        (void)mbedtls_ssl_set_hostname(&t.ssl, nullptr);
        if (t.verify) mbedtls_ssl_set_verify(&t.ssl, check_address, &t.address);
    } else if (mbedtls_ssl_set_hostname(&t.ssl, host.c_str()) != 0) {
        // Both the name sent as SNI and the one the certificate must carry.
        why_ = "setup failed: bad host name.";
        return false;
    }
    mbedtls_ssl_set_bio(&t.ssl, &t.bio, bio_send, bio_recv, nullptr);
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
        // A server with only older versions answers a hello that offers
        // TLS 1.3 with this alert instead of its own hello.
        const bool old_server =
            rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE && t.bio.alerts.fatal() == MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION;
        why_ = tls_failure_text(old_server ? MBEDTLS_ERR_SSL_BAD_PROTOCOL_VERSION : rc,
                                mbedtls_ssl_get_verify_result(&t.ssl));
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
            if (wait_until(t.bio.fd, n == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN, after(seconds)) == 1) continue;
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
            const int w = wait_until(t.bio.fd, n == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, deadline);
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
