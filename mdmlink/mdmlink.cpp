#include "mdmlink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "clock.h"
#include "concat_join.h"
#include "driver.h"
#include "driver_records.h"
#include "logging.h"
#include "loopback.h"
#include "parsing.h"
#include "program_args.h"
#include "receive_cmt_sms.h"
#include "receive_stored_sms.h"
#include "send_queue.h"
#include "settings.h"
#include "status_report.h"
#include "sysutil.h"
#include "textutil.h"
#include "unix_peer.h"
#include "unix_socket.h"
#include "utilities.h"

namespace gw::mdmlink {

namespace {

volatile sig_atomic_t exit_requested = 0;
sockaddr_un server_address{};

std::int64_t now_s() { return process_clock().now_seconds(); }

void mark_down_and_detach() {
    DriverState& d = drv();
    set_modem_status_byte('0');
    close_fd(d.server_fd);
    if (d.modem_status) shmdt(const_cast<char*>(d.modem_status));
    d.modem_status = nullptr;
}

// Runs in normal context, from the loop or from an interrupted wait.
void exit_if_requested() {
    if (!exit_requested) return;
    mark_down_and_detach();
    TRACE(1, "calling exit(0)\n");
    std::exit(0);
}

// Standard profile: the port went away (a USB modem unplugged or reset).
// The server starts a new driver, which waits for the device to come back.
[[noreturn]] void serial_port_lost(const char* what, int err) {
    TRACE(1, "Serial port %s went away (%s: %s); exiting so that the driver is started again",
          drv().global_ttySX.c_str(), what, err == 0 ? "hang-up" : std::strerror(err));
    mark_down_and_detach();
    std::exit(2);
}

// Static: the appliance's binary links msghub's handlers of the same names.
extern "C" {

static void on_sigterm(int) {
    // Mark the modem down at once; the orderly exit follows in normal context.
    set_modem_status_byte('0');
    exit_requested = 1;
}

static void on_sigsegv(int) {
    set_modem_status_byte('0');
    static const char text[] = "segment violation\ncalling exit(0)\n";
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    _exit(0);
}

static void on_sigusr1(int) { write_statistics_file(); }

}  // extern "C"

int msghub_open_commfd() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const sockaddr_in addr = loopback_address(DRIVER_COMMAND_PORT);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        TRACE(3, "bind fails\n");
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void write_pid_file_record() {
    DriverState& d = drv();
    PidRecord record{d.global_ttySX, static_cast<std::uint16_t>(getpid()), 0};
    if (!write_pid_record(MDMLINK_PID_FILE, record)) return;
    TRACE(4, "device name:[%s]", d.global_ttySX.c_str());
    TRACE(4, "mdmlink pid:%d", static_cast<int>(getpid()));
}

// The text after the second blank-separated word, as the commands carry
// their value.
std::string rest_after_two_words(const std::string& text) {
    std::size_t pos = 0;
    for (int word = 0; word < 2; ++word) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos >= text.size()) return {};
        while (pos < text.size() && text[pos] != ' ') ++pos;
        if (pos >= text.size()) return {};
        ++pos;  // the blank that ended the word
    }
    return text.substr(pos);
}

void queue_time_loopback() {
    DriverState& d = drv();
    std::string number;
    if (read_status_value(d.modem_settings_path.c_str(), settings::MODEM_SIM_NUMBER, &number,
                          128) != 0)
        return;
    if (number.find_first_of("0123456789") == std::string::npos) return;
    static constexpr const char* LOOPBACK = "TIMESETTINGS_LOOP_BACK_MSG";
    char line[256];
    // A longer line is cut to the buffer.
    (void)std::snprintf(line, sizeof line, "message 0^|^%s^|^0^|^%d^|^%s", number.c_str(),
                  static_cast<int>(std::strlen(LOOPBACK)), LOOPBACK);
    sendqueue_jobs_process_cmd(line);
}

bool attach_sharedmemory() {
    DriverState& d = drv();
    const int id = shmget(HP_JOBEXIST_SHM_KEY, HP_JOBEXIST_SHM_SIZE, 0);
    if (id < 0) {
        report_startup_failure("mdmlink", "find msghub's job flags (shared memory key 12; is msghub running?)", errno);
        TRACE(2, "calling exit(1) because shm_fd is -1\n");
        std::exit(1);
    }
    void* p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) {
        report_startup_failure("mdmlink", "attach msghub's job flags (shared memory key 12)", errno);
        TRACE(2, "calling exit(0) because hp_jobexist is -1\n");
        std::exit(0);
    }
    d.hp_jobexist = static_cast<const volatile std::uint16_t*>(p);
    return true;
}

void attach_modem_status() {
    DriverState& d = drv();
    const int id = shmget(MODEM_STATUS_SHM_KEY, static_cast<std::size_t>(d.modem_count), 0666);
    if (id < 0) {
        report_startup_failure("mdmlink", "find the modem status shared memory (key 99)", errno);
        std::exit(0);
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        report_startup_failure("mdmlink", "attach the modem status shared memory (key 99)", errno);
        std::exit(0);
    }
    d.modem_status = static_cast<volatile char*>(p);
}

}  // namespace

int start_unix_domain(const char* path) {
    DriverState& d = drv();
    d.server_fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    // A name too long is left empty: every send to it fails.
    (void)unix_address(path, server_address);
    TRACE(4, "cliAddr_domain.sun_path:[%s]\n", server_address.sun_path);
    if (d.server_fd < 0) {
        TRACE(2, "Cannot open AF_UNIX Socket\n");
        return -1;
    }
    return 0;
}

int read_international_limit() { return settings::international_digit_limit(); }

void request_pending_job() { msghub_send_message("P_JB"); }

int msghub_send_message(const std::string& text) {
    DriverState& d = drv();
    TRACE(3, "Send Message to SMS Server: [%s]", text.c_str());
    if (d.server_fd < 0 ||
        ::sendto(d.server_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&server_address),
                 sizeof server_address) < 0) {
        TRACE(3, "Message to SMS Server failed.");
        return -1;
    }
    return 0;
}

std::string received_record(int modem_index, const std::string& sender, const std::string& date,
                            const std::string& time, const std::string& text, int encoding) {
    std::string out = "SMSG" + std::to_string(modem_index);
    for (const std::string* field : {&sender, &date, &time, &text}) {
        out += FIELD_DELIM;
        out += *field;
    }
    out += FIELD_DELIM;
    out += std::to_string(encoding);
    out += FIELD_DELIM;
    return out;
}

bool server_has_read(const SocketFileId& sent_to, bool known) {
    DriverState& d = drv();
    Clock& clock = process_clock();
    const std::int64_t start = clock.now_seconds();
    std::int64_t pause = SERVER_READ_FIRST_POLL_MICROS;
    while (true) {
        const int unread = unread_by_peer(d.server_fd);
        if (unread < 0) return true;  // cannot be told
        if (unread == 0) {
            // Read, or dropped with the socket of a server that ended.
            SocketFileId now_at;
            return !known || (socket_file_id(server_address.sun_path, now_at) && now_at == sent_to &&
                              unix_peer_bound(server_address.sun_path));
        }
        if (clock.now_seconds() - start >= SERVER_READ_WAIT_SECONDS) return true;
        clock.sleep_micros(pause);
        pause = std::min(pause * 2, SERVER_READ_POLL_MICROS);
    }
}

int send_received_message(const std::string& sender, const std::string& date, const std::string& time,
                          const std::string& text, int encoding) {
    DriverState& d = drv();
    SocketFileId sent_to;
    const bool known = socket_file_id(server_address.sun_path, sent_to);
    int r = msghub_send_message(received_record(d.modem_index, sender, date, time, text, encoding));
    if (r == 0 && !server_has_read(sent_to, known)) {
        TRACE(3, "The server ended before it read the message.");
        r = -1;
    }
    // A message the server did not take comes back and is counted then.
    if (r == 0) ++d.interval_received;
    if (r != 0 && d.unreported_since == 0) d.unreported_since = now_s();
    return r;
}

void msghub_dispatch_command(const std::string& text) {
    DriverState& d = drv();
    TRACE(2, "Processing command from SMS Server: [%s]", text.c_str());
    if (text.find("cmd") != std::string::npos) {
        TRACE(2, "Process CMD");
        // The server's GUI command sends "sig_strength_cmd"; older peers
        // the longer word. Both select the signal command.
        if (text.find("signal_strength_cmd") != std::string::npos ||
            text.find("sig_strength_cmd") != std::string::npos) {
            TRACE(3, "Signal strength requested");
            if (text.find("AT") == std::string::npos && text.find("at") == std::string::npos) return;
            const std::string rest = rest_after_two_words(text);
            if (!rest.empty()) d.signal_command = rest.substr(0, SIGNAL_COMMAND_MAX);
            return;
        }
        if (text.find("reset_modem") != std::string::npos) {
            TRACE(2, "Modem reset requested from SMS Server.");
            resetmodem(d.ttyfd);
            return;
        }
        if (text.find("set_international_num_dial") != std::string::npos) {
            TRACE(3, "Setting international number dialing.");
            d.intl_max_digits = leading_int(rest_after_two_words(text));
            return;
        }
        if (text.find("set_pdu_mode") != std::string::npos) {
            TRACE(3, "PDU/Text mode changed.");
            // The mode itself lives in the settings file: read it again
            // now, so the loop re-initialises the modem when it changed.
            get_pdu_mode();
            return;
        }
    }
    TRACE(2, "Finished processing message from msghub");
    sendqueue_jobs_process_cmd(text);
}

void msghub_process_cmds() {
    DriverState& d = drv();
    char buf[5120] = {};
    const ssize_t n = ::recv(d.command_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return;
    msghub_dispatch_command(std::string(buf, ::strnlen(buf, static_cast<std::size_t>(n))));
}

void wait_before_retry(int maxtime, int mintime) {
    DriverState& d = drv();
    const std::int64_t start = now_s();
    TRACE(4, "Wait before retry. maxtime: %d, mintime: %d\n", maxtime, mintime);
    int timeout = maxtime;
    while (true) {
        timeval tv{timeout, 0};
        const int ready = d.io->wait_readable(d.ttyfd, &tv);
        if (ready < 0 && errno == EINTR) {
            exit_if_requested();
            const auto elapsed = static_cast<int>(now_s() - start);
            timeout = std::max(0, maxtime - elapsed);
            continue;
        }
        if (ready <= 0) break;
        TRACE(4, "FD_ISSET(ttyfd:%d)\n", d.ttyfd);
        receive_new_sms();
        const auto elapsed = static_cast<int>(now_s() - start);
        if (elapsed > mintime) break;
        timeout = mintime - elapsed;
    }
    TRACE(5, "Actual Time Waited: %d)\n", static_cast<int>(now_s() - start));
}

void check_allow_send_timeout(int fd) {
    DriverState& d = drv();
    if (d.sim_enabled == 1) return;
    const std::int64_t e = now_s() - d.sim_status_time;
    if (e < 0 || e > CLOCK_STEP_SECONDS) {
        d.sim_status_time = now_s();
    } else if (e > WATCHDOG_SECONDS) {
        TRACE(2, "allow send timed out. Calling resetmodem(ttyfd:%d) because select returned 0\n", fd);
        resetmodem(fd);
        d.sim_status_time = now_s();
    }
}

time_t main_loop_wait_seconds() {
    // Paced: the next message, or the announcements seen meanwhile, without a pause.
    return sendqueue_send_due() || CMTI_process_due() ? 0 : 1;
}

void main_loop_pass() {
    DriverState& d = drv();
    exit_if_requested();

    char trigger[128];
    (void)std::snprintf(trigger, sizeof trigger, "%s.%d", REREGISTER_TRIGGER, d.modem_index);
    if (::unlink(trigger) == 0) {
        TRACE(3, "Re-register modem. Call reset modem.");
        resetmodem2(d.ttyfd, "AT+CFUN=1");
    }

    if (d.standard_profile && d.port_lost && ::access(d.global_ttySX.c_str(), F_OK) != 0 && errno == ENOENT)
        d.port_lost("device node", ENOENT);

    bool serial_ready = false;
    bool command_ready = false;
    while (true) {
        fd_set set;
        FD_ZERO(&set);
        int maxfd = -1;
        for (int fd : {d.command_fd, d.ttyfd}) {
            if (fd < 0) continue;
            FD_SET(fd, &set);
            maxfd = std::max(maxfd, fd);
        }
        timeval tv{main_loop_wait_seconds(), 0};
        const int r = ::select(maxfd + 1, &set, nullptr, nullptr, &tv);
        if (r < 0 && errno == EINTR) {
            exit_if_requested();
            TRACE(5, "Select was interupted.");
            continue;
        }
        if (r > 0) {
            serial_ready = d.ttyfd >= 0 && FD_ISSET(d.ttyfd, &set);
            command_ready = d.command_fd >= 0 && FD_ISSET(d.command_fd, &set);
        }
        break;
    }
    main_loop_steps(serial_ready, command_ready);
}

void main_loop_steps(bool serial_ready, bool command_ready) {
    DriverState& d = drv();
    // The receive side's pace; a send job keeps the pace it began with.
    if (!sendqueue_state().front_in_flight) read_send_pace();
    if (!sendqueue_state().front_in_flight) concat_read_settings();
    if (serial_ready) receive_new_sms();
    if (command_ready) msghub_process_cmds();
    if (d.pdu_mode_status_config != d.pdu_mode_applied || d.reinit_wanted) issue_init_commands(d.ttyfd);
    sendqueue_send_next();
    if (d.pdu_mode_status_config == 0 && d.text_charset_wanted != d.text_charset_set &&
        !sendqueue_state().front_in_flight)  // the job's own set stays until it ends
        set_text_encoding(d.text_charset_wanted);
    CMTI_process_queue();
    delivery_main_loop();
    concat_main_loop_pass();
    // Paced, a send burst goes first: a due sweep waits while messages are
    // due, for at most another sweep period.
    const std::int64_t since_sweep = now_s() - d.last_stored_sweep;
    if (since_sweep > STORED_SWEEP_SECONDS && (!sendqueue_send_due() || since_sweep > 2 * STORED_SWEEP_SECONDS)) {
        receive_new_sms();
        process_rec_unread(d.ttyfd);
        d.last_stored_sweep = now_s();
    }
    if (d.unreported_since != 0 && now_s() - d.unreported_since >= UNREPORTED_RETRY_SECONDS) {
        // A modem may turn its new-message routing off after a report that
        // was never acknowledged: set it again, and try the stored ones now
        // rather than at the next sweep. A hand-off failing again re-arms it.
        TRACE(3, "Retrying messages the server did not take.");
        d.unreported_since = 0;
        issue_init_commands(d.ttyfd);
        receive_new_sms();
        process_rec_unread(d.ttyfd);
    }
    if (d.standard_profile && d.sim_enabled == 0 && d.modem_ready == 1 &&
        now_s() - d.last_readiness_poll >= READINESS_POLL_SECONDS)
        poll_sim_readiness(d.ttyfd);
    if (d.sim_enabled == 0) check_allow_send_timeout(d.ttyfd);
    const auto minutes = static_cast<int>((now_s() - d.last_signal_update) / 60);
    if (minutes >= SIGNAL_UPDATE_MINUTES) {
        update_signal_strength(d.ttyfd);
        update_rates(minutes);
        d.interval_sent = d.interval_received = d.interval_failed = 0;
        d.last_signal_update = now_s();
        d.routing_check_at = 0;  // this check stands for the one after the start
        check_message_routing(d.ttyfd);
    }
    if (d.routing_check_at != 0 && now_s() >= d.routing_check_at) {
        d.routing_check_at = 0;
        check_message_routing(d.ttyfd);
    }
}

inline constexpr const char* MDMLINK_USAGE =
    "Usage: mdmlink DEVICE\n"
    "       mdmlink --help | --version\n"
    "The gateway's modem driver for the serial device DEVICE (e.g. /dev/ttyS0).\n"
    "msghub starts it and restarts it when it ends; it needs msghub's shared memory,\n"
    "pid file and socket, so it is not started by hand on a running gateway.\n";

int mdmlink_main(int argc, char** argv) {
    // The device is the last argument and earlier plain ones are passed over,
    // as msghub and older callers expect; only options are refused.
    if (const auto status = standard_arguments(argc, argv, "mdmlink", MDMLINK_USAGE, argc)) return *status;
    reset_driver_state();
    reset_log_state();
    DriverState& d = drv();
    if (argc < 2) {
        log_init(Program::mdmlink, "");
        TRACE(1, "ERROR! MDMLINK started with no arguments!");
        return 1;
    }
    d.sim_status_time = now_s();
    d.global_ttySX = std::string(argv[argc - 1]).substr(0, TTY_PATH_MAX);
    log_init(Program::mdmlink, d.global_ttySX);
    TRACE(1, "Starting MDMLINK on %s, argv[%d]: [%s]", d.global_ttySX.c_str(), argc - 1, argv[argc - 1]);
    if (d.global_ttySX.size() <= 3) {
        TRACE(1, "ERROR! MDMLINK started invalid global_ttySX: [%s]!", d.global_ttySX.c_str());
        return 1;
    }
    d.modem_index = 0;
    attach_sharedmemory();
    if (start_unix_domain(DRIVER_REPORT_PATH) < 0) {
        TRACE(2, "Cannot open Unix Domain Socket\n");
        return 1;
    }
    log_open_program_identity();
    char stats[64];
    (void)std::snprintf(stats, sizeof stats, STATS_FILE_FORMAT, d.modem_index);
    d.stats_path = stats;
    read_statistics_file(d.modem_index);
    d.intl_max_digits = read_international_limit();
    install_signal(SIGUSR1, on_sigusr1);
    install_signal(SIGTERM, on_sigterm);
    install_signal(SIGSEGV, on_sigsegv);
    set_sleep_interrupt_hook(exit_if_requested);
    d.modem_count = 1;
    write_pid_file_record();
    log_debug_syslog("debug: %s: %s: global_ttySX:[%s]  argv[%d]:[%s]", "mdmlink", "main", d.global_ttySX.c_str(),
                     argc - 1, argv[argc - 1]);

    d.port_lost = serial_port_lost;
    d.ttyfd = getserialfd();
    if (d.ttyfd < 0) {
        // Running on without a port could never succeed; the server
        // starts a new driver when this one ends.
        TRACE(1, "Cannot open serial port %s, exiting so the driver is restarted", d.global_ttySX.c_str());
        mark_down_and_detach();
        return 2;
    }
    d.command_fd = msghub_open_commfd();
    CMTI_queue_clear();
    set_reading_location(0);
    attach_modem_status();

    TRACE(2, "Main startup. Calling resetmodem(ttyfd:%d)\n", d.ttyfd);
    resetmodem(d.ttyfd);
    update_signal_strength(d.ttyfd);
    // The reset above has asked for a storage sweep on the first pass.
    d.last_signal_update = now_s();
    d.routing_check_at = now_s() + ROUTING_CHECK_AFTER_START_SECONDS;
    queue_time_loopback();
    sendqueue_jobs_add_all_unfinished_jobs_file();
    if (d.sim_enabled == 1 && d.job_requested == 0) {
        request_pending_job();
        d.job_requested = 1;
    }
    while (true) main_loop_pass();
}

}  // namespace gw::mdmlink
