#include "httprequest.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "logging.h"
#include "parsing.h"
#include "settings.h"
#include "sysutil.h"
#include "textutil.h"

namespace gw::postrelay {

namespace {

// Scheme, host and path beyond these lengths are cut by split_url without an error.
constexpr std::size_t SCHEME_MAX = 19;
constexpr std::size_t HOST_MAX = 255;
constexpr std::size_t PATH_MAX_LEN = 511;
constexpr std::size_t STATUS_LINE_LOG_MAX = 127;

using steady = std::chrono::steady_clock;

// Waits for events on one socket for up to `seconds` in all; a signal only
// costs the time it took. 1 ready, 0 time-out, -1 error.
int wait_for(int sock, short events, int seconds) {
    // The limit counts from this one start on a clock that does not jump with the time of day, so
    // repeated signals cannot stretch the wait.
    const auto start = steady::now();
    const auto limit = std::chrono::milliseconds(static_cast<long long>(seconds) * 1000);
    while (true) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
        const auto left = limit - spent;
        pollfd pfd{sock, events, 0};
        // Once the time is used up the wait is 0, which still looks at the socket once. A negative
        // number would make poll wait for ever.
        const int n = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        // poll also reports errors and hang-ups this way; the send or receive that follows finds
        // out which it was.
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

void log_fail(const char* text) { recvapi_logger(text, nullptr, RECVAPI_LIVE_AND_FAIL); }

// The colon belongs to the set so that the scan takes host and port together; split_url parts them
// afterwards.
bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '.';
}

}  // namespace

std::string strprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        std::vector<char> buf(static_cast<std::size_t>(needed) + 1);
        (void)std::vsnprintf(buf.data(), buf.size(), format, args);
        out.assign(buf.data(), static_cast<std::size_t>(needed));
    }
    va_end(args);
    return out;
}

UrlParts split_url(const std::string& url) {
    UrlParts parts;
    std::string rest;
    if (const auto colon = url.find(':'); colon != std::string::npos) {
        parts.scheme = url.substr(0, colon).substr(0, SCHEME_MAX);
        rest = url.substr(colon + 1);
    } else {
        parts.scheme = "HTTP";
        rest = url;
    }
    if (rest.starts_with("//")) rest.erase(0, 2);
    std::size_t end = 0;
    while (end < rest.size() && is_host_char(rest[end])) ++end;
    std::string host = rest.substr(0, end);
    parts.path = rest.substr(end).substr(0, PATH_MAX_LEN);
    if (const auto colon = host.find(':'); colon != std::string::npos) {
        // Garbage or a number out of range is no port (16 bits would wrap).
        parts.port = 0;
        (void)parse_int(std::string_view(host).substr(colon + 1), parts.port, 1, 65535);
        host.resize(colon);
    }
    parts.host = host.substr(0, HOST_MAX);
    return parts;
}

// Gives the number of bytes read, 0 when the peer has closed, -1 on an error and -2 on a time-out.
// SendHTTP tells these apart when it logs.
int recvtimeout(int sock, char* buffer, std::size_t size, int seconds) {
    while (true) {
        const int ready = wait_for(sock, POLLIN, seconds);
        if (ready <= 0) {
            TRACE(5, "select finished with no data. n: %d", ready);
            return ready == 0 ? -2 : -1;
        }
        // poll can report data that is gone by the time of the read. With MSG_DONTWAIT that gives
        // EAGAIN and another wait, which has the full time again, instead of a blocked call.
        const ssize_t n = ::recv(sock, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

// Gives a connected, non-blocking socket that the caller must close, or -1 with the failed step in
// why. The failure paths after the socket was opened close it themselves.
int connect_to(const std::string& host, int port, ConnectError& why) {
    why = ConnectError::none;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Dotted addresses first: the appliance's static build has no name service.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        hints.ai_flags = 0;
        found = nullptr;
        // The second try allows a name lookup; an empty host is refused without one.
        if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            why = ConnectError::resolve;
            return -1;
        }
    }
    sockaddr_in addr{};
    // The hints ask for IPv4 only, so the result has this size and type. The first address found
    // is the one used, and the port is filled in below because the lookup was not given one.
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    ::freeaddrinfo(found);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));

    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        why = ConnectError::socket;
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 in the zeroed address lets the kernel pick the local port.
    if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        why = ConnectError::bind;
        ::close(sock);
        return -1;
    }
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Interrupted by the timer the connection goes on: wait for it.
        bool ok = false;
        // After EINTR the connect must not simply be called again, as the first attempt is still
        // under way. The socket becomes writable when that attempt ends.
        if (errno == EINTR) {
            while (true) {
                pollfd pfd{sock, POLLOUT, 0};
                const int n = ::poll(&pfd, 1, -1);
                if (n < 0 && errno == EINTR) continue;
                int err = 0;
                socklen_t len = sizeof err;
                // Writable does not mean connected, since a refused connection ends the wait too;
                // SO_ERROR holds the real outcome.
                ok = n > 0 && ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                break;
            }
        }
        if (!ok) {
            why = ConnectError::connect;
            ::close(sock);
            return -1;
        }
    }
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    // The connect ran on a blocking socket. From now on calls return at once, and send_all and
    // recvtimeout do their waiting in poll with a limit.
    return sock;
}

// Repeats until all bytes are handed over, because one send may take only part of them. False
// means that an unknown part may have reached the server.
bool send_all(int sock, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
        // SIGPIPE would by default end the process.
        const ssize_t n = ::send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The limit is for one stall, not for the whole transfer: a slow server that keeps
            // taking bytes gets as long as it needs.
            if (wait_for(sock, POLLOUT, SEND_STALL_SECONDS) == 1) continue;
        }
        return false;
    }
    return true;
}

bool Wire::send(const std::string& data) {
    return tls ? tls->send_all(data, SEND_STALL_SECONDS) : send_all(sock, data);
}

int Wire::recv(char* buffer, std::size_t size, int seconds) {
    return tls ? tls->recv(buffer, size, seconds) : recvtimeout(sock, buffer, size, seconds);
}

void Wire::close() {
    if (tls) tls->close();
    close_fd(sock);
}

// Runs before the connection is made, so a TLS setup that fails costs no connection. For a plain
// target wire.tls stays null, which is how the later steps know to use the bare socket.
bool tls_prepare(PostrelayState& state, Wire& wire) {
    if (!state.target.tls) return true;
    if (!state.target.tls_verify)
        recvapi_logger("NON-POLLING RECEIVE API WARNING: TLS certificate verification is off, the server is not "
                       "authenticated.",
                       nullptr, RECVAPI_LIVE);
    wire.tls = std::make_unique<TlsLink>();
    if (wire.tls->prepare({state.target.tls_ca_file, state.target.tls_verify})) return true;
    // The reason has to be fetched before the reset below destroys the object that holds it.
    log_fail(("NON-POLLING RECEIVE API DELIVERY FAILED: TLS " + wire.tls->why()).c_str());
    wire.tls.reset();
    return false;
}

// On failure this closes the socket and drops the TLS object itself, so SendHTTP can return
// without calling close.
bool tls_start(Wire& wire, const std::string& host) {
    if (!wire.tls) return true;
    if (wire.tls->handshake(wire.sock, host, RESPONSE_READ_SECONDS)) return true;
    TRACE(3, "TLS handshake with %s failed: %s", host.c_str(), wire.tls->why().c_str());
    log_fail(("NON-POLLING RECEIVE API DELIVERY FAILED: TLS " + wire.tls->why()).c_str());
    ::close(wire.sock);
    wire.sock = -1;
    wire.tls.reset();
    return false;
}

// Writes two entries: first what was being delivered, then why it failed. While the timer runs the
// first one is the stored summary; otherwise it is built from the single record.
void faillog_entry(PostrelayState& state, const std::string& second_entry) {
    LogSink& sink = log_sink();
    sink.open("recvapi", LOG_USER);
    if (state.timer_running) {
        sink.write(LOG_INFO, "faillog: " + state.fail_summary);
    } else {
        const ParsedRecord& r = state.record;
        sink.write(LOG_INFO, "faillog: FROM:" + r.sender + "\nDATE:" + r.date + "\nTIME:" + r.time + "\nSMS:" + r.text);
    }
    sink.write(LOG_INFO, second_entry);
}

int parse_response_header(PostrelayState& state, const std::string& header) {
    TRACE(5, "Parse response.");
    TRACE(5, "Frist Line.");
    const std::string line = header.substr(0, header.find('\n'));
    std::size_t pos = line.find_first_not_of(' ');
    if (pos == std::string::npos) pos = line.size();
    std::size_t word_end = line.find(' ', pos);
    if (word_end == std::string::npos) word_end = line.size();
    const std::string first = line.substr(pos, word_end - pos);
    const bool http = first.find("http") != std::string::npos || first.find("HTTP") != std::string::npos;
    if (http) {
        TRACE(5, "Is a HTTP response.");
    } else {
        const std::string text = "Got a non-HTTP response. The first line was:" + line.substr(word_end);
        faillog_entry(state, "FAILED DUE TO:" + text);
        recvapi_logger(("HTTP NON-POLLING RECEIVE API DELIVERY FAILED:  " + text).c_str(), nullptr,
                       RECVAPI_LIVE_AND_FAIL);
    }
    TRACE(5, "Get responsecode.");
    std::size_t code_start = line.find_first_not_of(' ', word_end);
    int code = -1;
    std::string reason;
    if (code_start != std::string::npos && code_start < line.size()) {
        std::size_t code_end = line.find(' ', code_start);
        if (code_end == std::string::npos) code_end = line.size();
        std::string word = line.substr(code_start, code_end - code_start);
        if (const auto cr = word.find('\r'); cr != std::string::npos) word.resize(cr);
        if (!word.empty()) code = leading_int(word);
        if (code_end < line.size()) {
            reason = line.substr(code_end + 1);
            if (const auto cr = reason.find_first_of("\r\n"); cr != std::string::npos) reason.resize(cr);
        }
    }
    // A line that is not an HTTP status line carries no status, whatever
    // its second word says.
    if (!http) code = -1;
    TRACE(5, "responsecode: %d", code);
    if (code == 200) {
        (void)std::fputs("Connection is okay.\n", stdout);
        (void)std::fflush(stdout);
        return code;
    }
    const std::string text = code == -1 || reason.empty() ? std::string("Invalid Response")
                                                          : strprintf("%d %s", code, reason.c_str());
    faillog_entry(state, "FAILED DUE TO:" + text + "\r\n");
    recvapi_logger(("HTTP NON-POLLING RECEIVE API DELIVERY FAILED: " + text).c_str(), nullptr,
                   RECVAPI_LIVE_AND_FAIL);
    return code;
}

namespace {

constexpr const char* SEND_HTTP = "SendHTTP";

// The connection, TLS when the target asks for it; false, logged, when
// there is none.
bool open_wire(PostrelayState& state, const UrlParts& parts, Wire& wire) {
    if (!tls_prepare(state, wire)) return false;
    ConnectError why;
    wire.sock = connect_to(parts.host, parts.port, why);
    switch (why) {
        case ConnectError::none: break;
        case ConnectError::resolve:
            log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Unknown HOST, Unable to resolve hostname.");
            return false;
        case ConnectError::socket:
            log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Cannot open a socket.");
            return false;
        case ConnectError::bind:
            log_fail(strprintf("NON-POLLING RECEIVE API DELIVERY FAILED: Cannot open bind port %d", parts.port).c_str());
            return false;
        case ConnectError::connect:
            log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Connect to Server.");
            return false;
    }
    return tls_start(wire, parts.host);
}

std::string request_text(const PostrelayState& state, const UrlParts& parts, const char* header_line,
                         const std::string* body, std::size_t length) {
    // Grown as needed: a full batch, percent-encoded, is three times the
    // size of the 64000 bytes the original buffer had.
    std::string request;
    request.reserve(512 + (body ? body->size() : 0));
    request += body ? "POST " : "GET ";
    request += parts.path.empty() ? "/" : parts.path;
    request += " HTTP/1.1\r\n";
    request += strprintf("HOST: %s:%d\r\n", parts.host.c_str(), parts.port);
    request += strprintf("User-Agent: %s/%s\r\n", PRODUCT_TOKEN, firmware_version(state.at(settings::VERSION_FILE).c_str()));
    request += "Accept: text/xml, application/xml, application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png, */*\r\n";
    request += "Accept-Language: en-us; en;q=0.50\r\n";
    request += "Accept-Encoding: gzip, deflate\r\n";
    request += "Accept-Charset: ISO-8859-1, utf-8;q=0.7, *;q=0.7\r\n";
    request += "Keep-Alive: 300\r\n";
    request += "Connection: keep-alive\r\n";
    if (header_line && *header_line) request += header_line;
    if (length != 0) request += strprintf("Content-Length: %ld\r\n", static_cast<long>(length));
    request += "\r\n";
    if (body && length != 0) {
        request += *body;
        request += "\r\n";
    }
    return request;
}

const char* read_failure_text(int l) {
    if (l == 0) return "NON-POLLING RECEIVE API: No data read.";
    if (l == -1) return "NON-POLLING RECEIVE API: Error reading response from server.";
    return "NON-POLLING RECEIVE API: No response from server , Timed out.";
}

// The answer's first line, up to its first line end, a byte at a time;
// false, logged, when none comes.
bool read_status_line(Wire& wire, std::string& header) {
    TRACE_FROM(SEND_HTTP, 5, "Create header buffer");
    int reads = 0, chars = 0, tries = 0;
    while (true) {
        ++reads;
        if (reads > RESPONSE_MAX_READS || chars >= RESPONSE_MAX_CHARS) {
            TRACE_FROM(SEND_HTTP, 5, "HTTP send failed, break loop. loops: %d, chars: %d", reads, chars);
            log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Error reading response from server.");
            return false;
        }
        char byte = 0;
        const int l = wire.recv(&byte, 1, RESPONSE_READ_SECONDS);
        if (l <= 0) {
            TRACE_FROM(SEND_HTTP, 5, "recvtimeout() Read error. l: %d", l);
            log_fail(read_failure_text(l));
            if (chars > 0) break;
            TRACE_FROM(SEND_HTTP, 5, "HTTP send failed, no response. Try: %d", tries);
            ++tries;
            if (tries <= RESPONSE_MAX_TRIES) continue;
            log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: HTTP send failed max number of tries.");
            return false;
        }
        header.push_back(byte);
        if (byte != '\n') ++chars;
        if (byte == '\r' || byte == '\n') break;
    }
    TRACE_FROM(SEND_HTTP, 5, "Done reading response. chars: %d, ", chars);
    return true;
}

}  // namespace

int SendHTTP(PostrelayState& state, const std::string& url, const char* header_line, const std::string* body,
             std::size_t length, HttpResponse& record) {
    const UrlParts parts = split_url(url);
    if (parts.scheme != (state.target.tls ? "https" : "http")) return 0;

    Wire wire;
    if (!open_wire(state, parts, wire)) return 0;
    const std::string request = request_text(state, parts, header_line, body, length);
    record.request = request;
    TRACE(5, "Sending HTTP data. Size of send buffer: %d.", static_cast<int>(request.size()));
    TRACE(5, "Sending HTTP data. headerSend_buf: [%s]", mask_http_password(request).c_str());
    if (!wire.send(request)) {
        TRACE(3, "HTTP send failed, Unable to send to server");
        log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Unable to send to Server.");
        wire.close();
        return 0;
    }
    std::string header;
    if (!read_status_line(wire, header)) {
        wire.close();
        return 0;
    }
    TRACE(5, "Full Response: [%s]", header.c_str());
    record.header = header;
    record.message.clear();
    wire.close();
    return 1;
}

// body works both ways: for a POST it holds the form data going in, and after a success it holds
// the whole request that was sent, also for a GET. On failure body and both output strings stay
// untouched.
int SendRequest(PostrelayState& state, bool post, const std::string& url, std::string& body,
                std::string* header_out, std::string* message_out) {
    HttpResponse record;
    int rtn;
    if (post) {
        // The 2 is for the line end that SendHTTP puts after the body.
        rtn = SendHTTP(state, url, "Content-Type: application/x-www-form-urlencoded\r\n", &body, body.size() + 2,
                       record);
    } else {
        rtn = SendHTTP(state, url, nullptr, nullptr, 0, record);
    }
    if (rtn == 1) {
        TRACE(5, "HTTP Non-Polling: rtn=1. Received a response.");
        body = record.request;
        if (!record.header.empty()) {
            // The cut affects only the log line; header_out gets the full text.
            const std::string head = record.header.substr(0, STATUS_LINE_LOG_MAX);
            const std::string line = head.substr(0, head.find_first_of("\r\n"));
            if (!line.empty()) {
                TRACE(5, "HTTP Non-Polling: msgLine not NULL.");
                recvapi_logger(("Non-Polling delivery response from server: " + line).c_str(), nullptr, RECVAPI_LIVE);
                TRACE(5, "HTTP Non-Polling: req.headerReceive:[%s].", record.header.c_str());
            } else {
                // Happens when the answer starts with a line end, which leaves nothing in front of
                // it.
                TRACE(5, "HTTP Non-Polling: msgLine=NULL.");
                recvapi_logger(("Non-Polling delivery response from server: " + record.header).c_str(), nullptr,
                               RECVAPI_LIVE);
            }
            if (header_out) *header_out = record.header;
        }
        TRACE(5, "Check for req.message.");
        if (message_out) *message_out = record.message;
    } else {
        TRACE(5, "HTTP Non-Polling: rtn=0. Error getting any response.");
    }
    TRACE(5, "SendRequest return value: %d", rtn);
    return rtn;
}

}  // namespace gw::postrelay
