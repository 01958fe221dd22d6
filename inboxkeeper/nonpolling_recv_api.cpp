#include "nonpolling_recv_api.h"

// Placeholder until the delivery batches are built: the table is kept so the
// inbox process can call every operation.
namespace gw::inboxkeeper {

int undelivered_table_init(NonpollingState& np) {
    np.undelivered = open_database(np.at(UNDELIVERED_DB));
    return np.undelivered ? 1 : 0;
}

void undelivered_table_close(NonpollingState& np) { np.undelivered.reset(); }

bool undelivered_table_insert(NonpollingState&, int, std::string_view, std::string_view, std::string_view,
                              std::string_view, int) {
    return true;
}

void nonpolling_deliver_unread(NonpollingState&) {}
void set_messages_read(NonpollingState& np) { np.awaiting_result = false; }
void nonpolling_message_failure(NonpollingState& np) { np.awaiting_result = false; }
void clear_unread_table(NonpollingState&, std::string_view) {}
void validate_req_from_postrelay(NonpollingState&, std::string_view) {}

}  // namespace gw::inboxkeeper
