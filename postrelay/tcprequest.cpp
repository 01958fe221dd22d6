#include "tcprequest.h"

#include <cstdlib>
#include <unistd.h>

#include "httprequest.h"
#include "logging.h"
#include "parsing.h"
#include "settings.h"
#include "textutil.h"

namespace gw::postrelay {

namespace {

void log_fail(const char* text) { recvapi_logger(text, nullptr, RECVAPI_LIVE_AND_FAIL); }

std::string version(const PostrelayState& state) { return firmware_version(state.at(settings::VERSION_FILE).c_str()); }

}  // namespace

std::string tcp_wire_request(const std::string& version_token, const std::string& data, int authentication) {
    std::string out;
    out.reserve(data.size() + 128);
    out += strprintf("From: %s/%s\r\n", PRODUCT_TOKEN, version_token.c_str());
    out += authentication ? "Authentication: ON\r\n" : "Authentication: OFF\r\n";
    out += strprintf("Data-Length: %ld\r\n", static_cast<long>(data.size()));
    out += "\r\n";
    out += data;
    return out;
}

int tcp_send_request(PostrelayState& state, const std::string& host, const std::string& port, const std::string& data,
                     TcpResult& result, int authentication) {
    int port_number = 0;
    (void)parse_int(port, port_number, 1, 65535);
    Wire wire;
    if (!tls_prepare(state, wire)) return 0;
    ConnectError why;
    wire.sock = connect_to(host, port_number, why);
    switch (why) {
        case ConnectError::none: break;
        case ConnectError::resolve:
            log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Unknown HOST, Unable to resolve hostname.");
            return 0;
        case ConnectError::socket: log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Cannot open socket."); return 0;
        case ConnectError::bind:
            log_fail(strprintf("NON-POLLING RECEIVE API DELIVERY FAILED: Cannot bind port %%s %d", port_number).c_str());
            return 0;
        case ConnectError::connect:
            log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Connect to Server.");
            return 0;
    }
    if (!tls_start(wire, host)) return 0;
    // Grown as needed, like the HTTP request.
    result.request = tcp_wire_request(version(state), data, authentication);
    if (!wire.send(result.request)) {
        log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Send to Server.");
        wire.close();
        return 0;
    }
    char answer[TCP_ANSWER_MAX + 1] = {};
    const int n = wire.recv(answer, TCP_ANSWER_MAX, TCP_ANSWER_SECONDS);
    if (n < 0) {
        log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: No response from server, Timed out.");
        wire.close();
        return 0;
    }
    result.answer.assign(answer, static_cast<std::size_t>(n));
    // The answer is text: it ends at a NUL as it always did.
    result.answer.resize(std::char_traits<char>::length(result.answer.c_str()));
    wire.close();
    return 1;
}

int TCPRequest(PostrelayState& state, std::string& body, std::string* answer_out, int index) {
    const std::string data = body + "\r\n";
    // One target: index 0 is target 1.
    (void)index;
    TcpResult result;
    if (tcp_send_request(state, state.target.hostname, state.target.port, data, result, state.target.authentication) ==
        0)
        return 0;
    body = result.request;
    if (!result.answer.empty()) {
        TRACE(5, "TCP Server to %s\n %s", PRODUCT_TOKEN, result.answer.c_str());
        log_sink().write(LOG_INFO, strprintf("livelog: TCP Server to %s\n %s", PRODUCT_TOKEN, result.answer.c_str()));
    }
    if (answer_out) *answer_out = result.answer;
    return 1;
}

}  // namespace gw::postrelay
