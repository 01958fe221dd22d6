// TLS under the delivery requests: the same bytes as the plain client, on a
// session that is only handed data once the server has proved who it is.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace gw::postrelay {

struct TlsOptions {
    std::string ca_file;  // PEM bundle the server certificate must chain to
    bool verify = true;   // false only by an explicit setting
};

class TlsLink {
public:
    TlsLink();
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // Loads the trust anchors; false and why() when the bundle is unusable.
    bool prepare(const TlsOptions& options);
    // Handshake (TLS 1.2 or 1.3) on a connected non-blocking socket. A host
    // name goes out as SNI and must be a name in the certificate; a literal
    // address goes without SNI and must be one of its iPAddress entries.
    // Each wait is at most `seconds`.
    bool handshake(int sock, const std::string& host, int seconds);
    // Everything or false; a peer that takes nothing for `seconds` fails.
    bool send_all(const std::string& data, int seconds);
    // Like recvtimeout(): bytes read, 0 closed, -1 error, -2 time-out.
    int recv(char* buffer, std::size_t size, int seconds);
    // Sends close_notify; the socket stays the caller's.
    void close();

    // Why the last step failed, for the log; never holds payload bytes.
    const std::string& why() const { return why_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string why_;
};

// The text after "... DELIVERY FAILED: TLS " for a handshake error and the
// verification flags; exposed for the tests.
std::string tls_failure_text(int error, unsigned verify_flags);

}  // namespace gw::postrelay
