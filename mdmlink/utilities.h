// Serial line, AT command exchange, modem initialisation and health.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gw::mdmlink {

struct serial_port_settings {
    std::string port_name;    // at most 51 characters
    int baud = 0;             // 0: 115200
    int data_bits = 0;        // 5, 6, 7; anything else 8
    int stop_bits = 0;        // 2: two stop bits
    std::string flow_control; // "RTS_CTS" or "NONE"; anything else RTS/CTS
    std::string parity;       // "ODD" or "EVEN"; anything else none
};

int baud_constant(int baud);  // the termios constant; unknown speeds give 115200's
int getserialfd();
int getserialfd(serial_port_settings& settings);

int read_modem_raw(int fd, std::string& out, std::size_t size);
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

// Pacing by the modem's answers ("send-pace=answers" in api.conf).
void read_send_pace();  // drv().send_pace from the settings file
bool answers_paced();   // an exchange running under the setting
// While alive, exchanges end on the answer if the setting is on.
class PacedExchanges {
public:
    PacedExchanges();
    ~PacedExchanges();
    PacedExchanges(const PacedExchanges&) = delete;
    PacedExchanges& operator=(const PacedExchanges&) = delete;

private:
    bool was_;
};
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

// Initialisation, reset and status
void read_modem_profile();  // "modem-profile" and "init-replace" of the modem settings
// The user's init strings as init-list commands; nullopt without a file.
std::optional<std::vector<std::string>> user_init_values();
// Standard profile: the SIM or the network not ready (any more). Logs the
// change "<why>. Disabling the modem." once; status is the SIM status text.
void standard_sim_unready(const char* why, const char* status);
// Standard profile: one readiness check ("AT+CPIN?", the PIN if asked for,
// "AT+CREG?"/"AT+CEREG?"); 1 when ready (the modem is then enabled).
int poll_sim_readiness(int fd);
void resetmodem(int fd);
void resetmodem2(int fd, const std::string& command);
int init_modem(int fd);
int issue_init_commands(int fd);
int set_modem_baud(int fd);
void get_pdu_mode();
void set_message_format(int fd, int mode);
void issue_modem_init_strings();
int set_text_encoding(int type);
void update_sim_status(const std::string& text);
void update_signal_strength(int fd);
// Asks the modem's new-message routing ("AT+CNMI?"); when it differs from
// the last "AT+CNMI=" the modem took (a modem may turn routing off after a
// report nobody acknowledged), sets that again and reads the storage.
// 1 set again, 0 as set, -1 cannot tell.
int check_message_routing(int fd);
int toggle_gpio_pins(int rssi);
void update_rates(int minutes);
void read_statistics_file(int modem_index);
void write_statistics_file();  // async-signal-safe: the SIGUSR1 handler calls it

std::string mode_command(int pdu_mode);
const char* const* text_encoding_commands(int type);  // two commands, or nullptr

}  // namespace gw::mdmlink
