// The server's process-wide state, start-up, sockets, event loop and the
// supervision of the modem driver. One HubState holds everything a pass of
// the loop touches, so a test can make a fresh server.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "addressbook.h"
#include "broadcast_job.h"
#include "clock.h"
#include "driver_records.h"
#include "inbox_spool.h"

struct sqlite3;

namespace gw::msghub {

// Sockets and their addresses.
inline constexpr int GUI_PORT = 20205;
inline constexpr int LB_IN_PORT = 20207;
inline constexpr int LB_OUT_PORT = 20208;
inline constexpr const char* SQL_SOCK_PATH = "/var/run/SQL_SMSTEMP";
inline constexpr const char* SQL_PEER_PATH = "/var/run/SQL_SMS";
inline constexpr const char* INBOXSQL_SOCK_PATH = "/var/run/INBOXSQL_SMSTEMP";
inline constexpr const char* INBOXSQL_PEER_PATH = "/var/run/INBOXSQL_SMS";

inline constexpr std::size_t DRIVER_READ_MAX = 511;
inline constexpr std::size_t LB_READ_MAX = 64;
inline constexpr std::size_t GUI_LENGTH_MAX = 6;     // bytes of the length datagram
inline constexpr std::size_t GUI_REPLY_MAX = 599;
inline constexpr int GUI_REQUESTS_PER_PASS = 25;
inline constexpr int SELECT_SECONDS = 2;
// A driver that ends before it ran this long is started again only after a
// wait that doubles from the first to the longest; one that ran this long
// is started at once and the wait begins anew.
inline constexpr int MDMLINK_NORMAL_RUN_SECONDS = 60;
inline constexpr int MDMLINK_RESTART_FIRST_SECONDS = 1;
inline constexpr int MDMLINK_RESTART_MAX_SECONDS = 60;
// How long a length datagram waits for its payload before it is dropped.
inline constexpr int GUI_PAYLOAD_WAIT_MS = 1000;
inline constexpr std::size_t JOB_LINE_SIZE = 100;    // datagrams of a job line
inline constexpr std::size_t TRIGGER_LINE_SIZE = 120;
inline constexpr std::size_t ACTION_BUFFER_SIZE = 400;
inline constexpr std::size_t CURRENT_USER_MAX = 51;
inline constexpr const char* DEFAULT_USER = "admin";

// Files and commands of the start-up and the loop.
inline constexpr const char* SAVE_FLAG_FILE = "/var/run/save_flag_file";
inline constexpr const char* MDMLINK_PROGRAM = "/bin/mdmlink";  // unless "driver-program" names another
inline constexpr const char* DEFAULT_DEVICE = "/dev/ttyS0";     // unless the modem's "device" names another
inline constexpr const char* MSNTP_COMMAND = "/bin/msntp &";
inline constexpr const char* CSV_TAR_COMMAND = "/sbin/create_address_book_tar";
inline constexpr const char* TMP_HTTP_TIMEOUT_FILE = "/var/config/tmp_httptimeout";
inline constexpr const char* CSV_EXPORT_LOCATION_FILE = "/var/run/csv_export_file_location_file";
inline constexpr std::size_t MAX_MODEMS = 8;
inline constexpr std::size_t HP_FLAGS_FALLBACK_WORDS = 9;  // the 18 bytes of the segment

// Modem number (index + 1) to driver command port; 0: no port.
int modem_command_port(int modem_number);

struct SqliteClose {
    void operator()(sqlite3* db) const;
};

// The row of the job store being handed out.
struct JobRow {
    std::string header;
    int modem_index = 0;
    int priority = 0;
    std::string dt_time;
    std::string data;
};

struct LbResult {
    int code = -1;
    in_addr_t address = 0;  // network order
    int first = 0;
    int second = 0;
    std::string outbox_path;  // the outbox record waiting for the LB peer's result
};

// One request on its way from where it begins (a send request, a stored
// row, a trigger) to the hand-out of its job. Each request gets a fresh
// one, so nothing of one request is taken for the next.
struct RequestContext {
    bool api = false;           // the API form: API statuses and the "api" job lines
    bool no_recipient = false;  // an API request named a name or group the book lacks
    std::string job_line;       // the job file built for it, named in what the driver or LB peer gets
    bool parked = false;        // its broadcast waits in the job store: nothing goes out now
    bool nothing_built = false; // its broadcast found nobody (or no job file): nothing to send
};

struct HubState {
    // Prefix of every file path; empty on the appliance, a temporary
    // directory in unit tests.
    std::string root;
    std::string at(const char* path) const { return root + path; }

    Clock* clock = &process_clock();

    // Sockets (-1 when not open).
    int sql_sockfd = -1;
    int inboxsql_sockfd = -1;
    int lb_handler_fd = -1;
    int lb_fd = -1;
    int gui_handler_fd = -1;
    int readfd = -1;
    int modem_cmd_sockfd = -1;
    // Destinations on 127.0.0.1 (tests point them elsewhere).
    int lb_out_port = LB_OUT_PORT;
    int driver_port = DRIVER_COMMAND_PORT;
    int gui_payload_wait_ms = GUI_PAYLOAD_WAIT_MS;

    // Set by signal handlers, acted on in the loop.
    volatile std::sig_atomic_t save_flag = 0;
    volatile std::sig_atomic_t mdmlink_mon_flag = 0;
    volatile std::sig_atomic_t alarm_flag = 0;
    volatile std::sig_atomic_t term_flag = 0;

    int job_outstanding = 1;
    int number_of_modems = 1;
    std::array<int, MAX_MODEMS> modem_enabled{};

    // Supervision: the driver this server started and has not yet reaped.
    pid_t driver_pid = 0;
    std::int64_t driver_started_us = 0;  // monotonic
    // Restarts after quick ends: the wait given to the last one (0 after a
    // normal run), the restart waiting for its time, and what was last
    // logged, so a failing driver logs a change and not every restart.
    int restart_delay = 0;
    bool restart_pending = false;
    std::int64_t restart_due_us = 0;
    int logged_restart_delay = -1;
    int logged_restart_status = -1;
    // Starts the driver for a device; the real one forks and execs.
    std::function<pid_t(const std::string&)> spawn_driver;
    // Runs a fixed command line (the system's command runner).
    std::function<int(const char*)> run_command;

    volatile char* modem_ready = nullptr;          // shared memory key 99
    volatile std::uint16_t* hp_jobexist = nullptr;  // shared memory key 12
    std::array<std::uint16_t, HP_FLAGS_FALLBACK_WORDS> hp_local{};  // when no segment is attached
    std::array<int, MAX_MODEMS> hp_count{};

    // Job store.
    std::unique_ptr<sqlite3, SqliteClose> db;
    int pending_total = 0;
    std::array<int, 4> pending{};  // by priority 1..3
    int jobs_to_lb = 0;
    int jobs_sent = 0;
    bool job_db_full = false;
    JobRow row;

    // The job being built and its flags.
    std::string current_user = DEFAULT_USER;
    std::optional<BroadcastJob> broadcast;  // the object build_trigger_job takes and frees

    // Kept from received messages for the clock setting.
    std::string clock_date;
    std::string clock_time;
    bool clock_set_from_message = false;
    // Sets the system clock (clock_settime when empty); 0 or an errno.
    // Tests put a recorder here so the machine's clock is never touched.
    std::function<int(std::time_t)> set_system_clock;

    int international_digits = 0;
    LbResult lb;
    AddressBook book;
    InboxSpool inbox_spool;  // received records the inbox refused
    std::int64_t undeleted_rowid = 0;  // a handed-out row that could not be deleted
};

// Installs the handlers that set the state's flags.
void install_signal_handlers(HubState& hub);
void install_child_handler(HubState& hub);

// Settings read at each use (an empty value counts as missing): the
// driver's program, a modem's serial device, and the delivery client's
// program (empty: the stated shell command starts it).
std::string driver_program(const HubState& hub);
std::string modem_device(const HubState& hub, int index = 0);
std::string postrelay_program(const HubState& hub);
// Starts a program without arguments and without a shell, its standard
// streams on /dev/null, in a session of its own and not as a child of
// this process (nothing waits for it); false when it could not be forked.
bool start_detached(const std::string& program);

void write_wirelessmodems(HubState& hub, int count);
void read_modem_status(HubState& hub, int index);
pid_t spawn_mdmlink_for_modem(HubState& hub, const std::string& device);
// Spawns the driver and remembers it and when it started; a restart that
// waits for its time is then dropped.
void start_mdmlink(HubState& hub, const std::string& device);
// After SIGCHLD: reaps ended children and, when ours ended, starts a driver
// at once after a normal run or schedules the start after a quick end.
void check_mdmlink_alive(HubState& hub);
// Every pass: starts the scheduled driver once its time has come.
void restart_mdmlink_when_due(HubState& hub);
// Both return -1 when the pid file cannot be opened (the loop then ends).
int dialout_request(HubState& hub, std::string_view device);
int dialout_release(HubState& hub, std::string_view device);
std::string send_to_modem_port(HubState& hub, std::string_view text, int modem_number);

// Sends a job line padded with NUL to size bytes to the driver's command
// port; false when the send failed.
bool send_to_driver(HubState& hub, std::string_view text, std::size_t size);

// One message from each peer; the serve_* functions read the socket.
void handle_driver_message(HubState& hub, std::string_view message);
std::string handle_gui_payload(HubState& hub, std::string_view payload, bool& send_reply);
void handle_lb_message(HubState& hub, std::string_view message);
void serve_driver_socket(HubState& hub);
int serve_gui_socket(HubState& hub);  // -1: the loop must end
void serve_lb_socket(HubState& hub);

// Builds the 400-byte action record from a received-message datagram.
std::string build_action_buffer(HubState& hub, std::string_view message);

// failed: what could not be opened.
int open_sockets(HubState& hub, std::string* failed = nullptr);
// One pass of the loop; -1 when the loop must end.
int select_pass(HubState& hub);
int start_waiting_on_select(HubState& hub);
void close_hub(HubState& hub);

int msghub_main(int argc, char** argv);

}  // namespace gw::msghub
