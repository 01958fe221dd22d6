#include "main_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "clock.h"
#include "httprequest.h"
#include "logging.h"
#include "parsing.h"
#include "program_args.h"
#include "settings.h"
#include "sms_payload.h"
#include "status_push.h"
#include "sysutil.h"
#include "tcprequest.h"
#include "textutil.h"
#include "unix_socket.h"

namespace gw::postrelay {

// Nonzero while send_nonpolling_to_server runs; sig_alarm reads it to decide whether a tick may
// ask for a batch.
volatile std::sig_atomic_t g_send_in_progress = 0;
// Set by each tick, even during a posting, and cleared in serve_pending_alarm.
volatile std::sig_atomic_t g_alarm_fired = 0;
// Set just by ticks that fall outside a posting, so g_alarm_fired can be set while this stays 0.
volatile std::sig_atomic_t g_request_due = 0;

namespace {

constexpr std::string_view BODY_PATH(BODY_FILE);
constexpr std::size_t BODY_SLASH = BODY_PATH.rfind('/');
constexpr const char* BODY_NAME = BODY_FILE + BODY_SLASH + 1;

// The body file's directory, held before any signal can arrive: the
// termination handler removes the body file in it, not by its path.
volatile std::sig_atomic_t g_body_dir = -1;

[[noreturn]] void on_terminate(int) {
    if (g_body_dir >= 0) ::unlinkat(g_body_dir, BODY_NAME, 0);
    ::_exit(1);
}

void sig_alarm(int) {
    g_alarm_fired = 1;
    // While a posting is out inboxkeeper must not be asked for another batch.
    if (!g_send_in_progress) g_request_due = 1;
}

// Gives the fallback for any result other than 1, so callers need no error path of their own.
std::string read_value(const PostrelayState& state, const std::string& file, const char* key, const char* fallback) {
    std::string value;
    if (read_config_value(state.at(file.c_str()).c_str(), key, value, SETTING_MAX + 1) != 1) return fallback;
    return value;
}

void log_fail(const char* text) { recvapi_logger(text, nullptr, RECVAPI_LIVE_AND_FAIL); }

// A set-sms password never reaches a trace line.
std::string masked_request(const char* text) {
    std::string out(text);
    // The spaces on both sides make the match a whole word. In "set-sms 1 password abc" it is
    // found at 9, the value starts at 9 + 10 = 19, and the result is "set-sms 1 password ****".
    static constexpr std::string_view key = " password ";
    if (!out.starts_with("set-sms ")) return out;
    const auto at = out.find(key);
    if (at == std::string::npos) return out;
    const auto value = at + key.size();
    auto end = out.find(FIELD_DELIM, value);
    if (end == std::string::npos) end = out.size();
    return out.replace(value, end - value, "****");
}

// Reads to end of file instead of relying on the size from fstat. The descriptor stays open for
// the caller to close, also on failure.
bool read_whole_file(int fd, std::string& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out.clear();
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal such as the interval tick can interrupt the read before it has any data;
            // that is no error, so the read is repeated.
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    // The body is text written with its terminating NUL.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return true;
}

}  // namespace

void RealTimer::start(int seconds) {
    // No restart: the loop's wait ends and the loop acts.
    install_signal(SIGALRM, sig_alarm);
    itimerval value{};
    value.it_value.tv_sec = seconds;
    value.it_interval.tv_sec = seconds;
    ::setitimer(ITIMER_REAL, &value, nullptr);
}

// A zeroed it_value disarms the timer. The handler stays installed, and a flag that an earlier
// tick set is still served by the loop.
void RealTimer::stop() {
    itimerval value{};
    ::setitimer(ITIMER_REAL, &value, nullptr);
}

void startRealtimer(PostrelayState& state, int interval) {
    TRACE(5, "Setting timer. Time interval: %d", interval);
    // Zero or a negative interval means no timer: timer_running is left as it was, so callers that
    // replace a timer stop the old one first.
    if (interval <= 0) return;
    state.timer->start(interval);
    state.timer_running = true;
}

void stop_timer(PostrelayState& state) {
    state.timer->stop();
    state.timer_running = false;
}

// Calls the handler as a plain function, so ending by request removes the body file and exits with
// status 1 just as SIGTERM does.
[[noreturn]] void terminate_program() { on_terminate(SIGTERM); }

void hold_body_directory(const PostrelayState& state) {
    const std::string dir = state.at(std::string(BODY_PATH.substr(0, BODY_SLASH)).c_str());
    const int old = g_body_dir;
    g_body_dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (old >= 0) ::close(old);
}

bool load_settings(PostrelayState& state) {
    const std::string conf = settings::HTTP_SERVER_CONF;
    std::string value;
    if (read_config_value(state.at(conf.c_str()).c_str(), settings::DELIVERY_TIMEOUT.key, value) == 1) {
        state.interval = leading_int(value);
        if (state.interval < settings::MIN_DELIVERY_TIMER_SECONDS) state.interval = settings::MIN_DELIVERY_TIMER_SECONDS;
    }
    if (read_config_value(state.at(conf.c_str()).c_str(), settings::DELIVERY_PROTOCOL.key, value) == 1)
        state.protocol = leading_int(value);
    if (read_config_value(state.at(conf.c_str()).c_str(), settings::DELIVERY_STATUS.key, value) == 1) {
        if (value != settings::ENABLE) return false;
        state.enabled = true;
    }
    return true;
}

void load_target(PostrelayState& state) {
    const std::string file = settings::delivery_target_file();
    Target& t = state.target;
    t.hostname = read_value(state, file, settings::TARGET_HOSTNAME, "");
    t.tls = read_value(state, file, settings::TARGET_TLS, "") == "enable";
    t.port = read_value(state, file, settings::TARGET_PORT,
                        t.tls ? settings::DEFAULT_TLS_TARGET_PORT : settings::DEFAULT_TARGET_PORT);
    t.page = read_value(state, file, settings::TARGET_DEFAULT_PAGE, "");
    t.send_enc = leading_int(read_value(state, file, settings::TARGET_SEND_ENC, "0"));
    t.authentication = leading_int(read_value(state, file, settings::TARGET_AUTHENTICATION, "0"));
    t.username = read_value(state, file, settings::TARGET_USERNAME, "");
    t.password = read_value(state, file, settings::TARGET_PASSWORD, "");
    t.tls_verify = read_value(state, file, settings::TARGET_TLS_VERIFY, "") != "disable";
    t.tls_ca_file = read_value(state, file, settings::TARGET_TLS_CA_FILE, "");
    if (t.tls_ca_file.empty()) t.tls_ca_file = state.at(settings::DEFAULT_TLS_CA_FILE);
}

int open_unix_domain_http(PostrelayState& state, const char* path) {
    const std::string where = state.at(path);
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        TRACE(1, "Cannot open socket.");
        return -1;
    }
    // Only the owner may send: "set-sms" could otherwise redirect every
    // received message, and the credentials, to any server.
    if (!bind_unix(sock, where, BIND_REPLACE | BIND_OWNER_ONLY) || ::chmod(where.c_str(), 0600) != 0) {
        const int err = errno;
        TRACE(2, "Cannot bind port.");
        ::close(sock);
        errno = err;
        return -1;
    }
    state.sock = sock;
    return sock;
}

int sendmessagetoinboxkeeper(PostrelayState& state, const std::string& text) {
    // With its terminating NUL; a full peer drops the datagram rather than
    // stopping the client.
    if (state.sock < 0 ||
        send_unix(state.sock, state.at(INBOXKEEPER_PATH), text.c_str(), text.size() + 1, MSG_DONTWAIT) < 0) {
        TRACE(3, "Error sending message to inboxkeeper.");
        return -1;
    }
    return 1;
}

std::string build_url(const PostrelayState& state) {
    return (state.target.tls ? "https://" : "http://") + state.target.hostname + ":" + state.target.port + "/" + state.target.page;
}

namespace {

// The posting directory a path starts with and the parts below it ("//"
// adds none); false for any other path, a "." or ".." part, or a path
// that ends in "/".
bool split_posting_path(std::string_view path, const char*& base, std::vector<std::string>& parts) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
    for (const char* dir : POSTING_DIRS) {
        const std::string_view b(dir);
        if (!path.starts_with(b) || path.size() <= b.size() + 1 || path[b.size()] != '/') continue;
        std::string_view rest = path.substr(b.size() + 1);
        parts.clear();
        while (true) {
            const auto slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            if (part == "." || part == "..") return false;
            if (!part.empty()) parts.emplace_back(part);
            else if (slash == std::string_view::npos) return false;
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        base = dir;
        return true;
    }
    return false;
}

}  // namespace

bool posting_path_allowed(const PostrelayState& state, std::string_view path) {
    const char* base = nullptr;
    std::vector<std::string> parts;
    if (!split_posting_path(path, base, parts)) return false;
    // Directories that are no links, and a regular file at the end.
    std::string walked = state.at(base);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        walked += "/";
        walked += parts[i];
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) return false;
        if (i + 1 == parts.size()) return S_ISREG(st.st_mode);
        if (!S_ISDIR(st.st_mode)) return false;
    }
    return false;
}

bool PostingFile::open(const PostrelayState& state, std::string_view path) {
    close();
    const char* base = nullptr;
    std::vector<std::string> parts;
    if (!split_posting_path(path, base, parts)) return false;
    // The posting directory as the check takes it; below it no links.
    int dir = ::open(state.at(base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir < 0) return false;
    // Non-blocking, so a FIFO swapped in after the check cannot hold the open;
    // a regular file reads the same either way.
    const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        ::close(dir);
        return false;
    }
    dir_ = dir;
    fd_ = fd;
    name_ = parts.back();
    path_ = path;
    return true;
}

std::FILE* PostingFile::stream() {
    if (!stream_ && fd_ >= 0) stream_ = ::fdopen(fd_, "rb");
    return stream_;
}

void PostingFile::remove() {
    if (fd_ < 0) return;
    struct stat named {}, held {};
    if (::fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone already
    if (::fstat(fd_, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        ::unlinkat(dir_, name_.c_str(), 0);
    else
        TRACE(2, "posted file [%s] was replaced; left in place", path_.c_str());
}

void PostingFile::close() {
    if (stream_)
        (void)std::fclose(stream_);  // read only
    else if (fd_ >= 0)
        ::close(fd_);
    if (dir_ >= 0) ::close(dir_);
    stream_ = nullptr;
    fd_ = dir_ = -1;
}

namespace {

constexpr const char* SEND_NONPOLLING = "send_nonpolling_to_server";

// The posted file's body, read whole; false, logged, when the path or the
// file will not do.
bool read_posted_body(const PostrelayState& state, const std::string& path, PostingFile& file, std::string& body) {
    if (!posting_path_allowed(state, path)) {
        TRACE_FROM(SEND_NONPOLLING, 2, "body file refused (not a regular file in a posting directory): [%s]",
                   path.c_str());
        log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Unable to open file.");
        return false;
    }
    struct stat st {};
    if (!file.open(state, path) || ::fstat(file.fd(), &st) != 0) {
        log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Unable to open file.");
        return false;
    }
    if (!read_whole_file(file.fd(), body)) {
        log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Failed to read file.");
        return false;
    }
    TRACE_FROM(SEND_NONPOLLING, 5, "Receive Filename: %s, File size: %d", path.c_str(), static_cast<int>(st.st_size));
    return true;
}

// True on a 200 answer.
bool post_body_http(PostrelayState& state, const std::string& url, const std::string& body) {
    TRACE_FROM(SEND_NONPOLLING, 5, "Non-Polling Recv API sending HTTP Post");
    const auto at = body.find("XMLDATA=<?xml");
    const std::size_t prefix = at == std::string::npos ? 0 : at + std::strlen("XMLDATA=");
    std::string encoded;
    encoded.reserve(body.size() * 3 + 1);
    url_encode_form(body, encoded, prefix);
    // The request replaces what it is given with what went out.
    const std::string sent_body = encoded;
    std::string header;
    SendRequest(state, true, url, encoded, &header, nullptr);
    bool success = false;
    if (!header.empty()) {
        success = parse_response_header(state, header) == 200;
        if (!success) TRACE_FROM(SEND_NONPOLLING, 5, "Response isn't 200.");
    } else {
        log_fail("HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Failed to connect to server.");
    }
    if (!success)
        recvapi_logger("HTTP Non-Polling Receive API message that failed:\n", mask_http_password(sent_body).c_str(),
                       RECVAPI_FAIL);
    return success;
}

// True when the server answers "OK" or "Connected".
bool post_body_tcp(PostrelayState& state, std::string& body) {
    TRACE_FROM(SEND_NONPOLLING, 5, "Non-Polling Recv API sending TCP Post");
    const std::string masked = mask_tcp_password(body, state.target.authentication != 0);
    std::string answer;
    const int rtn = TCPRequest(state, body, &answer, 0);
    if (rtn && (answer.starts_with("OK") || answer.starts_with("Connected"))) {
        recvapi_logger("Non-Polling delivery TCP send was successful", nullptr, RECVAPI_LIVE);
        return true;
    }
    if (rtn) {
        recvapi_logger("TCP Non-Polling Receive API message that failed: \n", masked.c_str(), RECVAPI_FAIL);
        recvapi_logger("TCP NON-POLLING RECEIVE API DELIVERY FAILED:  TCP Server Responded with: ", answer.c_str(),
                       RECVAPI_LIVE_AND_FAIL);
    } else {
        recvapi_logger("TCP Non-Polling Receive API message that failed:\n", masked.c_str(), RECVAPI_FAIL);
        log_fail("TCP NON-POLLING RECEIVE API DELIVERY FAILED: Failed to connect to TCP Server.");
    }
    return false;
}

bool post_body(PostrelayState& state, std::string& body) {
    if (state.target.hostname.empty()) {
        log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: HOSTNAME  Not Configured.");
        return false;
    }
    if (state.protocol == 1) return post_body_http(state, build_url(state), body);
    if (state.protocol == 0) return post_body_tcp(state, body);
    return false;
}

}  // namespace

void send_nonpolling_to_server(PostrelayState& state, const std::string& path) {
    g_send_in_progress = 1;
    PostingFile file;
    std::string body;
    const bool success = read_posted_body(state, path, file, body) && post_body(state, body);
    // Gone before the result goes out: on success inboxkeeper may write the
    // next batch to the same path at once.
    file.remove();
    file.close();
    if (success) {
        TRACE(3, "Non-Polling Post Was Successfully Sent");
        recvapi_logger("Non-Polling Receive API Delivery was successful. \n\n\n", nullptr, RECVAPI_LIVE);
        sendmessagetoinboxkeeper(state, "np_delivery_success");
    } else {
        TRACE(3, "Non-Polling Post Failed to Send");
        log_fail("Non-Polling Post Failed to Send. Will try again later. \n\n\n");
        sendmessagetoinboxkeeper(state, "np_delivery_failed");
    }
    g_send_in_progress = 0;
}

namespace {

// Kind 3 names a finished body file, kind 2 a file of records, and kind 1 carries a single record
// as text. Other kinds are ignored.
void post_record_request(PostrelayState& state, int kind, const std::string& text) {
    if (kind == 3) {
        send_nonpolling_to_server(state, text);
        return;
    }
    if (kind == 2) {
        // Kind 3 has its path checked inside send_nonpolling_to_server; for kind 2 the check is
        // made here, before the path is handed on.
        if (!posting_path_allowed(state, text)) {
            TRACE(2, "record file refused (not a regular file in a posting directory): [%s]", text.c_str());
            log_fail("NON-POLLING RECEIVE API DELIVERY FAILED: Unable to open file.");
            return;
        }
        send_messages_to_httpserver(state, text, MODEM_NUMBER);
        return;
    }
    if (kind == 1) {
        // With no timer running the record is posted at once.
        if (!state.timer_running) {
            sms_per_modem(state, MODEM_NUMBER, text);
            return;
        }
        // With the timer running the record waits in the record file.
        const int fd = ::open(state.at(BODY_FILE).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        const std::string entry = record_file_entry(text);
        // The entry goes out in one write on an O_APPEND descriptor, so it lands at the end of
        // what is already there. A short write is reported like an error.
        if (fd < 0 || ::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
            TRACE(2, "record not appended to [%s]", BODY_FILE);
        if (fd >= 0) ::close(fd);
    }
}

void set_sms(PostrelayState& state, int target, const std::string& key, const std::string& value) {
    if (target != settings::DELIVERY_TARGET) {
        TRACE(3, "set-sms for target %d ignored: only target 1 is delivered to", target);
        return;
    }
    Target& t = state.target;
    const auto field = [&](std::string& into) { into = value.substr(0, SETTING_MAX); };
    if (key == "hostname") field(t.hostname);
    else if (key == "port") field(t.port);
    else if (key == "username") field(t.username);
    else if (key == "password") field(t.password);
    else if (key == "authentication") t.authentication = leading_int(value);
    else if (key == "send_enc") t.send_enc = leading_int(value);
    else if (key == "default_page") {
        if (value == "]NULL[") t.page.clear();
        else field(t.page);
    } else if (key == "protocol") state.protocol = leading_int(value);
    else if (key == "status") {
        if (state.timer_running) stop_timer(state);
        if (value == settings::ENABLE) {
            state.enabled = true;
        } else if (state.enabled) {
            state.enabled = false;
            terminate_program();
        }
    }
}

}  // namespace

void process_buffer(PostrelayState& state, char* text) {
    TRACE(5, "process postrelay buffer: [%s]", masked_request(text).c_str());
    char* cursor = nullptr;
    const char* command = token_split_r(text, " ", &cursor);
    if (!command) return;
    const std::string_view cmd(command);
    if (cmd == "set-sms-timer") {
        TRACE(5, "message: Set Timer");
        const char* interval = token_split_r(nullptr, FIELD_DELIM, &cursor);
        if (!interval) return;
        if (state.timer_running) stop_timer(state);
        state.interval = leading_int(interval);
        sendmessagetoinboxkeeper(state, strprintf("req_sms_data %d", state.interval));
        startRealtimer(state, state.interval);
    } else if (cmd == "post-sms-modem") {
        TRACE(5, "message: Send MDMLINK Modem");
        const char* kind = token_split_r(nullptr, " ", &cursor);
        const char* rest = kind ? token_split_r(nullptr, LAST_FIELD_DELIM, &cursor) : nullptr;
        if (!rest) return;
        post_record_request(state, leading_int(kind), rest);
    } else if (cmd == "set-sms") {
        TRACE(5, "message: Set SMS");
        const char* target = token_split_r(nullptr, " ", &cursor);
        const char* key = target ? token_split_r(nullptr, " ", &cursor) : nullptr;
        const char* value = key ? token_split_r(nullptr, FIELD_DELIM, &cursor) : nullptr;
        if (!value) return;
        set_sms(state, leading_int(target), key, value);
    } else if (cmd == dlr::STATUS_PUSH_REQUEST) {
        TRACE(5, "message: Delivery status");
        post_delivery_status(state, cursor ? cursor : "");
    }
}

void serve_pending_alarm(PostrelayState& state) {
    if (!g_alarm_fired) return;
    // Both flags are cleared without a race because the loop calls this with SIGALRM blocked.
    g_alarm_fired = 0;
    TRACE(5, "Non-Polling Interval Timer Fired.");
    // False when the ticks came during a posting; they are then consumed without asking for a
    // batch.
    if (g_request_due) {
        g_request_due = 0;
        sendmessagetoinboxkeeper(state, strprintf("req_sms_data %d", state.interval));
    }
    // The interval timer re-arms itself.
}

void start_waiting_on_socket(PostrelayState& state) {
    log_sink().open("recvapi", LOG_USER);
    process_clock().sleep_seconds(START_DELAY_SECONDS);
    // Asks for a first batch right away instead of waiting a full interval for the first tick.
    sendmessagetoinboxkeeper(state, strprintf("req_sms_data %d", state.interval));
    if (state.interval != 0) startRealtimer(state, state.interval);

    sigset_t alarm_only, normal;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    char buffer[REQUEST_READ_MAX + 1];
    while (true) {
        // The timer is held off between looking at its flag and waiting, so a
        // tick is never left unserved until the next datagram.
        ::sigprocmask(SIG_BLOCK, &alarm_only, &normal);
        serve_pending_alarm(state);
        pollfd pfd{state.sock, POLLIN, 0};
        // ppoll restores the normal mask and starts waiting in one atomic step. A tick held back
        // until now interrupts it, giving -1, and the next pass serves the flag.
        const int ready = ::ppoll(&pfd, 1, nullptr, &normal);
        ::sigprocmask(SIG_SETMASK, &normal, nullptr);
        if (ready <= 0) {
            TRACE(5, "error reading socket n: %d", ready);
            continue;
        }
        // MSG_DONTWAIT keeps the loop from blocking here, with ticks unserved, should the datagram
        // be gone after the poll.
        const ssize_t n = ::recv(state.sock, buffer, REQUEST_READ_MAX, MSG_DONTWAIT);
        if (n <= 0) {
            TRACE(5, "error reading socket n: %d", static_cast<int>(n));
            continue;
        }
        // Ends the text inside the buffer: 20 bytes put the NUL at index 20, while a full read of
        // 512 overwrites index 511 and keeps 511 characters.
        buffer[n < static_cast<ssize_t>(REQUEST_READ_MAX) ? n : REQUEST_READ_MAX - 1] = '\0';
        process_buffer(state, buffer);
    }
}

inline constexpr const char* POSTRELAY_USAGE =
    "Usage: postrelay [--help | --version]\n"
    "The gateway's delivery client: posts received messages to the customer's server\n"
    "over HTTP or TCP as /var/config/http_server_conf and its target file say.\n"
    "msghub starts it when delivery is switched on; inboxkeeper hands it the\n"
    "messages on /var/run/UNIXSOCKETHTTP. Needs root: it binds that socket.\n";

int postrelay_main(int argc, char** argv) {
    if (const auto status = standard_arguments(argc, argv, "postrelay", POSTRELAY_USAGE)) return *status;
    reset_log_state();
    log_init(Program::postrelay);
    PostrelayState state;
    RealTimer timer;
    state.timer = &timer;
    hold_body_directory(state);

    TRACE(3, "Starting postrelay. argc: %d", argc);
    install_signal(SIGTERM, on_terminate);

    if (!load_settings(state)) {
        TRACE(4, "Raising SIGTERM");
        (void)::raise(SIGTERM);
    }
    TRACE(4, "Open unix socket.");
    if (open_unix_domain_http(state, SOCKET_PATH) < 0) {
        report_startup_failure("postrelay", "bind " + state.at(SOCKET_PATH), errno);
        TRACE(4, "Raising SIGTERM");
        (void)::raise(SIGTERM);
    }
    load_target(state);
    start_waiting_on_socket(state);
    return 0;
}

}  // namespace gw::postrelay
