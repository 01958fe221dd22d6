// The gateway's state as one status report: gathered from the files, the
// shared memory, the databases and the system log the programs keep, and
// shown as one screen of text or as JSON.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "state_files.h"

namespace gw::gwctl {

inline constexpr const char* DEFAULT_SYSLOG = "/var/log/syslog";
inline constexpr const char* SIM_READY = "Enabled";  // the driver's SIM state once the modem is ready
inline constexpr std::size_t LAST_ERRORS = 5;

// Exit statuses; the first failing check decides.
inline constexpr int EXIT_HEALTHY = 0;
inline constexpr int EXIT_NO_MSGHUB = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NO_DRIVER = 3;
inline constexpr int EXIT_MODEM_NOT_READY = 4;
inline constexpr int EXIT_SIM_NOT_READY = 5;

// What gwctl asks of the running system; tests put fakes here.
struct Probe {
    // Pids of the processes with this name (the kernel's short name).
    std::function<std::vector<pid_t>(const std::string& name)> processes;
    // kill(2); 0 or the errno.
    std::function<int(pid_t pid, int sig)> signal;
    // The modem-ready byte of modem 0 (shared memory key 99, read-only);
    // nullopt when there is no segment or it cannot be read.
    std::function<std::optional<char>()> modem_ready_byte;
    std::function<void(int ms)> sleep_ms;
    // Runs a program (no shell) and returns its standard output, or
    // nullopt when it cannot be run or fails.
    std::function<std::optional<std::string>(const std::vector<std::string>& argv)> run;
};

Probe system_probe();

struct Options {
    std::string root;                     // prefix of every gateway path; empty on the gateway
    std::optional<std::string> log_file;  // --log: a syslog text file or a JSON-lines capture
    // Without --log: these files in turn (under root), then the journal.
    std::vector<std::string> default_logs{DEFAULT_SYSLOG};
    std::vector<std::string> journalctl{"/usr/bin/journalctl", "/bin/journalctl"};
    int stats_wait_ms = 3000;  // for the driver to rewrite its statistics file
};

struct LogEntry {
    std::string time;  // as the log has it; empty in the capture
    std::string ident;
    std::string text;
};

struct Status {
    std::optional<pid_t> msghub_pid;
    bool msghub_running = false;

    // The driver: pid-file record, and whether that pid is a running driver.
    bool driver_running = false;
    std::optional<pid_t> driver_pid;
    std::optional<std::string> device;
    std::optional<bool> dialout;
    std::optional<bool> modem_ready;

    // The driver's statistics file.
    bool statistics_fresh = false;  // rewritten on our request
    std::optional<std::string> sim;
    std::optional<long> signal_rssi;
    std::optional<long> sent_total;
    std::optional<long> sent_per_minute;
    std::optional<long> received_per_minute;
    // Event-log entries since the driver's last start, when the log read
    // reaches back to that start.
    std::optional<long> failed_since_start;
    std::optional<long> received_since_start;

    // The job store and its statistics file.
    std::optional<long> jobs_waiting;
    std::optional<long> jobs_priority[3];
    std::optional<long> jobs_to_driver;
    std::optional<long> jobs_to_lb;

    bool inboxkeeper_running = false;
    std::optional<long> inbox_stored;
    std::optional<long> inbox_unread;

    std::optional<std::string> delivery_setting;  // the "status" value, nullopt when missing
    bool delivery_enabled = false;
    bool postrelay_running = false;
    std::optional<long> undelivered;
    std::optional<LogEntry> last_delivery_success;
    std::optional<LogEntry> last_delivery_failure;

    std::optional<std::string> log_source;  // nullopt: no log available
    std::vector<LogEntry> last_errors;

    int exit_code = EXIT_HEALTHY;
    std::vector<std::string> problems;
};

Status gather_status(const Options& options, const Probe& probe);

// The tail of the log the options name (--log, else the default files
// under root, else the journal of our identities), and where it came from.
std::optional<std::string> read_log_text(const Options& options, const Probe& probe, std::string& source);

// Parses log text: syslog lines ("Mmm dd hh:mm:ss host ident[pid]: text",
// or with an ISO time) or the JSON lines of the bench's capture.
std::vector<LogEntry> parse_log(const std::string& text);

std::string format_text(const Status& status);
std::string format_json(const Status& status);

// The program: "gwctl status [--json] [--log FILE]"; the exit status.
int gwctl_main(int argc, char** argv);

}  // namespace gw::gwctl
