#include "receive_stored_sms.h"

namespace gw::mdmlink {

// Reading stored messages comes with the receive path; until then the
// driver leaves them in the modem's storage.
void CMGR_read_all_CMTI(const std::string& text) { (void)text; }
int CMTI_process_queue() { return 0; }
void CMTI_queue_clear() {}
int set_reading_location(int location) { return location; }
int check_store_location() { return 0; }
void process_rec_unread(int fd) { (void)fd; }

}  // namespace gw::mdmlink
