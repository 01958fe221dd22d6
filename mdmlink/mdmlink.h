// The driver's process frame and its link to the server.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "unix_peer.h"

namespace gw::mdmlink {

// The server reads a received record and passes it on at once; one still
// queued in its socket dies with it, and an acknowledged message the modem
// never offers again. So a record counts as taken once the server has read
// it; a server alive but slow gets it counted after this long, when the
// modem would offer it again anyway.
inline constexpr std::int64_t SERVER_READ_WAIT_SECONDS = 20;
// The server usually reads within microseconds: look again soon, then less
// and less often.
inline constexpr std::int64_t SERVER_READ_FIRST_POLL_MICROS = 50;
inline constexpr std::int64_t SERVER_READ_POLL_MICROS = 2'000;

int mdmlink_main(int argc, char** argv);

void request_pending_job();
void wait_before_retry(int maxtime, int mintime);
void check_allow_send_timeout(int fd);
// The socket the driver reports to the server at path on.
int start_unix_domain(const char* path);
int msghub_send_message(const std::string& text);
void msghub_process_cmds();
void msghub_dispatch_command(const std::string& text);  // one datagram's text
// Whether the server that had socket file sent_to (known: it had one) has
// read everything sent to it.
bool server_has_read(const SocketFileId& sent_to, bool known);
// "SMSG<index>^|^sender^|^date^|^time^|^text^|^encoding^|^" to the server;
// 0 once the server has read it.
int send_received_message(const std::string& sender, const std::string& date, const std::string& time,
                          const std::string& text, int encoding);
std::string received_record(int modem_index, const std::string& sender, const std::string& date,
                            const std::string& time, const std::string& text, int encoding);
int read_international_limit();
void main_loop_pass();
// How long a pass waits for the line or a command when nothing else is due.
time_t main_loop_wait_seconds();
// A pass's work after its wait, told what the wait found readable.
void main_loop_steps(bool serial_ready, bool command_ready);

}  // namespace gw::mdmlink
