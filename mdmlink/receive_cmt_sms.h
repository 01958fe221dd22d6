// Messages the modem routes straight to the driver ("+CMT:").
#pragma once

#include <string>

namespace gw::mdmlink {

void receive_new_sms();
void read_all_sms_from_buffer(const std::string& text);
void wait_for_any_CMT(int timeout);

}  // namespace gw::mdmlink
