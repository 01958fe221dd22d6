// Setting the modem up: the init lists of both profiles, the reset, the
// user's init strings, the message format and text encoding, and the
// routing check that sets the modem up again when it lost its settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gw::mdmlink {

void read_modem_profile();  // "modem-profile" and "init-replace" of the modem settings
// The user's init strings as init-list commands; nullopt without a file.
std::optional<std::vector<std::string>> user_init_values();
void resetmodem(int fd);
void resetmodem2(int fd, const std::string& command);
int init_modem(int fd);
int issue_init_commands(int fd);
// While issue_init_commands runs: a ready report inside its own answers
// must not start it again.
bool init_commands_running();
int set_modem_baud(int fd);
void get_pdu_mode();
void set_message_format(int fd, int mode);
void issue_modem_init_strings();
int set_text_encoding(int type);
// Asks the modem's new-message routing ("AT+CNMI?"); when it differs from
// the last "AT+CNMI=" the modem took (a modem may turn routing off after a
// report nobody acknowledged), sets that again and reads the storage.
// 1 set again, 0 as set, -1 cannot tell.
int check_message_routing(int fd);

std::string mode_command(int pdu_mode);
const char* const* text_encoding_commands(int type);  // two commands, or nullptr

}  // namespace gw::mdmlink
