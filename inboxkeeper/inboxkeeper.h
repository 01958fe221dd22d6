// The inbox process: its state, its four sockets and the select loop that
// serves msghub, the web GUI, the receive-API front end and postrelay. One
// InboxState holds everything a pass touches, so a test can make a fresh one
// under a temporary root.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "clock.h"
#include "inbox_sql.h"
#include "logging.h"
#include "nonpolling_recv_api.h"

// inboxkeeper's own request lines: "debug: <module>: <function>: " without the line.
#define INBOX_TRACE(level, fmt, ...)                                                                      \
    ::gw::log_trace((level), "debug: %.*s: %s: " fmt, GW_MODULE_ARGS(::gw::module_name(__FILE__)), __func__ \
                    __VA_OPT__(, ) __VA_ARGS__)

namespace gw::inboxkeeper {

// Sockets bound here and the peers' own paths (reply addresses).
inline constexpr const char* INBOXSQL_SOCK_PATH = "/var/run/INBOXSQL_SMS";
inline constexpr const char* HTML_CM_SOCK_PATH = "/var/run/INBOXSQL_HTML_CM";
inline constexpr const char* HTML_CM_PEER_PATH = "/var/run/INBOXSQL_HTML_CM_TEMP";
inline constexpr const char* RECVAPI_SOCK_PATH = "/var/run/SQL_RECVAPI";
inline constexpr const char* RECVAPI_PEER_PATH = "/var/run/SQL_RECVAPI_TEMP";

inline constexpr std::size_t REQUEST_MAX = 512;  // received into a zeroed 513-byte buffer
inline constexpr std::size_t FIELD_MAX = 511;    // each record field is shorter than 512 bytes
// How long a type-1 header waits for the record it announces.
inline constexpr int RECORD_WAIT_MS = 1000;
// How long a reply waits for room in the peer's queue.
inline constexpr int SEND_TIMEOUT_SECONDS = 5;

inline constexpr const char* BOA_SIGNAL_COMMAND = "killall -USR2 boa";

enum AnswerFormat { ANSWER_TCP = 0, ANSWER_HTTP = 1 };

// A received message whose rows could not all be written (mostly a full
// disk). It stays in memory and is written on a later pass: msghub has
// handed it over and will not send it again.
struct HeldMessage {
    int modem_index = 0;
    std::string sender, date, time, text;
    int enc_type = 0;
    std::string status;        // of its inbox row: "1" when it came with delivery on
    bool undelivered = false;  // its undelivered row is still owed
    bool inbox = false;        // its inbox row is still owed
};
inline constexpr std::size_t HELD_MESSAGES_MAX = 500;
// How often a pass tries the held messages again.
inline constexpr int HELD_RETRY_MS = 2000;

struct InboxState {
    // Prefix of every file path; empty on the appliance.
    std::string root;
    std::string at(const char* path) const { return root + path; }
    Clock* clock = &process_clock();
    // Runs a fixed command line (the system's command runner).
    std::function<int(const char*)> run_command;

    // Inbox database and what its queries leave behind.
    SqliteDb db;
    int last_count = 0;         // the last counted number of messages
    int last_unread_count = 0;  // kept when a "querycount" fails
    // Size limits of the trim; the model's modem count scales them.
    long long trim_limit = 0;
    long long second_trim_limit = 0;

    // Sockets (-1 when not open); the postrelay socket is np.postrelay_fd.
    int sms_fd = -1;
    int html_cm_fd = -1;
    int recvapi_fd = -1;

    bool nonpolling_enabled = false;
    int answer_format = ANSWER_TCP;

    NonpollingState np;
    std::deque<HeldMessage> held;  // oldest first

    InboxState();
    // Sets root for this state and the non-polling module together.
    void set_root(std::string prefix);
};

// Creates, unlinks any file at path and binds; -1 on failure. private_mode
// makes the socket 0600 before it exists under its name.
int open_inbox_socket(const std::string& path, bool private_mode = false);

// A datagram from one socket into text (NUL-terminated at REQUEST_MAX).
std::string receive_request(int fd);

// One record text from msghub.
void add_to_sqlinbox(InboxState& st, std::string_view record);
// The typed header and what follows it, read from the msghub socket.
void serve_sms_socket(InboxState& st);
// Type 4: switches non-polling delivery.
void set_nonpolling(InboxState& st, bool on);

void handle_html_cm_request(InboxState& st, std::string_view request);

// Binds the postrelay socket; false when that failed.
bool open_postrelay_socket(InboxState& st);
void close_postrelay_socket(InboxState& st);

// Binds the three fixed sockets; false (with all closed) when one fails.
bool open_fixed_sockets(InboxState& st);
// Reads "status" of the delivery settings and opens the postrelay socket
// when delivery starts on; false when that bind failed.
bool start_nonpolling_from_settings(InboxState& st);
// One pass of the loop; timeout_ms < 0 waits without limit. -1 when select
// fails (the loop ends), 0 on a time-out, else 1.
int process_request_pass(InboxState& st, int timeout_ms = -1);
void process_request(InboxState& st);
void close_sockets(InboxState& st);

int inboxkeeper_main(int argc, char** argv);

}  // namespace gw::inboxkeeper
