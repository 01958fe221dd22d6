// The driver's process frame and its link to the server.
#pragma once

#include <string>

namespace gw::mdmlink {

int mdmlink_main(int argc, char** argv);

void request_pending_job();
void wait_before_retry(int maxtime, int mintime);
void check_allow_send_timeout(int fd);
int msghub_send_message(const std::string& text);
void msghub_process_cmds();
void msghub_dispatch_command(const std::string& text);  // one datagram's text
// "SMSG<index>^|^sender^|^date^|^time^|^text^|^encoding^|^" to the server.
int send_received_message(const std::string& sender, const std::string& date, const std::string& time,
                          const std::string& text, int encoding);
std::string received_record(int modem_index, const std::string& sender, const std::string& date,
                            const std::string& time, const std::string& text, int encoding);
int read_international_limit();
void main_loop_pass();

}  // namespace gw::mdmlink
