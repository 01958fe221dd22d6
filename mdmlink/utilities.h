// The AT command exchange: reading answers, writing commands, the checks
// of what came and the pacing of both. The port, the answer rules, the
// initialisation and the status have headers of their own, included here
// for the callers of the whole layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "at_answer.h"
#include "modem_init.h"
#include "modem_status.h"
#include "pacing.h"
#include "serial_port.h"
#include "sim_readiness.h"

namespace gw::mdmlink {

int read_from_modem(int fd, std::string& out, std::size_t size, int timeout);
int wait_for_response(int fd, std::string& buf, std::size_t size, const char* expected, int timeout);
int modem_wait_for_expected_response(int fd, std::string& out, std::size_t out_size, const char* expected,
                                     int timeout, int event_check);
int at_command_write(int fd, const std::string& command);
int write_bytes_to_modem(int fd, const char* data, std::size_t length);
int issue_command_and_wait_for_OK(int fd, const std::string& command);
int issue_command_and_return_OK_response(int fd, const std::string& command, std::string& buf, std::size_t size);
void issue_command_to_modem(const std::string& command);
void check_response_for_events(const std::string& text);
int classify_send_response(const std::string& text);

// Reads as soon as the port is readable until the answer is complete: the
// prompt (expected ">"), or a final result code ("OK", "ERROR", "+CMS
// ERROR: n", "+CME ERROR: n"); at most `timeout` seconds. The length when
// the answer holds `expected`, -1 another or no complete answer, -2 nothing.
int modem_wait_for_answer(int fd, std::string& out, std::size_t out_size, const char* expected, int timeout);
// A command's answer after `seconds`: sleeps, then reads once; paced, reads
// until the answer is complete or the time is up. Bytes read, or -1.
int read_answer_within(int fd, std::string& out, unsigned seconds);
// Paced: reads as soon as the port is readable until the answer is complete
// (as modem_wait_for_answer, nothing logged); at most `seconds`. 1 complete,
// 0 time up or full, -1 read error.
int read_whole_answer(int fd, std::string& out, std::size_t size, int seconds);
// Paced: what the modem sent unasked ("+CMT:", "+CMTI:", ...): what is
// there now, and, while it has not ended on a line end or a report's
// message line is still due, what follows within `seconds`. Bytes read, or -1.
int read_unsolicited(int fd, std::string& out, unsigned seconds);
bool completion_holds(Completion rule, const std::string& text, const char* expected);
// Reads what the modem sends as soon as it comes, until `rule` holds,
// `timeout_us` has passed, the text fills `size` - 2 characters or the
// read fails. 1 complete, 0 time up or full, -1 read error.
int collect_answer(int fd, std::string& text, std::size_t size, Completion rule, std::int64_t timeout_us);

}  // namespace gw::mdmlink
