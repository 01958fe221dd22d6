// A minimal HTTP/1.1 client for the postings: one connection each, a fixed
// header set, and only the status line of the answer is read.
#pragma once

#include <memory>
#include <string>

#include "main_client.h"
#include "tlslink.h"

namespace gw::postrelay {

inline constexpr int RESPONSE_READ_SECONDS = 30;
inline constexpr int RESPONSE_MAX_READS = 1024;
inline constexpr int RESPONSE_MAX_CHARS = 512;
inline constexpr int RESPONSE_MAX_TRIES = 3;  // retries after the first failed read
inline constexpr int SEND_STALL_SECONDS = 30;

struct UrlParts {
    std::string scheme;  // up to 19 characters
    std::string host;    // up to 255
    std::string path;    // up to 511
    int port = 80;
};

struct HttpResponse {
    std::string request;  // as sent
    std::string header;   // the status line as read
    std::string message;  // never read, always empty
};

UrlParts split_url(const std::string& url);
// Bytes read (0: closed), -1 error, -2 time-out. A signal does not shorten the wait.
int recvtimeout(int sock, char* buffer, std::size_t size, int seconds);
int parse_response_header(PostrelayState& state, const std::string& header);
void faillog_entry(PostrelayState& state, const std::string& second_entry);

int SendHTTP(PostrelayState& state, const std::string& url, const char* header_line, const std::string* body,
             std::size_t length, HttpResponse& record);
int SendRequest(PostrelayState& state, bool post, const std::string& url, std::string& body,
                std::string* header_out, std::string* message_out);

// Connection helpers shared with the TCP client.
enum class ConnectError { none, resolve, socket, bind, connect };
// An IPv4 stream socket connected to host:port, or -1 and why.
int connect_to(const std::string& host, int port, ConnectError& why);
// Everything, even when the kernel takes it in parts or a signal interrupts;
// false on error or when the peer takes nothing for SEND_STALL_SECONDS.
bool send_all(int sock, const std::string& data);

// One connection of a posting: the bare socket, or TLS on it when the
// target asks for it. Callers see the same send and read either way.
struct Wire {
    int sock = -1;
    std::unique_ptr<TlsLink> tls;
    Wire() = default;
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    ~Wire() { close(); }
    bool send(const std::string& data);
    int recv(char* buffer, std::size_t size, int seconds);
    void close();
};
// Before connecting: the trust anchors for a TLS target (and the warning
// when checks are off). False after logging why.
bool tls_prepare(PostrelayState& state, Wire& wire);
// After connecting, with `sock` in the wire: the handshake. False after
// logging which check failed; nothing has been sent in clear.
bool tls_start(Wire& wire, const std::string& host);

std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gw::postrelay
