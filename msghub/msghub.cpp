#include "msghub.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli_common_api.h"
#include "csv_api.h"
#include "delivery_status.h"
#include "driver_records.h"
#include "file_handle.h"
#include "gui_command.h"
#include "job_file.h"
#include "logging.h"
#include "loopback.h"
#include "mailbox_records.h"
#include "messageprocessor.h"
#include "parsing.h"
#include "program_args.h"
#include "send_request.h"
#include "settings.h"
#include "statistics.h"
#include "sysutil.h"
#include "textutil.h"
#include "unix_socket.h"
#include "wire_formats.h"

namespace gw::msghub {

namespace {

// Signal handlers receive no user pointer, so the flag-setting ones reach the hub through this
// one. It is null before installation and after shutdown, which is why they test it first.
HubState* signal_hub = nullptr;

// Uses plain write because stdio is not async-signal-safe: a handler that interrupted a printf
// could deadlock or corrupt its buffer.
void write_stderr(const char* text) {
    const ssize_t ignored = ::write(2, text, std::strlen(text));
    (void)ignored;
}

// Saving allocates memory and writes files, which a handler may not do, so it leaves a mark that
// select_pass acts on in normal context.
extern "C" void on_sigusr1(int) {
    if (signal_hub) signal_hub->save_flag = 1;
}
extern "C" void on_sigusr2(int) { write_stderr("debug: msghub: set_job_fn\n"); }
extern "C" void on_sigterm(int) {
    if (signal_hub) signal_hub->term_flag = 1;
}
// Returning would fault again; the database is safe in its journal.
extern "C" void on_sigsegv(int) { _exit(1); }
// The ended child is not reaped here; check_mdmlink_alive does that. Signals of one kind are not
// queued, so this single flag may stand for several ended children.
extern "C" void on_sigchld(int signum) {
    write_stderr(signum == SIGCHLD ? "debug: msghub: mdmlink_mon(signum:17), setting mdmlink_mon_flag = 1\n" : "");
    if (signal_hub) signal_hub->mdmlink_mon_flag = 1;
}
extern "C" void on_sigalrm(int) {
    if (signal_hub) signal_hub->alarm_flag = 1;
}

// Splits on the space character and drops empty words: "a  b" gives "a" and "b", because the
// second blank ends a word of length zero. The words are views into s, so the text must outlive
// the result.
std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        const auto blank = s.find(' ', pos);
        const auto word = s.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
        if (!word.empty()) words.push_back(word);
        if (blank == std::string_view::npos) break;
        pos = blank + 1;
    }
    return words;
}

// Looks no further than the first line, so "DialoutRequest /dev/ttyS0\n" gives "/dev/ttyS0"
// without the line end. With no second word the result is empty, which dialout_release takes as a
// request for the remembered device.
std::string second_word(std::string_view payload) {
    const auto words = split_blanks(cut_at_nul(payload.substr(0, payload.find_first_of("\r\n"))));
    return words.size() > 1 ? std::string(words[1]) : std::string();
}

int udp_socket(int bind_port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind_port == 0) return fd;
    const sockaddr_in a = loopback_address(bind_port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int unix_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!bind_unix(fd, path, BIND_REPLACE)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A child starts with the signal state of a fresh process.
void reset_child_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGCHLD, SIGALRM, SIGSEGV}) (void)::signal(sig, SIG_DFL);
}

pid_t real_spawn(const std::string& program, const std::string& device) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    reset_child_signals();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(device.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    _exit(127);
}

std::string setting_or(const HubState& hub, const std::string& file, const char* key, const char* fallback) {
    auto value = settings::read(hub.at(file.c_str()).c_str(), key);
    return value && !value->empty() ? *value : std::string(fallback);
}

bool driver_running(const HubState& hub) { return hub.driver_pid > 0; }

// Whether a driver may run on modem 0 now: the pid file is there, the line
// is not lent out and the modem is enabled.
bool driver_allowed(const HubState& hub) {
    PidRecord record;
    return read_pid_record(hub.at(MDMLINK_PID_FILE).c_str(), record) && record.dialout == 0 &&
           hub.modem_enabled[0] == 1;
}

}  // namespace

// A table is needed because the ports are not consecutive: modem 7 has 40409 but modem 8 has
// 40411. Numbers outside 0 to 8 give -1.
int modem_command_port(int modem_number) {
    static constexpr int ports[] = {0, 40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
    if (modem_number < 0 || modem_number >= static_cast<int>(std::size(ports))) return -1;
    return ports[modem_number];
}

void install_signal_handlers(HubState& hub) {
    signal_hub = &hub;
    install_signal(SIGUSR1, on_sigusr1);
    install_signal(SIGUSR2, on_sigusr2);
    install_signal(SIGTERM, on_sigterm);
    install_signal(SIGSEGV, on_sigsegv);
    install_signal(SIGALRM, on_sigalrm);
}

void install_child_handler(HubState& hub) {
    signal_hub = &hub;
    install_signal(SIGCHLD, on_sigchld);
}

// ---- driver supervision ------------------------------------------------

std::string driver_program(const HubState& hub) {
    return setting_or(hub, settings::DRIVER_PROGRAM.file, settings::DRIVER_PROGRAM.key, MDMLINK_PROGRAM);
}

std::string modem_device(const HubState& hub, int index) {
    return setting_or(hub, settings::modem_settings_file(index), settings::MODEM_DEVICE, DEFAULT_DEVICE);
}

std::string postrelay_program(const HubState& hub) {
    return setting_or(hub, settings::POSTRELAY_PROGRAM.file, settings::POSTRELAY_PROGRAM.key, "");
}

bool start_detached(const std::string& program) {
    // The middle child ends at once, so the program is nobody's child here
    // and its end is no SIGCHLD for the driver's supervision.
    const pid_t middle = ::fork();
    if (middle < 0) return false;
    if (middle == 0) {
        reset_child_signals();
        ::setsid();
        if (::fork() != 0) _exit(0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
            if (null_fd > 2) ::close(null_fd);
        }
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

void write_wirelessmodems(HubState& hub, int count) {
    FilePtr f = open_file(hub.at(WIRELESS_MODEMS_FILE), "w+");
    if (!f) return;
    if (count == 1) {
        put(f.get(), (modem_device(hub) + "\n").c_str());
    } else {
        for (int i = 0; i < count && i < 26; ++i)
            put(f.get(), (std::string("/dev/ttyMU1") + static_cast<char>('a' + i) + "\n").c_str());
    }
    // Like a file that cannot be opened: the list is written again at the next start.
    (void)close_file(f);
}

// A missing option counts the same as a disabled modem. Slot 0 decides later whether
// check_mdmlink_alive and dialout_release may start the driver again. An index outside the array
// is ignored.
void read_modem_status(HubState& hub, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= MAX_MODEMS) return;
    std::string value;
    const int found = cli_get_option(hub.at(settings::modem_settings_file(index).c_str()).c_str(),
                                     settings::MODEM_STATUS, value);
    hub.modem_enabled[static_cast<std::size_t>(index)] = found && value == settings::ENABLE ? 1 : 0;
    TRACE(3, "modem %d status: [%s], enabled:%d", index, found ? value.c_str() : "",
          hub.modem_enabled[static_cast<std::size_t>(index)]);
}

pid_t spawn_mdmlink_for_modem(HubState& hub, const std::string& device) {
    TRACE_STDERR("spawn_mdmlink_for_modem(dev_name:[%s]\n", device.c_str());
    return hub.spawn_driver ? hub.spawn_driver(device) : real_spawn(driver_program(hub), device);
}

void start_mdmlink(HubState& hub, const std::string& device) {
    hub.restart_pending = false;
    const std::int64_t started = hub.clock->monotonic_micros();
    const pid_t pid = spawn_mdmlink_for_modem(hub, device);
    if (pid <= 0) return;
    hub.driver_pid = pid;
    hub.driver_started_us = started;
}

void check_mdmlink_alive(HubState& hub) {
    // Every child's end raises SIGCHLD (the command runner's too): reap
    // them all and act only when the driver itself has ended.
    pid_t ended = 0;
    int ended_status = 0;
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid != hub.driver_pid) continue;
        ended = pid;
        ended_status = status;
        hub.driver_pid = 0;
    }
    const bool allowed = driver_allowed(hub);
    if (ended == 0) {
        // None of ours ended; start one only if none runs or waits for its time.
        if (allowed && !driver_running(hub) && !hub.restart_pending) start_mdmlink(hub, modem_device(hub));
        return;
    }
    const long long ran = (hub.clock->monotonic_micros() - hub.driver_started_us) / 1'000'000;
    if (!allowed) {
        TRACE(2, "mdmlink (pid %d) ended, status 0x%x", static_cast<int>(ended), ended_status);
        return;
    }
    if (ran >= MDMLINK_NORMAL_RUN_SECONDS) {
        TRACE(2, "mdmlink (pid %d) ended after %lld s, status 0x%x; started again", static_cast<int>(ended), ran,
              ended_status);
        hub.restart_delay = 0;
        hub.logged_restart_delay = -1;
        hub.logged_restart_status = -1;
        start_mdmlink(hub, modem_device(hub));
        return;
    }
    // A driver that cannot run (no serial device, say) would otherwise be
    // restarted as fast as it fails, each start writing its lines to the
    // log. The start waits for a later pass instead.
    hub.restart_delay = hub.restart_delay == 0 ? MDMLINK_RESTART_FIRST_SECONDS
                                               : std::min(hub.restart_delay * 2, MDMLINK_RESTART_MAX_SECONDS);
    hub.restart_pending = true;
    hub.restart_due_us = hub.clock->monotonic_micros() + std::int64_t{hub.restart_delay} * 1'000'000;
    const bool news = hub.restart_delay != hub.logged_restart_delay || ended_status != hub.logged_restart_status;
    hub.logged_restart_delay = hub.restart_delay;
    hub.logged_restart_status = ended_status;
    TRACE(news ? 2 : 4, "mdmlink (pid %d) ended after %lld s, status 0x%x; next start in %d s",
          static_cast<int>(ended), ran, ended_status, hub.restart_delay);
}

void restart_mdmlink_when_due(HubState& hub) {
    if (!hub.restart_pending || hub.clock->monotonic_micros() < hub.restart_due_us) return;
    hub.restart_pending = false;
    // Meanwhile the line may have been lent out, or a release started one.
    if (driver_running(hub) || !driver_allowed(hub)) return;
    start_mdmlink(hub, modem_device(hub));
}

// Lends the modem port out. The record is marked as dialout before the driver is told to stop, so
// that check_mdmlink_alive, on seeing the driver gone, does not start it again. A file that cannot
// be opened gives -1, which ends the server loop through gui_payload. The device name is just
// logged.
int dialout_request(HubState& hub, std::string_view device) {
    const std::string path = hub.at(MDMLINK_PID_FILE);
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return -1;
    char bytes[PID_RECORD_SIZE] = {};
    const bool got = ::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
    PidRecord record = got ? decode_pid_record(std::string_view(bytes, sizeof bytes)) : PidRecord{};
    const pid_t remembered = record.pid;
    log_debug_syslog("debug: msghub: dialout_request: device name[%.*s], mdmlink pid:%d",
                     static_cast<int>(device.size()), device.data(), static_cast<int>(remembered));
    // With the pid cleared, a repeated request finds 0 in the record and returns at once without
    // signalling a process.
    record.pid = 0;
    record.dialout = 1;
    const std::string out = encode_pid_record(record);
    if (::pwrite(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) TRACE(2, "pid file not written");
    ::close(fd);
    if (remembered == 0) return 0;
    // Only our own driver is signalled: the record is a shared file.
    if (remembered != hub.driver_pid) {
        TRACE(2, "pid %d in the pid file is not the driver this server started (%d); not signalled",
              static_cast<int>(remembered), static_cast<int>(hub.driver_pid));
        return 0;
    }
    ::kill(remembered, SIGTERM);
    // The loop stands still here while the driver shuts down, so the reply to the GUI goes out
    // after this wait. Reaping the child here and clearing driver_pid lets dialout_release see
    // that no driver runs.
    hub.clock->sleep_seconds(2);
    int status = 0;
    if (::waitpid(remembered, &status, 0) == remembered) hub.driver_pid = 0;
    return 0;
}

int dialout_release(HubState& hub, std::string_view device) {
    const std::string path = hub.at(MDMLINK_PID_FILE);
    PidRecord record;
    if (!read_pid_record(path.c_str(), record)) return -1;
    std::string name(device.empty() ? (record.device.empty() ? modem_device(hub) : record.device) : std::string(device));
    log_debug_syslog("debug: msghub: dialout_release: device name:[%s]", name.c_str());
    log_debug_syslog("debug: msghub: dialout_release: mdmlink pid:%d", 0);
    if (!write_pid_record(path.c_str(), PidRecord{name, 0, 0})) return -1;
    log_debug_syslog("debug: msghub: dialout_release: dev name:[%s]", name.c_str());
    if (hub.modem_enabled[0] == 1 && !driver_running(hub)) start_mdmlink(hub, name);
    return 0;
}

std::string send_to_modem_port(HubState& hub, std::string_view text, int modem_number) {
    const int port = modem_command_port(modem_number);
    if (port < 0) return "ERROR";
    hub.clock->sleep_seconds(2);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "ERROR";
    char buf[JOB_LINE_SIZE] = {};
    text = cut_at_nul(text);
    std::memcpy(buf, text.data(), std::min(text.size(), JOB_LINE_SIZE - 1));
    const sockaddr_in to = loopback_address(port);
    const ssize_t ignored = ::sendto(fd, buf, sizeof buf, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    (void)ignored;
    ::close(fd);
    return "SUCCESS";
}

bool send_to_driver(HubState& hub, std::string_view text, std::size_t size) {
    std::string buf(std::max(size, std::size_t{1}), '\0');
    std::memcpy(buf.data(), text.data(), std::min(text.size(), buf.size() - 1));
    const sockaddr_in to = loopback_address(hub.driver_port);
    if (::sendto(hub.modem_cmd_sockfd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        TRACE(2, "send to mdmlink failed: errno:%d, err:[%s]", errno, std::strerror(errno));
        return false;
    }
    return true;
}

// ---- the driver's reports ----------------------------------------------

std::string build_action_buffer(HubState&, std::string_view message) {
    // Collects up to six fields, each of which must be closed by the three-byte delimiter; a tail
    // without one is not taken as a field. Missing fields read as empty and leave zeros in the
    // buffer.
    std::vector<std::string_view> fields;
    std::string_view rest = message;
    while (fields.size() < 6) {
        const auto pos = rest.find(FIELD_DELIM);
        if (pos == std::string_view::npos) break;
        fields.push_back(rest.substr(0, pos));
        rest.remove_prefix(pos + 3);
    }
    auto field = [&](std::size_t i) { return i < fields.size() ? cut_at_nul(fields[i]) : std::string_view(); };
    // Fixed layout for message_processor: byte 0 is the fifth character of the first field
    // ("SMSG1" gives '1'), byte 1 the first character of the sixth field, the sender starts at 2
    // and the text at 52.
    std::string buffer(ACTION_BUFFER_SIZE, '\0');
    if (field(0).size() > 4) buffer[0] = field(0)[4];
    if (!field(5).empty()) buffer[1] = field(5)[0];
    // At most 49 characters fill bytes 2 to 50, so byte 51 stays zero and the sender is terminated
    // before the text starts. The text is clipped in the same way to keep the buffer's last byte
    // zero.
    const auto sender = field(1).substr(0, 49);
    std::memcpy(buffer.data() + 2, sender.data(), sender.size());
    const auto text = field(4).substr(0, ACTION_BUFFER_SIZE - 52 - 1);
    std::memcpy(buffer.data() + 52, text.data(), text.size());
    return buffer;
}

void handle_driver_message(HubState& hub, std::string_view message) {
    if (message.empty()) {
        hub.job_outstanding = 0;
        create_job_from_pending_jobs(hub, 0);
        return;
    }
    const std::string shown(cut_at_nul(message));
    int action = ACTION_NONE;
    RequestContext request;  // a broadcast trigger names its job here
    if (message.starts_with("P_JB")) {
        hub.job_outstanding = 0;
        if (redispatch_job_at_driver(hub)) return;
        create_job_from_pending_jobs(hub, 0);
        return;
    }
    if (message.starts_with(dlr::DLR_REPORT_TAG)) {
        record_recipient_status(hub, cut_at_nul(message));
        return;
    }
    if (message.starts_with("SMSGapi")) {
        TRACE(5, "(SMSapi) Send message to message processor. buff[4]: [%s], TRIGGER_FROM_MDMLINK. Full Buff: [%s]\n",
              shown.c_str() + 4, shown.c_str());
        action = message_processor(hub, message.substr(4), TRIGGER_FROM_MDMLINK, nullptr, &request);
    } else if (message.starts_with("SMSG")) {
        inbox_spool_deliver(hub, message);
        std::vector<std::string_view> fields;
        std::string_view rest = message;
        std::size_t pos;
        while (fields.size() < 6 && (pos = rest.find(FIELD_DELIM)) != std::string_view::npos) {
            fields.push_back(rest.substr(0, pos));
            rest.remove_prefix(pos + 3);
        }
        if (fields.size() < 6) {
            // The driver always sends six fields; a shorter record is not
            // a command.
            TRACE(2, "received record with %zu fields not processed: [%s]", fields.size(), shown.c_str());
            return;
        }
        if (!hub.clock_set_from_message) {
            hub.clock_date = std::string(cut_at_nul(fields[2]).substr(0, 9));
            hub.clock_time = std::string(cut_at_nul(fields[3]).substr(0, 17));
        }
        const std::string buffer = build_action_buffer(hub, message);
        TRACE(5, "(SMSG) Send message to message processor. actionbuff: [%s], TRIGGER_FROM_MDMLINK\n", buffer.c_str());
        action = message_processor(hub, buffer, TRIGGER_FROM_MDMLINK, nullptr, &request);
    } else {
        const std::string_view tail = message.substr(std::min<std::size_t>(4, message.size()));
        TRACE(5, "(SMSG) Send message to message processor. buff[4]: [%s], TRIGGER_FROM_MDMLINK. Full buff: [%s]\n",
              std::string(cut_at_nul(tail)).c_str(), shown.c_str());
        action = message_processor(hub, tail, TRIGGER_FROM_MDMLINK, nullptr, &request);
    }
    if (action == ACTION_SEND_JOB && !request.parked) {
        if (!send_to_driver(hub, request.job_line, JOB_LINE_SIZE)) return;
        remember_job_at_driver(hub, request.job_line);
        count_job_sent(hub);
    }
}

void serve_driver_socket(HubState& hub) {
    char buf[DRIVER_READ_MAX + 1] = {};
    const ssize_t n = ::recv(hub.readfd, buf, DRIVER_READ_MAX, MSG_DONTWAIT);
    // The socket may have nothing to read although select reported it. Without this return the
    // handler would get an empty message and take it as the end of the outstanding job.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    handle_driver_message(hub, std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// ---- GUI and send API --------------------------------------------------

namespace {

// reply sends an answer even if it is empty, no_reply leaves the client without one, and end_loop
// makes serve_gui_socket return -1, which stops the server.
enum class GuiOutcome { reply, no_reply, end_loop };

GuiOutcome csv_export(HubState& hub, std::string& reply) {
    if (FilePtr in = open_file(hub.at(settings::HTTP_TIMEOUT_FILE), "r")) {
        char line[128] = {};
        const bool got = std::fgets(line, sizeof line, in.get()) != nullptr;
        in.reset();
        line[std::strcspn(line, "\n")] = '\0';
        FilePtr out = open_file(hub.at(TMP_HTTP_TIMEOUT_FILE), "w");
        if (!out) return GuiOutcome::end_loop;
        if (got) put(out.get(), line);
        (void)close_file(out);
    }
    if (FilePtr out = open_file(hub.at(settings::HTTP_TIMEOUT_FILE), "w")) {
        put(out.get(), settings::CSV_EXPORT_HTTP_TIMEOUT);
        (void)close_file(out);
    }
    FilePtr location = open_file(hub.at(CSV_EXPORT_LOCATION_FILE), "w");
    if (!location) return GuiOutcome::no_reply;
    put(location.get(), (std::string(CSV_EXPORT_FILE) + "\n").c_str());
    (void)close_file(location);
    addressbook_export_csv(hub.book, hub.at(CSV_EXPORT_FILE));
    hub.run_command(CSV_TAR_COMMAND);
    reply = CSV_EXPORT_FILE;
    return GuiOutcome::reply;
}

GuiOutcome gui_payload(HubState& hub, std::string_view payload, std::string& reply) {
    payload = cut_at_nul(payload);
    if (payload.starts_with("send-sms")) {
        // "OK" tells the front end the request was taken; a refused one
        // gets the empty reply of a dropped request.
        if (const int api = api_ProcessTrigs(hub, payload)) {
            if (api > 0) reply = "OK";
        } else if (hub.job_outstanding == 1) {
            if (store_pending_job(hub, payload)) reply = "OK";
        } else if (prepare_send_job(hub, payload) > 0) {
            dispatch_send_job(hub, payload);
        }
        return GuiOutcome::reply;
    }
    if (payload.starts_with("CSVFILE")) {
        CsvImport csv;
        csv.paths.format_file = hub.at(CSV_FORMAT_FILE);
        csv.paths.empty_marker = hub.at(CSV_EMPTY_MARKER);
        csv.paths.space_marker = hub.at(CSV_SPACE_MARKER);
        parse_csv(csv, hub.book, hub.at(CSV_IMPORT_FILE));
        if (const int fd = ::open(hub.at(CSV_IMPORT_FILE).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); fd >= 0) ::close(fd);
        ::unlink(hub.at(CSV_FORMAT_FILE).c_str());
        return GuiOutcome::reply;
    }
    if (payload.starts_with("CSVEXPORT")) return csv_export(hub, reply);
    if (payload.starts_with("DialoutRequest"))
        return dialout_request(hub, second_word(payload)) < 0 ? GuiOutcome::end_loop : GuiOutcome::reply;
    if (payload.starts_with("DialoutRelease"))
        return dialout_release(hub, second_word(payload)) < 0 ? GuiOutcome::end_loop : GuiOutcome::reply;
    reply = gui_command_parser(hub, payload);
    if (reply.size() > GUI_REPLY_MAX) reply.resize(GUI_REPLY_MAX);
    return GuiOutcome::reply;
}

// Both addresses are in network byte order, so they compare directly. Local clients share one
// address, and the port tells them apart.
bool same_sender(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// Handles one payload without a socket. send_reply is false both for no_reply and for end_loop, so
// the caller cannot tell these two apart.
std::string handle_gui_payload(HubState& hub, std::string_view payload, bool& send_reply) {
    std::string reply;
    const GuiOutcome outcome = gui_payload(hub, payload, reply);
    send_reply = outcome == GuiOutcome::reply;
    return reply;
}

int serve_gui_socket(HubState& hub) {
    int waiting = 0;
    ::ioctl(hub.gui_handler_fd, FIONREAD, &waiting);
    (void)std::fprintf(stderr, "FIONREAD - n - %d\n", waiting);
    if (waiting <= 0) {
        // An empty datagram leaves the socket readable for ever unless it
        // is taken off: select would return at once on every pass.
        char ignored;
        if (::recv(hub.gui_handler_fd, &ignored, sizeof ignored, MSG_PEEK | MSG_DONTWAIT) != 0) return 0;
        ::recv(hub.gui_handler_fd, &ignored, sizeof ignored, MSG_DONTWAIT);
        TRACE(2, "empty datagram where a length was due; dropped");
        return 0;
    }
    for (int served = 0; served < GUI_REQUESTS_PER_PASS; ++served) {
        char length_text[GUI_LENGTH_MAX + 1] = {};
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = ::recvfrom(hub.gui_handler_fd, length_text, GUI_LENGTH_MAX, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) break;
        if (got == 0) {
            TRACE(2, "empty datagram where a length was due; dropped");
            continue;
        }
        long length = std::strtol(length_text, nullptr, 10);
        if (length < 0) length = 0;

        // The payload must follow from the same sender within a short
        // bound; otherwise the length datagram is dropped.
        pollfd p{hub.gui_handler_fd, POLLIN, 0};
        if (::poll(&p, 1, hub.gui_payload_wait_ms) <= 0) {
            TRACE(2, "no payload after the length datagram [%s]; dropped", length_text);
            break;
        }
        sockaddr_in payload_from{};
        socklen_t payload_len = sizeof payload_from;
        char probe;
        if (::recvfrom(hub.gui_handler_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&payload_from),
                       &payload_len) < 0)
            break;
        if (!same_sender(from, payload_from)) {
            TRACE(2, "length datagram [%s] not followed by its payload; dropped", length_text);
            continue;
        }
        std::string payload(static_cast<std::size_t>(length) + 1, '\0');
        const ssize_t n = ::recv(hub.gui_handler_fd, payload.data(), static_cast<std::size_t>(length), MSG_DONTWAIT);
        if (n < 0) break;
        payload.resize(static_cast<std::size_t>(n));

        std::string reply;
        const GuiOutcome outcome = gui_payload(hub, payload, reply);
        if (outcome == GuiOutcome::end_loop) return -1;
        if (outcome == GuiOutcome::no_reply) continue;
        if (::sendto(hub.gui_handler_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len) < 0)
            TRACE(2, "reply not sent: errno:%d", errno);
    }
    return 0;
}

// ---- the LB peer ---------------------------------------------------------

namespace {

// "a.b.c.d:first:second": the peer's unit and its two numbers.
void keep_lb_address(HubState& hub, std::string_view word) {
    const std::string result(word);
    const auto c1 = result.find(':');
    const auto c2 = c1 == std::string::npos ? c1 : result.find(':', c1 + 1);
    in_addr address{};
    if (c1 != std::string::npos) inet_pton(AF_INET, result.substr(0, c1).c_str(), &address);
    hub.lb.address = address.s_addr;
    hub.lb.first = c1 == std::string::npos ? 0 : leading_int(std::string_view(result).substr(c1 + 1), 16);
    hub.lb.second = c2 == std::string::npos ? 0 : leading_int(std::string_view(result).substr(c2 + 1), 16);
}

// The outbox record takes the first number as its status; recording the
// API status resets the kept result.
void lb_job_done(HubState& hub, int id) {
    const int value = hub.lb.first;
    if (id > 0) update_api_stat(hub, static_cast<std::uint32_t>(id), API_STATUS_LB_DONE);
    set_outbox_status(hub, value);
}

// The peer's result for message id: its API status and the outbox record
// that waits for it.
void record_lb_result(HubState& hub, int id, int code, std::string_view word5) {
    hub.lb.code = code;
    switch (code) {
        case 2:
            if (id > 0) update_api_stat(hub, static_cast<std::uint32_t>(id), API_STATUS_LB_FAILED);
            set_outbox_status(hub, 5);
            break;
        case -1:
            if (!word5.starts_with("ERROR")) break;
            if (id > 0) update_api_stat(hub, static_cast<std::uint32_t>(id), API_STATUS_LB_ERROR);
            if (!hub.lb.outbox_path.empty()) ::unlink(hub.lb.outbox_path.c_str());
            hub.lb.outbox_path.clear();
            break;
        case 0:
            keep_lb_address(hub, word5);
            lb_job_done(hub, id);
            break;
        case 1:
            hub.lb.first = leading_int(word5, 16);
            lb_job_done(hub, id);
            break;
        default: break;
    }
}

}  // namespace

void handle_lb_message(HubState& hub, std::string_view message) {
    message = cut_at_nul(message);
    if (message.find("LB_UP") != std::string_view::npos || message.find("LB_OK") == std::string_view::npos) return;
    const auto words = split_blanks(message);
    for (std::size_t i = 0; i < words.size(); ++i)
        log_debug_syslog("debug: msghub: lb: argv[%zu]:[%.*s]", i, static_cast<int>(words[i].size()), words[i].data());
    const bool request = words.size() >= 2 && words[1].starts_with("request");
    if (words.size() < 3) {
        if (words.size() == 1 || request) create_job_from_pending_jobs(hub, 1);
        return;
    }
    if (words.size() > 3)
        record_lb_result(hub, leading_int(words[2], 16), leading_int(words[3], 16),
                         words.size() > 4 ? words[4] : std::string_view());
    if (request) create_job_from_pending_jobs(hub, 1);
}

void serve_lb_socket(HubState& hub) {
    char buf[LB_READ_MAX + 1] = {};
    const ssize_t n = ::recv(hub.lb_handler_fd, buf, LB_READ_MAX, MSG_DONTWAIT);
    // An error or an empty datagram is logged and dropped; the spare byte of buf lets the later
    // log call print the text as a string.
    if (n <= 0) {
        log_debug_syslog("debug: msghub: %d: serve_lb_socket: recvfrom lb: n:%d, errno:%d, err:[%s]\n", __LINE__,
                         static_cast<int>(n), errno, std::strerror(errno));
        return;
    }
    const std::string_view text(buf, static_cast<std::size_t>(n));
    log_debug_syslog("debug: msghub: %d: serve_lb_socket: recvfrom lb: n:%d, buf:[%s], argc:%zu\n", __LINE__,
                     static_cast<int>(n), buf, split_blanks(cut_at_nul(text)).size());
    handle_lb_message(hub, text);
}

// ---- the loop ---------------------------------------------------------------

int open_sockets(HubState& hub, std::string* failed) {
    const auto fail = [&](std::string what) {
        if (failed) *failed = std::move(what);
        return -1;
    };
    hub.sql_sockfd = unix_socket(hub.at(SQL_SOCK_PATH));
    if (hub.sql_sockfd < 0) return fail(hub.at(SQL_SOCK_PATH));
    hub.inboxsql_sockfd = unix_socket(hub.at(INBOXSQL_SOCK_PATH));
    if (hub.inboxsql_sockfd < 0) return fail(hub.at(INBOXSQL_SOCK_PATH));
    hub.lb_handler_fd = udp_socket(LB_IN_PORT);
    if (hub.lb_handler_fd < 0) return fail("UDP 127.0.0.1:" + std::to_string(LB_IN_PORT));
    hub.lb_fd = udp_socket(0);
    if (hub.lb_fd < 0) return fail("UDP (LB peer)");
    hub.gui_handler_fd = udp_socket(GUI_PORT);
    if (hub.gui_handler_fd < 0) return fail("UDP 127.0.0.1:" + std::to_string(GUI_PORT));
    hub.readfd = unix_socket(hub.at(DRIVER_REPORT_PATH));
    if (hub.readfd < 0) return fail(hub.at(DRIVER_REPORT_PATH));
    TRACE_STDERR("sql_sockfd:%d, inboxsql_sockfd:%d, lb_handler_fd:%d, lb_fd:%d, gui_handler_fd:%d, readfd:%d\n",
                 hub.sql_sockfd, hub.inboxsql_sockfd, hub.lb_handler_fd, hub.lb_fd, hub.gui_handler_fd, hub.readfd);
    hub.modem_cmd_sockfd = udp_socket(0);
    return hub.modem_cmd_sockfd < 0 ? fail("UDP (driver commands)") : 0;
}

int select_pass(HubState& hub) {
    fd_set read_set;
    FD_ZERO(&read_set);
    int top = -1;
    for (int fd : {hub.readfd, hub.lb_handler_fd, hub.gui_handler_fd}) {
        if (fd < 0) continue;
        FD_SET(fd, &read_set);
        top = std::max(top, fd);
    }
    timeval timeout{SELECT_SECONDS, 0};
    const int ready = ::select(top + 1, &read_set, nullptr, nullptr, &timeout);

    if (hub.term_flag) return -1;
    if (hub.save_flag) {
        gui_command_parser(hub, SAVE_ADDRESS_BOOK_COMMAND);
        hub.save_flag = 0;
        ::unlink(hub.at(SAVE_FLAG_FILE).c_str());
        return 0;
    }
    if (hub.mdmlink_mon_flag) {
        hub.mdmlink_mon_flag = 0;
        check_mdmlink_alive(hub);
    }
    restart_mdmlink_when_due(hub);
    if (hub.alarm_flag) {
        hub.alarm_flag = 0;
        hub.run_command(MSNTP_COMMAND);
    }
    // Records the inbox refused go over as soon as it takes them again; those
    // it took are watched until they settle.
    if (!hub.inbox_spool.idle()) inbox_spool_flush(hub);
    // A stored job held back by an undeletable row goes once the row goes.
    if (hub.undeleted_rowid != 0 && hub.job_outstanding == 0) create_job_from_pending_jobs(hub, 0);
    if (ready <= 0) return 0;
    log_debug_syslog("debug Above FDSET readfd:%d", hub.readfd);
    if (hub.readfd >= 0 && FD_ISSET(hub.readfd, &read_set)) serve_driver_socket(hub);
    if (hub.gui_handler_fd >= 0 && FD_ISSET(hub.gui_handler_fd, &read_set) && serve_gui_socket(hub) < 0) return -1;
    if (hub.lb_handler_fd >= 0 && FD_ISSET(hub.lb_handler_fd, &read_set)) serve_lb_socket(hub);
    return 0;
}

// Returns 0 for a termination signal and for a stop from the GUI alike; msghub_main tells them
// apart by term_flag.
int start_waiting_on_select(HubState& hub) {
    while (select_pass(hub) == 0) {
    }
    return 0;
}

// Can be called after a partial start, since unopened sockets and unattached pointers are skipped.
// hp_jobexist may point at the hub's own array, which is not shared memory and must not go to
// shmdt. The segments are detached but not removed, so other processes keep theirs.
void close_hub(HubState& hub) {
    for (int* fd : {&hub.sql_sockfd, &hub.inboxsql_sockfd, &hub.lb_handler_fd, &hub.lb_fd, &hub.gui_handler_fd,
                    &hub.readfd, &hub.modem_cmd_sockfd})
        close_fd(*fd);
    hub.db.reset();
    if (hub.modem_ready) ::shmdt(const_cast<char*>(hub.modem_ready));
    hub.modem_ready = nullptr;
    if (hub.hp_jobexist && hub.hp_jobexist != hub.hp_local.data())
        ::shmdt(const_cast<std::uint16_t*>(hub.hp_jobexist));
    hub.hp_jobexist = nullptr;
}

namespace {

// Key 99: one status byte per modem, '0' until the driver is up.
bool attach_modem_ready(HubState& hub) {
    // Tries to create the segment and, if it exists, opens the existing one. The status byte of an
    // earlier run may still be in it, so it is set to '0' in both cases. shmat reports failure as
    // -1 cast to a pointer, not as null.
    int id = ::shmget(MODEM_STATUS_SHM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0 && errno == EEXIST) id = ::shmget(MODEM_STATUS_SHM_KEY, 1, 0666);
    if (id < 0) return false;
    void* p = ::shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return false;
    hub.modem_ready = static_cast<volatile char*>(p);
    hub.modem_ready[0] = '0';
    return true;
}

bool attach_hp_jobexist(HubState& hub) {
    const int id = ::shmget(HP_JOBEXIST_SHM_KEY, HP_JOBEXIST_SHM_SIZE, IPC_CREAT | 0777);
    if (id < 0) return false;
    void* p = ::shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return false;
    hub.hp_jobexist = static_cast<volatile std::uint16_t*>(p);
    return true;
}

bool create_pid_file(HubState& hub) {
    FilePtr f = open_file(hub.at(MDMLINK_PID_FILE), "w");
    if (!f) return false;
    const std::string zeros(PID_FILE_SIZE, '\0');
    const bool ok = std::fwrite(zeros.data(), 1, zeros.size(), f.get()) == zeros.size();
    return close_file(f) && ok;
}

// Unpacks a saved address book and creates the directories and files, so it has to run before
// addressbook_load. The working directory is noted first and restored afterwards. The commands'
// results are not examined, so mkdir on an existing directory does not stop the start.
void init_state_files(HubState& hub) {
    char cwd[PATH_MAX] = {};
    const bool have_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    for (const char* command : {"cd /var/;tar xvf AddressBook.tar;rm -f AddressBook.tar;", "mkdir /var/AddressBook",
                                "touch /var/AddressBook/Address_Book", "> /var/run/init_address_book",
                                "mkdir /var/Jobs/"})
        hub.run_command(command);
    init_counter_files(hub);
    if (have_cwd && ::chdir(cwd) != 0) TRACE(2, "cannot return to [%s]", cwd);
}

// With no interval set the timer fires once, after a second; the handler's flag then makes
// select_pass run the time client a single time.
void start_msntp_timer() {
    itimerval timer{};
    timer.it_value.tv_sec = 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

inline constexpr const char* MSGHUB_USAGE =
    "Usage: msghub [--help | --version]\n"
    "The gateway's server: takes send requests from the web GUI and the send API\n"
    "(UDP 127.0.0.1:20205), keeps the job store and the address book, starts and\n"
    "supervises the modem driver and hands received messages to the inbox.\n"
    "Runs in the foreground until SIGTERM (exit status 1). Needs root: it creates\n"
    "System V shared memory and files under /var.\n"
    "Settings: /var/config/general_conf (log_level, driver-program, postrelay-program),\n"
    "/var/config/mdm0_initstrings (status, device).\n";

int msghub_main(int argc, char** argv) {
    if (const auto status = standard_arguments(argc, argv, "msghub", MSGHUB_USAGE)) return *status;
    reset_log_state();
    HubState hub;
    hub.run_command = run_system;

    hub.run_command("touch /var/run/init_address_book");
    log_init(Program::msghub);
    install_signal_handlers(hub);

    ::unlink(hub.at(WIRELESS_MODEMS_FILE).c_str());
    write_wirelessmodems(hub, 1);
    hub.number_of_modems = 1;

    if (!attach_modem_ready(hub)) {
        report_startup_failure("msghub", "create or attach the modem-ready shared memory (key 99)", errno);
        return 1;
    }
    hub.run_command("killall -9 mdmlink msntp 1>/dev/null 2>/dev/null");
    if (!create_pid_file(hub)) {
        report_startup_failure("msghub", std::string("create ") + hub.at(MDMLINK_PID_FILE), errno);
        return 1;
    }
    init_state_files(hub);
    hub.book.paths.dir = hub.at(ADDRESSBOOK_DIR);
    hub.book.paths.init_marker = hub.at(INIT_ADDRESS_BOOK_MARKER);
    addressbook_load(hub.book);
    hub.international_digits = settings::international_digit_limit(hub.at(settings::INTERNATIONAL_DIALING).c_str());

    if (!init_sqlite(hub)) {
        report_startup_failure("msghub", std::string("open ") + hub.at(PENDING_JOBS_DB), errno);
        std::exit(1);
    }
    count_pending_jobs(hub);
    if (!attach_hp_jobexist(hub)) {
        report_startup_failure("msghub", "create or attach the job-flag shared memory (key 12)", errno);
        close_hub(hub);
        return 1;
    }
    init_hp_jobexist(hub);

    std::string failed_socket;
    if (open_sockets(hub, &failed_socket) < 0) {
        const int err = errno;
        TRACE(1, "socket set-up failed: errno:%d, err:[%s]", err, std::strerror(err));
        report_startup_failure("msghub", "open the socket " + failed_socket, err);
        close_hub(hub);
        return 1;
    }

    read_modem_status(hub, 0);
    start_mdmlink(hub, modem_device(hub));
    start_msntp_timer();

    TRACE_STDERR("Before mdmlink_mon\n");
    install_child_handler(hub);
    start_waiting_on_select(hub);

    const bool terminated = hub.term_flag != 0;
    close_hub(hub);
    signal_hub = nullptr;
    return terminated ? 1 : 0;
}

}  // namespace gw::msghub
