// Messages the modem keeps in its storage ("+CMTI:", "AT+CMGR", "AT+CMGL").
#pragma once

#include <string>

namespace gw::mdmlink {

void CMGR_read_all_CMTI(const std::string& text);
int CMTI_process_queue();
void CMTI_queue_clear();
int set_reading_location(int location);
int check_store_location();
void process_rec_unread(int fd);

}  // namespace gw::mdmlink
