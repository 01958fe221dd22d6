#include "modem_init.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <span>
#include <strings.h>

#include "at_answer.h"
#include "at_support.h"
#include "driver.h"
#include "file_handle.h"
#include "logging.h"
#include "mdmlink.h"
#include "receive_stored_sms.h"
#include "settings.h"
#include "sim_readiness.h"
#include "serial_port.h"
#include "status_report.h"
#include "utilities.h"

#define TRACE_MODULE "utilities"
#include "trace_module.h"

namespace gw::mdmlink {

using detail::BUSY_PAUSE;
using detail::contains;
using detail::MAX_BUSY;
using detail::now_s;
using detail::now_us;
using detail::sleep_s;

namespace {

constexpr int WIND4_ROUNDS = 21;
constexpr unsigned WIND4_PAUSE = 20;

const char* const FULL_INIT[] = {"ATE0", "AT+WIND=9", "AT+CMEE=1", "AT+IPR?", nullptr /* mode */,
                                 "AT+CSDH=1", "AT+WUSS=1", "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"};
const char* const RE_INIT[] = {"ATE0", "AT+CMEE=1", "AT+IPR?", nullptr /* mode */, "AT+CSDH=1",
                               "AT+WUSS=1", "AT+CSMS=1", "AT+WIND=9", "AT+CNMI=2,2,0,0,0"};
constexpr std::size_t FULL_INIT_READY_AT = 2;  // "AT+CMEE=1" waits for "+WIND: 4"

// Any 27.005/27.007 modem: the lists without the vendor's "AT+WIND" and
// "AT+WUSS". The reset's "AT+CFUN=0" switched the radio off and no reset
// line brings it back, so the full list switches it on again; readiness is
// asked for ("AT+CPIN?", "AT+CREG?") before "AT+IPR?".
const char* const STANDARD_FULL_INIT[] = {"ATE0",      "AT+CMEE=1", "AT+CFUN=1", "AT+IPR?",          nullptr,
                                          "AT+CSDH=1", "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"};
constexpr std::size_t STANDARD_READY_AT = 3;
const char* const STANDARD_RE_INIT[] = {"ATE0",      "AT+CMEE=1", "AT+IPR?", nullptr /* mode */,
                                        "AT+CSDH=1", "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"};

const char* const ENCODING_COMMANDS[3][2] = {
    {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""},
    {"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""},
    {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""},
};

constexpr const char* ROUTING_SET = "AT+CNMI=";
constexpr const char* ROUTING_QUERY = "AT+CNMI?";
constexpr const char* ROUTING_ANSWER = "+CNMI:";
constexpr std::size_t ROUTING_VALUES = 5;  // mode, mt, bm, ds, bfr

// A modem that keeps announcing itself ready would otherwise re-enter the
// re-initialisation from inside its own answers without end.
bool in_init_commands = false;

// What the routing check compares with: the last routing command the
// modem took, the init lists' or a user init string's.
void note_routing_command(const std::string& command, bool accepted) {
    if (!accepted || command.size() < std::strlen(ROUTING_SET) ||
        strncasecmp(command.c_str(), ROUTING_SET, std::strlen(ROUTING_SET)) != 0)
        return;
    drv().routing_command = command;
}

// The values of "+CNMI:" or "AT+CNMI=" arguments; -1 for one not given.
std::array<int, ROUTING_VALUES> routing_values(std::string_view args) {
    std::array<int, ROUTING_VALUES> values;
    values.fill(-1);
    for (std::size_t i = 0; i < ROUTING_VALUES && !args.empty(); ++i) {
        while (!args.empty() && args.front() == ' ') args.remove_prefix(1);
        if (!args.empty() && std::isdigit(static_cast<unsigned char>(args.front()))) values[i] = args.front() - '0';
        const std::size_t comma = args.find(',');
        if (comma == std::string_view::npos) break;
        args.remove_prefix(comma + 1);
    }
    return values;
}

}  // namespace

bool init_commands_running() { return in_init_commands; }

std::string mode_command(int pdu_mode) { return pdu_mode == 1 ? "AT+CMGF=0" : "AT+CMGF=1"; }

const char* const* text_encoding_commands(int type) {
    return type >= 0 && type <= 2 ? ENCODING_COMMANDS[type] : nullptr;
}

void resetmodem(int fd) { resetmodem2(fd, "AT+CFUN=0"); }

void resetmodem2(int fd, const std::string& command) {
    DriverState& d = drv();
    const std::string cmd = command.empty() ? "AT+CFUN=0" : command;
    TRACE(5, "cmd:[%s], modem_index:%d", cmd.c_str(), d.modem_index);
    read_send_pace();
    const PacedExchanges paced;
    d.busy = 1;
    d.modem_ready = 0;
    while (true) {
        d.ready_reported = false;
        issue_command_to_modem(cmd);
        const int reset = d.hardware->reset_request(fd, d.modem_count, d.modem_index);
        livelog(reset == 0 ? "Modem Reset successful" : "Modem Reset unsuccessful", "SEND");
        sleep_s(3);
        if (init_modem(d.ttyfd) == 1) break;
    }
    set_modem_status_byte('1');
    check_store_location();
    issue_modem_init_strings();
    d.busy = 0;
    d.modem_ready = 1;
    // What the modem stored while it was off or not yet routing to us (and,
    // at start-up, while no driver ran) comes in on the next pass, not at
    // the next twenty-minute sweep.
    d.last_stored_sweep = now_s() - STORED_SWEEP_SECONDS - 1;
}

namespace {

// ---------------------------------------------------------------- user init strings

// The next user init string of the settings file: a line (read 127
// characters at a time) holding "initstring" and "=", its value after the
// first "=" of 2 characters at least, cut at the line end. The value may
// select the text-mode encoding (only with its line feed).
bool next_init_value(FILE* file, std::string& value) {
    DriverState& d = drv();
    char line[128];
    while (std::fgets(line, sizeof line, file)) {
        const char* eq = std::strchr(line, '=');
        if (!std::strstr(line, settings::INITSTRING_MARK) || !eq) continue;
        std::string v(eq + 1);
        if (v.size() < 2) continue;
        if (v == std::string(settings::CSCS_GSM) + "\n") d.text_charset_wanted = 1;
        if (v == std::string(settings::CSCS_PCCP437) + "\n") d.text_charset_wanted = 0;
        if (v == std::string(settings::CSCS_HEX) + "\n") d.text_charset_wanted = 2;
        v = v.substr(0, v.find('\r'));
        value = v.substr(0, v.find('\n'));
        return true;
    }
    return false;
}

}  // namespace

std::optional<std::vector<std::string>> user_init_values() {
    const FilePtr file = open_file(drv().modem_settings_path, "r");
    if (!file) return std::nullopt;
    std::vector<std::string> values;
    std::string value;
    while (next_init_value(file.get(), value))
        if (!value.empty()) values.push_back(value);
    return values;
}

void read_modem_profile() {
    DriverState& d = drv();
    const auto profile = settings::read(d.modem_settings_path.c_str(), settings::MODEM_PROFILE);
    d.standard_profile = profile && *profile == settings::PROFILE_STANDARD;
    const auto replace = settings::read(d.modem_settings_path.c_str(), settings::INIT_REPLACE);
    d.init_replace = replace && *replace == settings::ENABLE;
}


namespace {

// Paced: reads until the ready report comes or the round's pause is over;
// the report ends the pause as soon as it comes.
bool wind4_within_round(int fd) {
    const std::int64_t round_end = now_us() + WIND4_PAUSE * 1'000'000LL;
    std::string seen;
    while (!contains(seen, "+WIND: 4")) {
        const std::int64_t left = round_end - now_us();
        if (left <= 0) break;
        timeval tv{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
        const int ready = drv().io->wait_readable(fd, &tv);
        if (ready < 0 && errno == EINTR) {
            run_sleep_interrupt_hook();
            continue;
        }
        if (ready <= 0) break;
        std::string more;
        if (read_modem_raw(fd, more, RESPONSE_BUFFER) <= 0) {
            process_clock().sleep_micros(10'000);
            continue;
        }
        livelog(more, "RECV");
        check_response_for_events(more);
        seen += more;
    }
    return contains(seen, "+WIND: 4");
}

// The fixed waits: what is there at the start of the round.
bool wind4_now(int fd) {
    std::string got;
    if (read_modem_raw(fd, got, RESPONSE_BUFFER) <= 0) return false;
    livelog(got, "RECV");
    check_response_for_events(got);
    return contains(got, "+WIND: 4");
}

// The appliance's wait for the modem's ready report: 21 rounds of 20
// seconds at most. Whether the report came.
bool wait_for_wind4(int fd) {
    for (int round = 0; round < WIND4_ROUNDS; ++round) {
        const Pacing pacing;
        if (pacing.by_answers() ? wind4_within_round(fd) : wind4_now(fd)) return true;
        TRACE(5, "Waiting for +WIND: 4");
        pacing.wait_before_read(WIND4_PAUSE);
    }
    return false;
}

// The command list of an initialisation and the step before which the
// modem must be ready: the profile's built-in list, or with init-replace
// the user's lines followed by the mode command (the mode follows the
// settings at run time, so the driver keeps it).
struct InitList {
    std::vector<std::string> commands;
    std::size_t ready_at = 0;
};

InitList init_list(bool full, const std::string& mode) {
    const DriverState& d = drv();
    InitList list;
    if (d.init_replace) {
        if (auto lines = user_init_values()) list.commands = std::move(*lines);
        list.commands.push_back(mode);
        return list;
    }
    std::span<const char* const> fixed;
    if (full) {
        fixed = d.standard_profile ? std::span<const char* const>(STANDARD_FULL_INIT)
                                   : std::span<const char* const>(FULL_INIT);
        list.ready_at = d.standard_profile ? STANDARD_READY_AT : FULL_INIT_READY_AT;
    } else {
        fixed = d.standard_profile ? std::span<const char* const>(STANDARD_RE_INIT)
                                   : std::span<const char* const>(RE_INIT);
    }
    read_delivery_settings();
    for (const char* entry : fixed) list.commands.push_back(entry ? routing_command(entry) : mode);
    return list;
}

}  // namespace

namespace {

// The list's ready step: the standard profile asks the SIM and the
// network; the appliance's modem reports itself ready.
void wait_for_readiness(int fd, bool& wind4_seen) {
    if (drv().standard_profile) {
        wait_until_ready(fd);
    } else if (!wind4_seen) {
        wind4_seen = wait_for_wind4(fd);
    }
}

// One write of a list command and the answer after the stated 3 seconds
// (paced: as soon as it is complete). False when nothing came.
bool exchange_init_command(int fd, std::size_t index, const std::string& command, std::string& answer) {
    const bool written = port_write_command(fd, command);
    log_debug_syslog("debug: %s: %s: Sent at_commands[%d]:[%s]", "utilities", "init_modem", static_cast<int>(index),
                     command.c_str());
    livelog(command, "SEND");
    return written && read_answer_within(fd, answer, 3) > 0;
}

// A command the modem took. A modem at automatic speed ("+IPR: 0") gets
// the fixed speed stored. False when that fails.
bool init_command_taken(int fd, const std::string& command, const std::string& answer) {
    if (command == "AT+IPR?" && contains(answer, "+IPR: 0")) {
        if (set_modem_baud(fd) < 0) return false;
        sleep_s(5);
    }
    log_debug_syslog("debug: %s: %s: modem response:[%s]", "utilities", "init_modem", answer.c_str());
    note_routing_command(command, true);
    return true;
}

// One command of the list, tried until the modem takes it: three
// exchanges without an answer or three refusals end the initialisation,
// as do 30 busy answers. False then.
bool run_init_command(int fd, std::size_t index, const std::string& command, bool& wind4_seen) {
    int failures = 0;
    int busy = 0;
    while (true) {
        std::string answer;
        if (!exchange_init_command(fd, index, command, answer)) {
            if (++failures >= 3) return false;
            sleep_s(3);
            continue;
        }
        livelog(answer, "RECV");
        check_response_for_events(answer);
        if (contains(answer, "+WIND: 4")) wind4_seen = true;
        if (stated_result(answer) == FinalResult::ok) return init_command_taken(fd, command, answer);
        TRACE_FROM("init_modem", 5, "Buff: [%s]", answer.c_str());
        if (busy_answer(answer)) {
            TRACE_FROM("init_modem", 4, "Modem Busy. Retry: %d", busy);
            if (++busy >= MAX_BUSY) return false;
            sleep_s(BUSY_PAUSE);
        } else if (++failures > 2) {
            return false;
        }
        sleep_s(3);
    }
}

}  // namespace

int init_modem(int fd) {
    DriverState& d = drv();
    read_modem_profile();
    get_pdu_mode();
    const std::string mode = mode_command(d.pdu_mode_status_config);
    d.pdu_mode_applied = d.pdu_mode_status_config;
    log_debug_syslog("debug: %s: %s(ttyfd:%d)", "utilities", "init_modem", fd);
    // A driver killed at the message prompt leaves the modem taking text,
    // which would swallow every command below: ESC ends that entry without
    // sending, and a modem in command mode ignores it.
    port_write(fd, "\x1b", 1);

    const InitList list = init_list(true, mode);
    bool wind4_seen = d.ready_reported;
    for (std::size_t i = 0; i < list.commands.size(); ++i) {
        if (i == list.ready_at) wait_for_readiness(fd, wind4_seen);
        if (!run_init_command(fd, i, list.commands[i], wind4_seen)) return -1;
    }
    return 1;
}

int set_modem_baud(int fd) {
    for (const char* command : {"AT+IPR=115200", "AT&W"}) {
        int tries = 0;
        while (issue_command_and_wait_for_OK(fd, command) != 0) {
            if (++tries >= 3) return -1;
            sleep_s(3);
        }
    }
    return 1;
}

int issue_init_commands(int fd) {
    if (in_init_commands) return -1;
    in_init_commands = true;
    DriverState& d = drv();
    const PacedExchanges paced;
    TRACE(5, "Issue init commands to modem.");
    read_modem_profile();
    get_pdu_mode();
    const std::string mode = mode_command(d.pdu_mode_status_config);
    d.pdu_mode_applied = d.pdu_mode_status_config;
    int result = 0;
    for (const std::string& command : init_list(false, mode).commands) {
        TRACE(5, "Preparing to send command to modem: [%s]", command.c_str());
        if (command == "AT+IPR?") {
            std::string answer;
            if (issue_command_and_return_OK_response(fd, command, answer, RESPONSE_BUFFER - 1) != 0) {
                result = -1;
            } else if (contains(answer, "+IPR: 0") && set_modem_baud(fd) < 0) {
                result = -1;
            }
        } else if (issue_command_and_wait_for_OK(fd, command) != 0) {
            result = -1;
        } else {
            note_routing_command(command, true);
        }
    }
    check_store_location();
    issue_modem_init_strings();
    in_init_commands = false;
    d.reinit_wanted = false;
    return result;
}

void get_pdu_mode() {
    DriverState& d = drv();
    d.pdu_mode_status_config = settings::equals(settings::PDU_STATUS, settings::ENABLE) ? 1 : 0;
    if (d.pdu_mode_status_config == 1)
        d.pdu_combine_send = settings::equals(settings::PDU_COMBINESEND, settings::ENABLE) ? 1 : 0;
}

void set_message_format(int fd, int mode) {
    DriverState& d = drv();
    d.pdu_mode_applied = d.pdu_mode_status_config;
    issue_command_and_wait_for_OK(fd, mode_command(mode));
    d.pdu_mode_applied = mode;
}

void issue_modem_init_strings() {
    DriverState& d = drv();
    TRACE(5, "Issue user modem init strings.");
    delivery_state().text_srr_set = false;  // an init string may set the text parameters
    FilePtr file = open_file(d.modem_settings_path, "r");
    if (!file) return;
    if (d.init_replace) {
        // Sent as the init list already; only their character set counts.
        file.reset();
        user_init_values();
        d.text_charset_set = d.text_charset_wanted;
        return;
    }
    std::string value;
    while (next_init_value(file.get(), value)) {
        const bool written = at_command_write(d.ttyfd, value) == 0;
        std::string answer;
        if (read_answer_within(d.ttyfd, answer, 2) > 0) livelog(answer, "RECV");
        check_response_for_events(answer);
        note_routing_command(value, written && stated_result(answer) == FinalResult::ok);
    }
    file.reset();
    d.text_charset_set = d.text_charset_wanted;
}

int set_text_encoding(int type) {
    const char* const* commands = text_encoding_commands(type);
    if (!commands) return -1;
    issue_command_to_modem(text_parameters(commands[0]));
    issue_command_to_modem(commands[1]);
    drv().text_charset_set = type;
    delivery_state().text_srr_set = delivery_reports_on();
    return 0;
}


int check_message_routing(int fd) {
    DriverState& d = drv();
    if (d.routing_command.empty()) return -1;
    const PacedExchanges paced;
    if (!port_write_command(fd, ROUTING_QUERY)) return -1;
    livelog(ROUTING_QUERY, "SEND");
    std::string answer;
    if (read_answer_within(fd, answer, 1) <= 0) return -1;
    livelog(answer, "RECV");
    check_response_for_events(answer);
    const std::size_t at = answer.find(ROUTING_ANSWER);
    if (at == std::string::npos) return -1;  // a modem without the query form
    const std::size_t value_at = at + std::strlen(ROUTING_ANSWER);
    const std::string now = answer.substr(value_at, answer.find_first_of("\r\n", value_at) - value_at);
    const auto set = routing_values(std::string_view(d.routing_command).substr(std::strlen(ROUTING_SET)));
    const auto in_force = routing_values(now);
    bool same = true;
    for (std::size_t i = 0; i < ROUTING_VALUES; ++i)
        if (set[i] >= 0 && in_force[i] != set[i]) same = false;
    if (same) return 0;
    TRACE(2, "Message routing is [%s], not as set by [%s]: setting it again and reading the storage.",
          now.c_str(), d.routing_command.c_str());
    if (d.standard_profile) {
        // Without a ready report, lost routing is how a modem that
        // restarted shows itself: its other settings are gone too.
        issue_init_commands(fd);
    } else {
        issue_command_and_wait_for_OK(fd, d.routing_command);
    }
    process_rec_unread(fd);
    return 1;
}

}  // namespace gw::mdmlink
