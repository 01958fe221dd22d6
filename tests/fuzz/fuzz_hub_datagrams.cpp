// libFuzzer target for the server's datagram framing: up to 16 datagrams
// (parts split at 0xFF, each led by its channel byte) sent to the server's
// own sockets and served as the loop serves them. 'g' and 'h' are two
// GUI/send-API clients (a length datagram, then the payload), 'd' the
// modem driver, 'l' the LB peer.
#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_hub.h"

using namespace gw::msghub;

namespace {

gw::fuzz::FuzzHub* fuzz_hub = nullptr;
int gui_port = 0, lb_port = 0;
int gui_fd = -1, lb_fd = -1;
int client_a = -1, client_b = -1, lb_client = -1;

int client() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0); }

void send_udp(int fd, int port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    const ssize_t ignored = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    (void)ignored;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    static gw::fuzz::FuzzHub hub;
    fuzz_hub = &hub;
    gui_fd = gw::fuzz::bound_udp(gui_port);
    lb_fd = gw::fuzz::bound_udp(lb_port);
    client_a = client();
    client_b = client();
    lb_client = client();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HubState& hub = fuzz_hub->fresh();
    for (int fd : {gui_fd, lb_fd, client_a, client_b, lb_client}) gw::fuzz::drain(fd);
    int driver_pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, driver_pair) != 0) return 0;
    hub.gui_handler_fd = gui_fd;
    hub.lb_handler_fd = lb_fd;
    hub.readfd = driver_pair[0];

    int driver_datagrams = 0;
    const auto parts = gw::fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 16);
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        const std::string bytes = part.substr(1);
        switch (part[0]) {
            case 'g': send_udp(client_a, gui_port, bytes); break;
            case 'h': send_udp(client_b, gui_port, bytes); break;
            case 'l': send_udp(lb_client, lb_port, bytes); break;
            case 'd':
                if (::send(driver_pair[1], bytes.data(), bytes.size(), 0) >= 0) ++driver_datagrams;
                break;
            default: break;
        }
    }
    for (int i = 0; i < driver_datagrams; ++i) serve_driver_socket(hub);
    for (int pass = 0; pass < 16 && serve_gui_socket(hub) == 0; ++pass) {
        char probe;
        if (::recv(gui_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0) break;
    }
    for (int pass = 0; pass < 16; ++pass) {
        char probe;
        if (::recv(lb_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0) break;
        serve_lb_socket(hub);
    }
    // The sockets outlive the state; the loop's own close must not take them.
    hub.gui_handler_fd = hub.lb_handler_fd = -1;
    hub.readfd = -1;
    ::close(driver_pair[0]);
    ::close(driver_pair[1]);
    return 0;
}
