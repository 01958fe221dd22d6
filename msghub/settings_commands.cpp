#include "settings_commands.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "addressbook.h"
#include "cli_common_api.h"
#include "job_file.h"
#include "logging.h"
#include "loopback.h"
#include "mailbox_records.h"
#include "parsing.h"
#include "settings.h"
#include "sqlite_statement.h"
#include "textutil.h"
#include "triggers.h"
#include "unix_socket.h"

namespace gw::msghub {

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The next blank-ended word; nullopt when no blank follows it.
std::optional<std::string> next_word(std::string_view& rest) {
    // Two blanks in a row give an empty word, and a last word without a blank after it stays in
    // rest. From "set-sms-timer 30 " three calls give "set-sms-timer", "30" and nullopt.
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string word(rest.substr(0, blank));
    rest.remove_prefix(blank + 1);
    return word;
}

// A value written as the text of a settings line must stay on its line.
bool breaks_line(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

// Runs one statement with an optional bound priority; the first column of
// the last row goes to *count. 1 on success; -1 with SQLite's message on
// standard error.
int run_job_query(HubState& hub, const std::string& sql, const int* priority, int* count) {
    if (!hub.db) return -1;
    SqlStatement stmt(hub.db.get(), sql.c_str());
    if (!stmt.ok()) {
        (void)std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(hub.db.get()));
        return -1;
    }
    if (priority) stmt.bind(1, *priority);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW)
        if (count) *count = static_cast<int>(stmt.column_int(0));
    if (rc != SQLITE_DONE) {
        (void)std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(hub.db.get()));
        return -1;
    }
    return 1;
}

void send_udp(int port, const std::string& text_with_nul) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const sockaddr_in to = loopback_address(port);
    const ssize_t ignored = ::sendto(fd, text_with_nul.data(), text_with_nul.size(), 0,
                                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    (void)ignored;
    ::close(fd);
}

// Lines as they were read with room for 29 characters.
std::vector<std::string> read_pieces(std::FILE* f) {
    // A longer line comes back as several elements, of which the last holds the newline. Joining
    // the elements in order gives the text back, which add_international relies on when it copies
    // lines.
    std::vector<std::string> lines;
    char buf[settings::INTERNATIONAL_LINE_MAX + 1];
    while (std::fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
    return lines;
}

// "max-digits=12" with its line end gives "12". A line without an equals sign gives an empty
// string, which to_int turns into 0.
std::string value_after_equals(std::string line) {
    line.resize(std::strcspn(line.c_str(), "\r\n"));
    const auto eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

}  // namespace

void sendmessagetopostrelay(HubState& hub, std::string_view timer) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    std::string text = "set-sms-timer  " + std::string(timer) + FIELD_DELIM;
    text.push_back('\0');
    const ssize_t ignored = send_unix(fd, hub.at(POSTRELAY_SOCKET), text.data(), text.size());
    (void)ignored;
    log_stderr("debug: %s: %s: After Sending Message\r\n", "Parse_Cgi", "sendmessagetopostrelay");
    ::close(fd);
}

std::string HubDeviceCommands::modem_reset(std::string_view rest) {
    send_to_modem_port(hub_, RESET_MODEM_COMMAND, leading_int(rest, 20));
    return GUI_SUCCESS;
}

std::string HubDeviceCommands::jobs_cancel(std::string_view rest) {
    const int priority = leading_int(rest, 20);
    char command[64];
    (void)std::snprintf(command, sizeof command, API_STATS_CLEANUP_FORMAT, priority);
    if (hub_.run_command) hub_.run_command(command);
    if (priority < 0) return GUI_FAIL;

    const std::string table = JOB_TABLE;
    if (priority == 0) {
        if (run_job_query(hub_, "delete from " + table, nullptr, nullptr) < 0) return GUI_FAIL;
    } else if (run_job_query(hub_, "delete from " + table + " where (priority = ?)", &priority, nullptr) < 0) {
        return GUI_FAIL;
    }
    int remaining = 0;
    if (run_job_query(hub_, "select count(*) from " + table, nullptr, &remaining) < 0) return GUI_FAIL;

    hub_.pending_total = remaining;
    if (priority == 0) {
        hub_.pending_total = 0;
        hub_.pending.fill(0);
    } else if (priority <= 3) {
        hub_.pending[static_cast<std::size_t>(priority)] = 0;
    }
    // No priority-3 job waits any more: the driver must not keep looking.
    if (priority == 0 || priority == 3) {
        hub_.hp_count.fill(0);
        if (hub_.hp_jobexist)
            for (int m = 0; m < hub_.number_of_modems && static_cast<std::size_t>(m) < MAX_MODEMS; ++m)
                hub_.hp_jobexist[m] = 0;
    }
    write_job_stats(hub_);
    TRACE(3, "jobs of priority %d cancelled, %d left", priority, remaining);
    return GUI_SUCCESS;
}

namespace {

// The delivery client follows the switch: stopped when delivery goes off,
// started (once the inbox knows) when it goes on.
void switch_delivery(HubState& hub, const std::string& status, const std::string& old) {
    if (status == settings::DISABLE && old == settings::ENABLE) {
        send_to_inboxkeeper(hub, INBOX_NONPOLLING_SWITCH, 0, {});
        if (hub.run_command) hub.run_command(POSTRELAY_STOP_COMMAND);
        return;
    }
    if (status != settings::ENABLE || old != settings::DISABLE) return;
    send_to_inboxkeeper(hub, INBOX_NONPOLLING_SWITCH, 1, {});
    hub.clock->sleep_seconds(POSTRELAY_START_DELAY);
    // A configured program never goes through a shell.
    if (const std::string program = postrelay_program(hub); !program.empty()) {
        if (!start_detached(program))
            TRACE_FROM("set_sms_http", 2, "cannot start %s: %s", program.c_str(), std::strerror(errno));
    } else if (hub.run_command) {
        hub.run_command(POSTRELAY_START_COMMAND);
    }
}

}  // namespace

std::string HubDeviceCommands::set_sms_http(std::string_view rest, const std::string& result_text) {
    const auto word = next_word(rest);
    if (!word) return GUI_FAIL;
    const std::string conf = hub_.at(settings::HTTP_SERVER_CONF);
    if (*word == "set-sms-timer") {
        const auto timer = next_word(rest);
        if (!timer || breaks_line(*timer)) return GUI_FAIL;
        sendmessagetopostrelay(hub_, *timer);
        write_option(conf.c_str(), settings::DELIVERY_TIMEOUT.key, timer->c_str());
        return GUI_SUCCESS;
    }
    if (*word == "set-sms-status") {
        const auto status = next_word(rest);
        if (!status) return result_text;
        if (breaks_line(*status)) return GUI_FAIL;
        std::string old;
        cli_get_option(conf.c_str(), settings::DELIVERY_STATUS.key, old);
        write_option(conf.c_str(), settings::DELIVERY_STATUS.key, status->c_str());
        switch_delivery(hub_, *status, old);
        return GUI_SUCCESS;
    }
    return GUI_FAIL;
}

std::string HubDeviceCommands::get_international(const std::string& field) {
    const bool dialing = field == "dialing";
    if (!dialing && field != "max-digits") return GUI_FAIL;
    FilePtr f(std::fopen(hub_.at(settings::INTERNATIONAL_DIALING).c_str(), "r"), &std::fclose);
    if (!f) return GUI_FAIL;
    const char* wanted = dialing ? "int-dialing" : "max-digits";
    for (const std::string& line : read_pieces(f.get())) {
        if (line.find(wanted) == std::string::npos) continue;
        if (!dialing) return std::to_string(leading_int(value_after_equals(line), 20));
        if (value_after_equals(line) == settings::ENABLE) return "checked";
        hub_.international_digits = 0;
        return "";
    }
    // No line: not enabled, and no limit.
    return dialing ? "" : "0";
}

std::string HubDeviceCommands::add_international(const std::string& field, const std::string& value) {
    const bool dialing = field == "dialing";
    if (!dialing && field != "max-digits") return GUI_SUCCESS;
    if (breaks_line(value)) return GUI_FAIL;
    const std::string path = hub_.at(settings::INTERNATIONAL_DIALING);
    std::vector<std::string> lines;
    {
        FilePtr f(std::fopen(path.c_str(), "r"), &std::fclose);
        if (!f) return GUI_SUCCESS;  // nothing changes without the file
        lines = read_pieces(f.get());
    }
    std::string text;
    if (dialing) {
        const bool disable = value == settings::DISABLE;
        for (const std::string& line : lines) {
            if (line.find("int-dialing") != std::string::npos)
                text += settings::INT_DIALING_PREFIX + value + "\n";
            else
                text += disable ? std::string(settings::MAX_DIGITS_PREFIX) + "0\n" : line;
        }
        if (disable) hub_.international_digits = 0;
    } else {
        const int digits = leading_int(value, 20);
        for (const std::string& line : lines)
            text += line.find("max-digits") != std::string::npos
                        ? settings::MAX_DIGITS_PREFIX + std::to_string(digits) + "\n"
                        : line;
        hub_.international_digits = digits;
    }
    if (!write_file_replacing(path, text)) {
        TRACE(2, "Cannot rewrite %s", path.c_str());
        return GUI_SUCCESS;
    }
    const std::string command = INTERNATIONAL_COMMAND_PREFIX + std::to_string(hub_.international_digits);
    for (int modem = 1; modem <= hub_.number_of_modems; ++modem) send_to_modem_port(hub_, command, modem);
    return GUI_SUCCESS;
}

std::string HubDeviceCommands::add_modem(std::string_view rest) {
    if (!next_word(rest)) return GUI_FAIL;  // the unused word
    const auto command = next_word(rest);
    if (!command || command->empty()) return GUI_FAIL;
    // The number is the last word; one word before it is skipped.
    std::vector<std::string_view> words;
    while (!rest.empty()) {
        const auto blank = rest.find(' ');
        const std::string_view w = rest.substr(0, blank);
        if (!w.empty()) words.push_back(w);
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    if (words.empty()) return GUI_FAIL;
    const int modem = leading_int(words.back(), 20);
    char listener_text[128];  // a longer command is cut
    (void)std::snprintf(listener_text, sizeof listener_text, "set signal_strength_cmd %d %s", modem, command->c_str());
    send_udp(SIGNAL_LISTENER_PORT, std::string(listener_text) + '\0');
    return send_to_modem_port(hub_, SIGNAL_COMMAND_PREFIX + *command, modem);
}

std::string hub_gui_command(HubState& hub, std::string_view payload) {
    // With a root set, the address book's file paths must point to the hub's own before the parser
    // runs. Without one they stay as they are.
    if (!hub.root.empty()) {
        addressbook::TriggerFiles& files = addressbook::trigger_files();
        files.broadcast = hub.at(settings::TRIGGER_BROADCAST_FILE);
        files.ctrl = hub.at(settings::TRIGGER_CTRL_FILE);
        files.preconf = hub.at(settings::PRECONF_SMS_FILE);
        files.authlist = hub.at(settings::AUTHENTICATE_LIST_FILE);
        files.temp = hub.at("/var/run/temp_file");
    }
    HubDeviceCommands device(hub);
    // The parser state holds plain pointers to the local device object and to the hub's book, so
    // it must not outlive this call.
    ParseCgi state;
    state.book = &hub.book;
    state.device = &device;
    state.response_file = hub.at(RESPONSE_FILE);
    return parse_gui_command(state, payload);
}

}  // namespace gw::msghub
