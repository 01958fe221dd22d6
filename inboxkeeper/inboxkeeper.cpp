#include "inboxkeeper.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "byteorder.h"
#include "inbox_db.h"
#include "parsing.h"
#include "program_args.h"
#include "recv_api.h"
#include "settings.h"
#include "sysutil.h"
#include "textutil.h"
#include "unix_socket.h"
#include "wire_formats.h"

namespace gw::inboxkeeper {

namespace {


// Waits up to ms for a datagram on fd.
bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace

InboxState::InboxState() : trim_limit(TRIM_LIMIT), second_trim_limit(SECOND_TRIM_LIMIT) {
    run_command = run_system;
}

void InboxState::set_root(std::string prefix) {
    root = prefix;
    np.root = std::move(prefix);
}

int open_inbox_socket(const std::string& path, bool private_mode) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!bind_unix(fd, path, BIND_REPLACE | (private_mode ? BIND_OWNER_ONLY : 0u))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string receive_request(int fd) {
    char buf[REQUEST_MAX + 1] = {};
    const ssize_t n = ::recv(fd, buf, REQUEST_MAX, MSG_DONTWAIT);
    if (n < 0) return {};
    return std::string(buf, std::strlen(buf));
}

void add_to_sqlinbox(InboxState& st, std::string_view record) {
    std::string text(record.substr(0, record.find('\0')));
    TRACE(5, "Parse to inbox message from msghub. message: [%s]", text.c_str());
    std::vector<std::string_view> fields;
    std::string_view rest = text;
    std::size_t pos;
    while (fields.size() < 8 && (pos = rest.find(FIELD_DELIM)) != std::string_view::npos) {
        fields.push_back(rest.substr(0, pos));
        rest.remove_prefix(pos + 3);
    }
    if (fields.size() < 6) return;
    for (const auto& f : fields) {
        if (f.size() > FIELD_MAX) {
            TRACE(3, "record field of %zu bytes: record dropped", f.size());
            return;
        }
    }
    const char modem_char = fields[0].size() > 4 ? fields[0][4] : '\0';
    add_to_table(st, modem_char, fields[1], fields[2], fields[3], fields[4],
                 leading_int(fields[5]));
}

bool open_postrelay_socket(InboxState& st) {
    st.np.late_results = 0;  // a new postrelay owes nothing
    st.np.postrelay_fd = open_inbox_socket(st.at(POSTRELAY_SOCK_PATH), true);
    return st.np.postrelay_fd >= 0;
}

void close_postrelay_socket(InboxState& st) {
    if (st.np.postrelay_fd < 0) return;
    close_fd(st.np.postrelay_fd);
    ::unlink(st.at(POSTRELAY_SOCK_PATH).c_str());
    // The result of a batch still out has nowhere to come to now (msghub
    // also stops postrelay): its entries stay and go with the next batch
    // at once, not after the time-out.
    st.np.awaiting_result = false;
    st.np.late_results = 0;
}

void set_nonpolling(InboxState& st, bool on) {
    if (on == st.nonpolling_enabled) return;
    st.nonpolling_enabled = on;
    if (on) {
        if (!open_postrelay_socket(st)) TRACE(1, "cannot bind %s: %s", POSTRELAY_SOCK_PATH, std::strerror(errno));
    } else {
        close_postrelay_socket(st);
    }
    st.run_command(BOA_SIGNAL_COMMAND);
}

void serve_sms_socket(InboxState& st) {
    char raw[REQUEST_MAX + 1] = {};
    const ssize_t n = ::recv(st.sms_fd, raw, sizeof raw, MSG_DONTWAIT);
    if (n < 0) return;
    TypedHeader header;
    if (!decode_typed_header(std::string_view(raw, static_cast<std::size_t>(n)), header)) {
        TRACE(3, "datagram of %zd bytes is not a typed header: dropped", n);
        return;
    }
    if (header.type == TYPED_RECEIVED_MESSAGE) {
        const bool valid = header.value > 0 && header.value <= static_cast<std::int32_t>(REQUEST_MAX);
        char body[REQUEST_MAX + 1] = {};
        ssize_t got = -1;
        if (readable_within(st.sms_fd, RECORD_WAIT_MS))
            got = ::recv(st.sms_fd, body, valid ? static_cast<std::size_t>(header.value) : REQUEST_MAX, MSG_DONTWAIT);
        if (!valid) {
            TRACE(3, "record length %d out of range: the record is dropped", header.value);
            return;
        }
        if (got < 0) {
            TRACE(3, "record announced but not received");
            return;
        }
        add_to_sqlinbox(st, std::string_view(body, static_cast<std::size_t>(got)));
    } else if (header.type == TYPED_NONPOLLING_SWITCH) {
        set_nonpolling(st, header.value != 0);
    }
}

void handle_html_cm_request(InboxState& st, std::string_view request) {
    const std::string text(request.substr(0, request.find('\0')));
    if (text.starts_with("display ")) {
        const auto tokens = [&] {
            std::vector<std::string> out;
            std::size_t pos = 8;
            while (out.size() < 2) {
                const auto start = text.find_first_not_of(' ', pos);
                if (start == std::string::npos) break;
                const auto end = text.find(' ', start);
                out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
                if (end == std::string::npos) break;
                pos = end;
            }
            return out;
        }();
        if (tokens.size() < 2) {
            INBOX_TRACE(3, "display request without modem and start: [%s]", text.c_str());
            return;
        }
        const int modem = leading_int(tokens[0]);
        const int start = leading_int(tokens[1]);
        inbox_count(st, modem);
        const std::string path = display_inbox_page(st, modem, start);
        const std::string reply = std::to_string(st.last_count) + " " + path;
        const bool sent = send_unix(st.html_cm_fd, st.at(HTML_CM_PEER_PATH), reply.c_str(), reply.size() + 1) >= 0;
        if (!sent && !path.empty()) ::unlink(path.c_str());
    } else if (text.starts_with("clear ")) {
        const std::string modem = text.substr(6);
        clear_inbox(st, modem);
        clear_unread_table(st.np, modem);
    }
}

bool open_fixed_sockets(InboxState& st) {
    st.sms_fd = open_inbox_socket(st.at(INBOXSQL_SOCK_PATH));
    if (st.sms_fd >= 0) st.html_cm_fd = open_inbox_socket(st.at(HTML_CM_SOCK_PATH));
    if (st.html_cm_fd >= 0) st.recvapi_fd = open_inbox_socket(st.at(RECVAPI_SOCK_PATH));
    if (st.recvapi_fd >= 0) {
        // A peer that stops reading must not hold the loop for ever.
        const timeval limit{SEND_TIMEOUT_SECONDS, 0};
        for (const int fd : {st.html_cm_fd, st.recvapi_fd})
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return true;
    }
    close_sockets(st);
    return false;
}

bool start_nonpolling_from_settings(InboxState& st) {
    std::string status;
    // Missing setting: delivery starts off, as with "disable".
    const bool found = read_config_value(st.at(settings::HTTP_SERVER_CONF).c_str(), "status", status) == 1;
    st.nonpolling_enabled = found && status != settings::DISABLE;
    if (!st.nonpolling_enabled) return true;
    return open_postrelay_socket(st);
}

int process_request_pass(InboxState& st, int timeout_ms) {
    fd_set read_set;
    FD_ZERO(&read_set);
    int top = -1;
    for (const int fd : {st.sms_fd, st.html_cm_fd, st.recvapi_fd, st.np.postrelay_fd}) {
        if (fd < 0) continue;
        FD_SET(fd, &read_set);
        top = std::max(top, fd);
    }
    INBOX_TRACE(5, "sms_fd: %d, html_cm_fd: %d, postrelay_fd: %d, recvapi_fd: %d", st.sms_fd, st.html_cm_fd,
                st.np.postrelay_fd, st.recvapi_fd);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int rc = ::select(top + 1, &read_set, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
    if (rc == 0 && timeout_ms >= 0) return 0;
    if (rc <= 0) return -1;
    // The postrelay socket of this pass: 3a may close or open it.
    const int postrelay_fd = st.np.postrelay_fd;
    if (st.sms_fd >= 0 && FD_ISSET(st.sms_fd, &read_set)) serve_sms_socket(st);
    if (st.html_cm_fd >= 0 && FD_ISSET(st.html_cm_fd, &read_set)) {
        const std::string request = receive_request(st.html_cm_fd);
        handle_html_cm_request(st, request);
    }
    if (st.recvapi_fd >= 0 && FD_ISSET(st.recvapi_fd, &read_set)) {
        const std::string request = receive_request(st.recvapi_fd);
        handle_recvapi_request(st, request);
    }
    if (postrelay_fd >= 0 && postrelay_fd == st.np.postrelay_fd && FD_ISSET(postrelay_fd, &read_set)) {
        const std::string request = receive_request(postrelay_fd);
        validate_req_from_postrelay(st.np, request);
    }
    return 1;
}

void close_sockets(InboxState& st) {
    close_fd(st.sms_fd);
    close_fd(st.html_cm_fd);
    close_fd(st.recvapi_fd);
}

void process_request(InboxState& st) {
    // While messages are held the loop wakes to try them again.
    while (process_request_pass(st, st.held.empty() ? -1 : HELD_RETRY_MS) >= 0) {
        if (!st.held.empty()) retry_held_messages(st);
    }
    close_sockets(st);
}

inline constexpr const char* INBOXKEEPER_USAGE =
    "Usage: inboxkeeper [--help | --version]\n"
    "The gateway's inbox: keeps received messages in /var/Inbox/Inbox.db, answers\n"
    "the web GUI and the receive API (/var/run/SQL_RECVAPI) and drives the\n"
    "non-polling delivery through postrelay. Runs in the foreground. Needs root:\n"
    "it writes under /var/Inbox and /var/run.\n";

int inboxkeeper_main(int argc, char** argv) {
    if (const auto status = standard_arguments(argc, argv, "inboxkeeper", INBOXKEEPER_USAGE)) return *status;
    reset_log_state();
    log_init(Program::inboxkeeper);
    INBOX_TRACE(2, "Inboxkeeper starting.");
    InboxState st;
    if (!init_sqlite(st)) {
        report_startup_failure("inboxkeeper", "open " + st.at(INBOX_DB), last_open_errno());
        return 1;
    }
    if (!undelivered_table_init(st.np)) {
        report_startup_failure("inboxkeeper", "open " + st.at(UNDELIVERED_DB), last_open_errno());
        st.db.reset();
        return 1;
    }
    const auto finish = [&] {
        st.db.reset();
        undelivered_table_close(st.np);
    };
    if (!open_fixed_sockets(st)) {
        const int err = errno;
        report_startup_failure("inboxkeeper",
                               "open its sockets " + st.at(INBOXSQL_SOCK_PATH) + ", " + st.at(HTML_CM_SOCK_PATH) +
                                   ", " + st.at(RECVAPI_SOCK_PATH),
                               err);
        finish();
        return 1;
    }
    if (!start_nonpolling_from_settings(st)) {
        close_sockets(st);
        finish();
        return 1;
    }
    process_request(st);
    close_postrelay_socket(st);
    finish();
    return 0;
}

}  // namespace gw::inboxkeeper
