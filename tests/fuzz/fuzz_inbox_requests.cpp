// libFuzzer target for what the inbox takes from its local peers: typed
// datagrams from msghub (first byte 't': up to 8 datagrams split at 0xFF,
// sent to its socket and served, an empty one last so a closing header
// does not wait out its record), receive-API requests (first byte 'r') and
// the web GUI's display and clear requests (first byte 'g'), against a
// fresh inbox holding a few messages.
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "inbox_db.h"
#include "inboxkeeper.h"
#include "recv_api.h"

using namespace gw::inboxkeeper;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string root = gw::fuzz::work_dir() + "/inbox";
    std::filesystem::remove_all(root);
    for (const char* d : {"/var/run", "/var/Inbox", "/var/tmp", "/var/config"})
        std::filesystem::create_directories(root + d);
    InboxState st;
    st.set_root(root);
    st.run_command = [](const char*) { return 0; };
    if (init_sqlite(st) != 1 || undelivered_table_init(st.np) != 1) return 0;
    add_to_table(st, '0', "+4911", "15/12/31", "23:59:58", "hello", 0);
    add_to_table(st, '0', "+4912", "15/12/31", "23:59:59", "00480069", 2);

    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
        case 't': {
            st.sms_fd = open_inbox_socket(st.at(INBOXSQL_SOCK_PATH));
            const int peer = ::socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::snprintf(to.sun_path, sizeof to.sun_path, "%s", st.at(INBOXSQL_SOCK_PATH).c_str());
            auto parts = gw::fuzz::split_parts(body, 8);
            parts.emplace_back();
            for (const std::string& p : parts)
                ::sendto(peer, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ::close(peer);
            for (std::size_t i = 0; i < parts.size(); ++i) serve_sms_socket(st);
            break;
        }
        case 'r': handle_recvapi_request(st, body.substr(0, std::min(body.find('\0'), REQUEST_MAX))); break;
        case 'g': handle_html_cm_request(st, body.substr(0, REQUEST_MAX)); break;
        default: break;
    }
    close_postrelay_socket(st);
    close_sockets(st);
    undelivered_table_close(st.np);
    return 0;
}
