// Non-polling delivery: received messages wait in the undelivered table
// until postrelay reports that the customer's server took them. The inbox
// process owns the socket to postrelay and calls in here; this module owns
// the undelivered database and the state of the one batch that may be out.
#pragma once

#include <string>
#include <string_view>

#include "clock.h"
#include "inbox_sql.h"

namespace gw::inboxkeeper {

inline constexpr const char* UNDELIVERED_DB = "/var/Inbox/Undelivered.db";
inline constexpr const char* UNDELIVERED_TABLE = "undelivered";
inline constexpr const char* POSTRELAY_SOCK_PATH = "/var/run/TEMP_UNIXSOCKETHTTP";  // ours
inline constexpr const char* POSTRELAY_PEER_PATH = "/var/run/UNIXSOCKETHTTP";
inline constexpr const char* DELIVERY_BODY_FILE = "/var/run/inbox_sms_post_1";
inline constexpr const char* DELIVERY_UQUERY_FILE = "/var/run/undelivered_sms_uquery_1";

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

// Starts a batch when none is out and delivery is enabled.
void nonpolling_deliver_unread(NonpollingState& np);
// "np_delivery_success": the batch leaves the table.
void set_messages_read(NonpollingState& np);
// "np_delivery_failed" or a time-out: the entries stay for the next trigger.
void nonpolling_message_failure(NonpollingState& np);
// "clear " from the web GUI: one modem's entries leave the table.
void clear_unread_table(NonpollingState& np, std::string_view modem_text);

// One datagram that arrived on the postrelay socket.
void validate_req_from_postrelay(NonpollingState& np, std::string_view request);

}  // namespace gw::inboxkeeper
