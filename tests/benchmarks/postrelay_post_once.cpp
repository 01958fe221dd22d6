// One kind-3 posting as a whole process, for timing from outside against
// another HTTP client posting the same body to the same server:
//   postrelay_post_once ROOT HOST PORT BODY_FILE [CA_FILE]
// With CA_FILE the posting goes over HTTPS, the server checked against it.
// ROOT needs var/run; BODY_FILE is copied to ROOT/var/run/inbox_sms_post_1,
// which the posting removes. Exit status 0 when the server answered 200.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "logging.h"
#include "main_client.h"

int main(int argc, char** argv) {
    using namespace gw::postrelay;
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s ROOT HOST PORT BODY_FILE [CA_FILE]\n", argv[0]);
        return 2;
    }
    gw::reset_log_state();
    gw::log_init(gw::Program::postrelay);
    PostrelayState state;
    state.root = argv[1];
    state.target.hostname = argv[2];
    state.target.port = argv[3];
    if (argc == 6) {
        state.target.tls = true;
        state.target.tls_ca_file = argv[5];
    }
    RealTimer timer;
    state.timer = &timer;
    std::filesystem::copy_file(argv[4], state.root + BODY_FILE, std::filesystem::copy_options::overwrite_existing);
    if (open_unix_domain_http(state, SOCKET_PATH) < 0) return 2;
    // inboxkeeper's socket, to read the result back.
    const int inbox = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = state.root + INBOXKEEPER_PATH;
    ::unlink(path.c_str());
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(inbox, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    send_nonpolling_to_server(state, BODY_FILE);
    char result[64] = {};
    const ssize_t n = ::recv(inbox, result, sizeof result - 1, MSG_DONTWAIT);
    ::close(inbox);
    return n > 0 && std::string(result) == "np_delivery_success" ? 0 : 1;
}
