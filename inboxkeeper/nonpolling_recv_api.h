// Non-polling delivery: received messages wait in the undelivered table
// until postrelay reports that the customer's server took them. The inbox
// process owns the socket to postrelay and calls in here; this module owns
// the undelivered database and the state of the one batch that may be out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "inbox_sql.h"
#include "state_files.h"

namespace gw::inboxkeeper {

inline constexpr const char* UNDELIVERED_TABLE = "undelivered";
inline constexpr const char* POSTRELAY_SOCK_PATH = "/var/run/TEMP_UNIXSOCKETHTTP";  // ours
inline constexpr const char* POSTRELAY_PEER_PATH = "/var/run/UNIXSOCKETHTTP";
inline constexpr const char* DELIVERY_BODY_FILE = "/var/run/inbox_sms_post_1";
inline constexpr const char* DELIVERY_UQUERY_FILE = "/var/run/undelivered_sms_uquery_1";

// The hand-over request names the body file after this and ends with "]|[".
inline constexpr const char* POST_SMS_MODEM_REQUEST = "post-sms-modem 3";
inline constexpr const char* REQ_SMS_DATA = "req_sms_data";
inline constexpr const char* NP_DELIVERY_SUCCESS = "np_delivery_success";
inline constexpr const char* NP_DELIVERY_FAILED = "np_delivery_failed";

// The table may grow to this many bytes per managed modem (one here).
inline constexpr std::int64_t UNDELIVERED_MODEM_COUNT = 1;
inline constexpr std::int64_t UNDELIVERED_SIZE_PER_MODEM = 409600;
inline constexpr std::int64_t UNDELIVERED_SIZE_LIMIT = UNDELIVERED_MODEM_COUNT * UNDELIVERED_SIZE_PER_MODEM;
inline constexpr double UNDELIVERED_TRIM_FRACTION = 0.1;

// Batch limits: what the customer's server sees as batch boundaries.
inline constexpr std::size_t ENTRIES_TEXT_SIZE = 68000;
inline constexpr std::size_t ENTRIES_OVERFLOW_SIZE = 56000;
inline constexpr std::size_t HTTP_ENTRY_ESTIMATE = 225;
inline constexpr std::size_t TCP_ENTRY_ESTIMATE = 30;
inline constexpr std::size_t XML_MESSAGE_SIZE = 1700;
inline constexpr int MAX_DELIVERY_MODEM_INDEX = 8;
// No result from postrelay for this long (both hand-over files older) is a failure.
inline constexpr double DELIVERY_FILE_TIMEOUT_SECONDS = 300.0;

struct NonpollingState {
    // Prefix of every file path; empty on the appliance, a temporary
    // directory in unit tests.
    std::string root;
    std::string at(const char* path) const { return root + path; }
    Clock* clock = &process_clock();

    SqliteDb undelivered;
    // Bound at POSTRELAY_SOCK_PATH while non-polling is on; opened and
    // closed by the inbox process, -1 otherwise.
    int postrelay_fd = -1;

    // One batch at a time.
    bool in_process = false;
    bool awaiting_result = false;
    bool more_deliveries = false;
    // Results postrelay still owes for batches given up after the time-out.
    // They come first (postrelay answers in order) and must not settle the
    // batch now out: its uquery file names other keys than they delivered.
    int late_results = 0;

    // The batch being built.
    std::string entries;
    int entry_count = 0;
    long long first_key = 0;
    long long last_key = 0;
    int overflow_at_entry = 0;  // first entry that did not fit, 0 none
};

// Read afresh before every delivery.
struct NonpollingSettings {
    std::optional<std::string> status;  // deliveries only when "enable"
    int protocol = 1;                   // non-zero HTTP, 0 TCP
    int authentication = 0;
    std::string username;
    std::string password;
    int send_enc = 0;
    int send_msgindex = 0;
    int max_msgs = 1;  // 0 or less: no limit
    // Loaded with the rest; postrelay keeps its own copy.
    std::string hostname;
    std::string port = "80";
    std::string default_page;
};

// One row of the undelivered table.
struct UndeliveredEntry {
    long long msg_key = 0;
    std::string modem_index;  // as text, 1-based
    std::string number;
    std::string date;
    std::string time;
    std::string text;
    int enc_type = 0;
};

// 1 when the database is open (created with its table when missing), 0 when
// it cannot be opened (the process then ends with status 1).
int undelivered_table_init(NonpollingState& np);
void undelivered_table_close(NonpollingState& np);

// The copy add_to_table keeps for delivery: the size limit first, then the
// row with status "1". False when the insert failed.
bool undelivered_table_insert(NonpollingState& np, int modem_index, std::string_view number,
                              std::string_view date, std::string_view time, std::string_view text,
                              int enc_type);

// Before every insert: over the limit, the oldest tenth leaves the table.
void undelivered_table_check_size(NonpollingState& np);
// Number of entries, 0 on error.
int undelivered_table_get_count(NonpollingState& np);

// Starts a batch when none is out and delivery is enabled.
void nonpolling_deliver_unread(NonpollingState& np);
NonpollingSettings read_nonpolling_settings(const NonpollingState& np);
// Builds one batch from the oldest entries and hands it to postrelay.
void interval_deliver_unread(NonpollingState& np, const NonpollingSettings& settings);
// One entry of the body, appended to entries; position is 1-based.
void append_entry_HTTP(const NonpollingState& np, const NonpollingSettings& settings,
                       const UndeliveredEntry& entry, int position, std::string& entries);
void append_entry_TCP(const NonpollingState& np, const NonpollingSettings& settings,
                      const UndeliveredEntry& entry, int position, std::string& entries);
// "<index>:<sim number>", the plain index without a usable SIM number;
// nullopt for an index outside 1..8.
std::optional<std::string> get_full_modem_number(const NonpollingState& np, std::string_view modem_index);
// The whole body: header, entries (count of them) and, for HTTP, the end tag.
std::string format_delivery_body(const NonpollingSettings& settings, const std::string& entries, int count);
// The statement kept in DELIVERY_UQUERY_FILE, and its only accepted form.
std::string undelivered_delete_statement(long long first_key, long long last_key);
bool parse_undelivered_delete_statement(std::string_view text, long long& first_key, long long& last_key);
// Writes both hand-over files and sends the request; 1 sent, -1 failed.
int send_message_to_postrelay(NonpollingState& np, const std::string& body, const std::string& statement);
// 1 when the file is missing, unreadable or older than the time-out, else 0.
int check_file_timeout(NonpollingState& np, const std::string& path);
// "np_delivery_success": the batch leaves the table.
void set_messages_read(NonpollingState& np);
// "np_delivery_failed" or a time-out: the entries stay for the next trigger.
void nonpolling_message_failure(NonpollingState& np);
// "clear " from the web GUI: one modem's entries leave the table.
void clear_unread_table(NonpollingState& np, std::string_view modem_text);

// One datagram that arrived on the postrelay socket.
void validate_req_from_postrelay(NonpollingState& np, std::string_view request);

}  // namespace gw::inboxkeeper
