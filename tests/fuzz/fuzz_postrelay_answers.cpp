// libFuzzer target for what the customer's server answers the delivery
// client: the HTTP status line and header (first byte 'h'), and the raw
// TCP answer (first byte 't'), sent by a loopback listener on a thread
// of its own after it has read the request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fuzz_support.h"
#include "httprequest.h"
#include "main_client.h"
#include "tcprequest.h"

using namespace gw::postrelay;

namespace {

int listener = -1;
int listener_port = 0;

void open_listener() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listener_port = ntohs(a.sin_port);
}

// Takes one connection, reads the request up to its blank line and the
// data, answers and closes.
void answer_once(std::string answer) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::shutdown(c, SHUT_RD);
    if (!answer.empty()) {
        const ssize_t ignored = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        (void)ignored;
    }
    ::close(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    open_listener();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    PostrelayState state;
    state.root = gw::fuzz::work_dir();
    switch (data[0]) {
        case 'h': {
            // The code is the status line's second word as atoi reads it;
            // only a 200 there is success.
            const int code = parse_response_header(state, body);
            gw::fuzz::check(code != 200 || body.substr(0, body.find('\n')).find("200") != std::string::npos);
            break;
        }
        case 't': {
            state.protocol = 0;
            state.target.hostname = "127.0.0.1";
            state.target.port = std::to_string(listener_port);
            std::thread server(answer_once, body);
            std::string request = "SMSG0^|^+49123^|^15/12/31^|^23:59:58^|^hi^|^0^|^";
            std::string answer;
            const int sent = TCPRequest(state, request, &answer, 0);
            server.join();
            gw::fuzz::check(answer.size() <= TCP_ANSWER_MAX && (sent == 1 || answer.empty()));
            break;
        }
        default: break;
    }
    return 0;
}
