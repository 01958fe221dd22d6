#include "status.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string_view>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "byteorder.h"
#include "driver_records.h"
#include "fileio.h"
#include "parsing.h"
#include "settings.h"
#include "sqlite_statement.h"

namespace gw::gwctl {

namespace {

// The tail of a big log is enough for the last errors and deliveries.
constexpr std::size_t LOG_TAIL_BYTES = 8u << 20;
// Identities our programs log under.
constexpr const char* OUR_IDENTS[] = {"modem", "recvapi", "boa"};

std::optional<std::string> read_whole(const std::string& path, std::size_t tail = 0) {
    auto text = read_file(path.c_str(), tail);
    if (text && tail && text->size() == tail) text->erase(0, text->find('\n') + 1);  // a cut first line
    return text;
}

std::optional<long> to_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str()) return std::nullopt;
    return value;
}

std::optional<std::string> key_value(const std::string& path, const char* key) {
    std::string value;
    if (read_config_value(path.c_str(), key, value) != 1) return std::nullopt;
    return value;
}

// The first column of the first row of a query on a database opened
// read-only (nothing is ever created or changed).
std::optional<long> query_number(const std::string& path, const char* sql) {
    if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
    sqlite3* db = nullptr;
    std::optional<long> result;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        SqlStatement stmt(db, sql);
        if (stmt.step() == SQLITE_ROW) result = stmt.column_int(0);
    }
    sqlite3_close(db);
    return result;
}

bool jobs_from_database(const std::string& path, Status& st) {
    if (::access(path.c_str(), R_OK) != 0) return false;
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        SqlStatement stmt(db, "select priority, count(*) from job_table group by priority");
        if (stmt.ok()) {
            long total = 0;
            long by[3] = {0, 0, 0};
            int rc;
            while ((rc = stmt.step()) == SQLITE_ROW) {
                const long priority = static_cast<long>(stmt.column_int(0));
                const long rows = static_cast<long>(stmt.column_int(1));
                total += rows;
                if (priority >= 1 && priority <= 3) by[priority - 1] += rows;
            }
            if (rc == SQLITE_DONE) {
                ok = true;
                st.jobs_waiting = total;
                for (int i = 0; i < 3; ++i) st.jobs_priority[i] = by[i];
            }
        }
    }
    sqlite3_close(db);
    return ok;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string basename_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool contains_nocase(const std::string& text, const char* word) {
    const auto it = std::search(text.begin(), text.end(), word, word + std::strlen(word),
                                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != text.end();
}

bool is_ours(const LogEntry& e) {
    return std::any_of(std::begin(OUR_IDENTS), std::end(OUR_IDENTS), [&](const char* id) { return e.ident == id; });
}

// ---- log parsing ----------------------------------------------------------

// A JSON string starting at text[pos] == '"'; pos ends after it. \u00XX
// gives back the byte the capture read as Latin-1.
std::optional<std::string> json_string(const std::string& text, std::size_t& pos) {
    if (pos >= text.size() || text[pos] != '"') return std::nullopt;
    std::string out;
    for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++pos >= text.size()) return std::nullopt;
        switch (text[pos]) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                if (pos + 4 >= text.size()) return std::nullopt;
                const unsigned code = static_cast<unsigned>(std::strtoul(text.substr(pos + 1, 4).c_str(), nullptr, 16));
                pos += 4;
                if (code < 0x100) {
                    out.push_back(static_cast<char>(code));
                } else if (code < 0x800) {
                    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
                    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                } else {
                    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
                    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                }
                break;
            }
            default: out.push_back(text[pos]);
        }
    }
    return std::nullopt;
}

void skip_any_of(const std::string& line, std::size_t& pos, std::string_view chars) {
    while (pos < line.size() && chars.find(line[pos]) != std::string_view::npos) ++pos;
}

void skip_none_of(const std::string& line, std::size_t& pos, std::string_view chars) {
    while (pos < line.size() && chars.find(line[pos]) == std::string_view::npos) ++pos;
}

// One flat JSON object line of the capture: its "ident" and "text".
std::optional<LogEntry> parse_json_line(const std::string& line) {
    LogEntry e;
    bool have_text = false;
    std::size_t pos = 1;
    while (pos < line.size()) {
        skip_any_of(line, pos, " ,");
        if (pos >= line.size() || line[pos] == '}') break;
        const auto key = json_string(line, pos);
        if (!key) return std::nullopt;
        skip_any_of(line, pos, " :");
        if (pos >= line.size() || line[pos] != '"') {
            skip_none_of(line, pos, ",}");  // a value that is no string
            continue;
        }
        const auto value = json_string(line, pos);
        if (!value) return std::nullopt;
        if (*key == "ident") e.ident = *value;
        if (*key == "text") {
            e.text = *value;
            have_text = true;
        }
    }
    if (!have_text) return std::nullopt;
    return e;
}

// Words of a line the way a stream reads them: the C locale's blanks
// between them.
struct Words {
    std::string_view text;
    std::size_t at = 0;

    static bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    void skip_blanks() {
        while (at < text.size() && blank(text[at])) ++at;
    }
    bool next(std::string& word) {
        skip_blanks();
        if (at == text.size()) return false;
        const std::size_t start = at;
        while (at < text.size() && !blank(text[at])) ++at;
        word.assign(text.substr(start, at - start));
        return true;
    }
    std::string to_line_end() {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string out(text.substr(at, end - at));
        at = end;
        return out;
    }
};

// "Mmm dd hh:mm:ss host ident[pid]: text", or an ISO time in place of the
// first three words.
std::optional<LogEntry> parse_syslog_line(const std::string& line) {
    constexpr std::size_t CLASSIC_TIME = 15;  // "Mmm dd hh:mm:ss", kept as written
    LogEntry e;
    Words in{line};
    if (std::isdigit(static_cast<unsigned char>(line[0]))) {
        if (!in.next(e.time)) return std::nullopt;
    } else {
        if (line.size() <= CLASSIC_TIME) return std::nullopt;
        e.time = line.substr(0, CLASSIC_TIME);
        in.at = CLASSIC_TIME;
    }
    std::string host;
    if (!in.next(host)) return std::nullopt;
    in.skip_blanks();
    const std::string rest = in.to_line_end();
    const auto colon = rest.find(": ");
    if (colon == std::string::npos) {
        e.text = rest;
        return e;
    }
    std::string ident = rest.substr(0, colon);
    if (ident.find(' ') != std::string::npos) {
        e.text = rest;
        return e;
    }
    if (const auto bracket = ident.find('['); bracket != std::string::npos) ident.resize(bracket);
    e.ident = ident;
    e.text = rest.substr(colon + 2);
    return e;
}

// ---- the parts ----------------------------------------------------------------

// The driver's process name as the kernel keeps it (15 characters).
std::string driver_process_name(const Options& o) {
    std::string program = settings::DRIVER_PROGRAM.fallback;
    if (auto v = key_value(o.root + settings::GENERAL_CONF, settings::DRIVER_PROGRAM.key); v && !v->empty())
        program = *v;
    return basename_of(program).substr(0, 15);
}

bool changed_since(const std::string& path, bool had, const struct stat& before) {
    struct stat now{};
    return ::stat(path.c_str(), &now) == 0 &&
           (!had || now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
            now.st_ino != before.st_ino);
}

// Asks the driver to rewrite its statistics file and waits a while for it.
bool statistics_rewritten(const Options& o, const Probe& probe, pid_t driver, const std::string& stats) {
    struct stat before{};
    const bool had = ::stat(stats.c_str(), &before) == 0;
    if (probe.signal(driver, SIGUSR1) != 0) return false;
    for (int waited = 0; waited < o.stats_wait_ms; waited += 20) {
        // Written in one piece; a read between truncation and write sees it short.
        if (changed_since(stats, had, before) && key_value(stats, "sim_status")) return true;
        probe.sleep_ms(20);
    }
    return false;
}

void read_driver(const Options& o, const Probe& probe, Status& st) {
    PidRecord record;
    if (read_pid_record((o.root + MDMLINK_PID_FILE).c_str(), record)) {
        st.dialout = record.dialout != 0;
        if (!record.device.empty()) st.device = record.device;
        if (record.pid != 0) st.driver_pid = record.pid;
    }
    // The record is a shared file: its pid counts only while a process of
    // the driver's name has it.
    const std::string name = driver_process_name(o);
    if (st.driver_pid) {
        const auto pids = probe.processes(name);
        st.driver_running = std::find(pids.begin(), pids.end(), *st.driver_pid) != pids.end();
    }
    if (const auto byte = probe.modem_ready_byte()) st.modem_ready = *byte == '1';

    const std::string stats = o.root + DRIVER_STATS_FILE_0;
    if (st.driver_running && statistics_rewritten(o, probe, *st.driver_pid, stats)) st.statistics_fresh = true;
    st.sim = key_value(stats, "sim_status");
    if (auto v = key_value(stats, "sigVal")) st.signal_rssi = to_number(*v);
    if (auto v = key_value(stats, "smsCount")) st.sent_total = to_number(*v);
    if (auto v = key_value(stats, "send_rate")) st.sent_per_minute = to_number(*v);
    if (auto v = key_value(stats, "recv_rate")) st.received_per_minute = to_number(*v);
}

void read_jobs(const Options& o, Status& st) {
    // Six lines: pending total, priority 1, 2, 3, to the LB peer, sent.
    std::vector<std::optional<long>> numbers;
    if (const auto text = read_whole(o.root + JOB_STATS_FILE))
        for (const auto& line : lines_of(*text)) numbers.push_back(to_number(line));
    numbers.resize(6);
    if (!jobs_from_database(o.root + PENDING_JOBS_DB, st)) {
        st.jobs_waiting = numbers[0];
        for (int i = 0; i < 3; ++i) st.jobs_priority[i] = numbers[static_cast<std::size_t>(i) + 1];
    }
    st.jobs_to_lb = numbers[4];
    st.jobs_to_driver = numbers[5];
}

void read_inbox(const Options& o, const Probe& probe, Status& st) {
    st.inboxkeeper_running = !probe.processes("inboxkeeper").empty();
    if (const auto counts = read_whole(o.root + INBOX_COUNT_FILE); counts && counts->size() >= 4)
        st.inbox_stored = get_i32(reinterpret_cast<const unsigned char*>(counts->data()));
    st.inbox_unread = query_number(o.root + INBOX_DB, "select count(*) from inbox where status='0'");
}

void read_delivery(const Options& o, const Probe& probe, Status& st) {
    st.delivery_setting = key_value(o.root + settings::HTTP_SERVER_CONF, settings::DELIVERY_STATUS.key);
    // As the inbox decides: on unless missing or "disable".
    st.delivery_enabled = st.delivery_setting && *st.delivery_setting != settings::DISABLE;
    st.postrelay_running = !probe.processes("postrelay").empty();
    st.undelivered = query_number(o.root + UNDELIVERED_DB, "select count(*) from undelivered");
}

std::optional<std::string> journal(const Options& o, const Probe& probe) {
    for (const auto& program : o.journalctl) {
        if (::access(program.c_str(), X_OK) != 0) continue;
        std::vector<std::string> argv{program, "--no-pager", "--quiet", "--output=short-iso", "--lines=5000"};
        for (const char* ident : OUR_IDENTS) argv.push_back(std::string("--identifier=") + ident);
        return probe.run(argv);
    }
    return std::nullopt;
}

void read_log(const Options& o, const Probe& probe, Status& st) {
    std::string source;
    const std::optional<std::string> text = read_log_text(o, probe, source);
    if (text) st.log_source = source;
    if (!text) return;
    for (const LogEntry& e : parse_log(*text)) {
        if (!is_ours(e)) continue;
        // The counters start over with each driver; before its start line
        // is found nothing is counted.
        if (e.text.find("Starting MDMLINK on ") != std::string::npos) {
            st.failed_since_start = 0;
            st.received_since_start = 0;
        }
        if (st.failed_since_start && e.text.starts_with("faillog:")) ++*st.failed_since_start;
        if (st.received_since_start && e.text.starts_with("recvlog:")) ++*st.received_since_start;
        if (e.text.starts_with("recvlivelog:") && contains_nocase(e.text, "successful")) st.last_delivery_success = e;
        if (e.text.starts_with("recvfaillog:")) st.last_delivery_failure = e;
        if (contains_nocase(e.text, "error") || contains_nocase(e.text, "fail")) {
            st.last_errors.push_back(e);
            if (st.last_errors.size() > LAST_ERRORS) st.last_errors.erase(st.last_errors.begin());
        }
    }
}

void judge(Status& st) {
    const auto problem = [&](int code, std::string text) {
        if (st.exit_code == EXIT_HEALTHY) st.exit_code = code;
        st.problems.push_back(std::move(text));
    };
    if (!st.msghub_running) problem(EXIT_NO_MSGHUB, "msghub not running");
    if (!st.driver_running)
        problem(EXIT_NO_DRIVER, st.dialout.value_or(false) ? "driver stopped: line lent out for dial-out"
                                                           : "driver not running");
    if (st.modem_ready.has_value() && !*st.modem_ready) problem(EXIT_MODEM_NOT_READY, "modem not ready");
    if (st.sim && *st.sim != SIM_READY) problem(EXIT_SIM_NOT_READY, "SIM not ready: " + *st.sim);
}

// ---- output -----------------------------------------------------------------

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    // Logs carry Latin-1 as often as UTF-8: each byte is one character.
                    char buf[8];
                    (void)std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

template <typename T>
std::string json_opt(const std::optional<T>& v) {
    if (!v) return "null";
    if constexpr (std::is_same_v<T, std::string>)
        return json_quote(*v);
    else if constexpr (std::is_same_v<T, bool>)
        return *v ? "true" : "false";
    else
        return std::to_string(*v);
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

std::string entry_line(const LogEntry& e) { return e.time.empty() ? e.text : e.time + " " + e.text; }

std::optional<std::string> entry_opt(const std::optional<LogEntry>& e) {
    if (!e) return std::nullopt;
    return entry_line(*e);
}

template <typename T>
std::string shown(const std::optional<T>& v) {
    if (!v) return "unknown";
    if constexpr (std::is_same_v<T, std::string>)
        return *v;
    else
        return std::to_string(*v);
}

// One line of the text report: the label padded to ten columns.
void add_line(std::string& t, const char* label, const std::string& text) {
    char head[16];
    (void)std::snprintf(head, sizeof head, "%-10s", label);
    t += head + text + "\n";
}

void add_verdict_line(std::string& t, const Status& st) {
    std::string verdict = "healthy";
    if (st.exit_code != EXIT_HEALTHY) {
        verdict = "NOT HEALTHY (exit " + std::to_string(st.exit_code) + "): ";
        for (std::size_t i = 0; i < st.problems.size(); ++i) verdict += (i ? "; " : "") + st.problems[i];
    }
    add_line(t, "gateway:", verdict);
}

void add_driver_line(std::string& t, const Status& st) {
    std::string driver;
    if (st.driver_running)
        driver = "running (pid " + std::to_string(*st.driver_pid) + ")";
    else if (st.dialout.value_or(false))
        driver = "stopped, line lent out for dial-out";
    else
        driver = "not running";
    if (st.device) driver += " on " + *st.device;
    add_line(t, "driver:", driver);
}

void add_modem_line(std::string& t, const Status& st) {
    std::string modem = st.modem_ready ? (*st.modem_ready ? "ready" : "not ready") : "readiness unknown";
    modem += "; SIM " + shown(st.sim) + "; signal ";
    // 0 to 31 are the modem's steps of 2 dBm; anything else it does not know.
    if (st.signal_rssi && *st.signal_rssi >= 0 && *st.signal_rssi <= 31)
        modem += std::to_string(*st.signal_rssi) + " (" + std::to_string(-113 + 2 * *st.signal_rssi) + " dBm)";
    else
        modem += st.signal_rssi ? std::to_string(*st.signal_rssi) + " (not known to the modem)" : "unknown";
    modem += "; registration unknown";
    if (!st.statistics_fresh && st.sim) modem += " (statistics not refreshed)";
    add_line(t, "modem:", modem);
}

// The last deliveries and errors only where there is a log to take them from.
void add_log_lines(std::string& t, const Status& st) {
    if (st.log_source) {
        add_line(t, "", "last success: " + (st.last_delivery_success ? entry_line(*st.last_delivery_success) : "none"));
        add_line(t, "", "last failure: " + (st.last_delivery_failure ? entry_line(*st.last_delivery_failure) : "none"));
    }
    add_line(t, "log:", st.log_source ? *st.log_source : "not available");
    if (!st.log_source) return;
    if (st.last_errors.empty()) add_line(t, "errors:", "none");
    for (std::size_t i = 0; i < st.last_errors.size(); ++i)
        add_line(t, i ? "" : "errors:", entry_line(st.last_errors[i]).substr(0, 200));
}

}  // namespace

std::optional<std::string> read_log_text(const Options& o, const Probe& probe, std::string& source) {
    std::optional<std::string> text;
    if (o.log_file) {
        if ((text = read_whole(*o.log_file, LOG_TAIL_BYTES))) source = *o.log_file;
        return text;
    }
    for (const auto& path : o.default_logs) {
        if ((text = read_whole(o.root + path, LOG_TAIL_BYTES))) {
            source = o.root + path;
            return text;
        }
    }
    if ((text = journal(o, probe))) source = "journal";
    return text;
}

std::vector<LogEntry> parse_log(const std::string& text) {
    std::vector<LogEntry> entries;
    for (const auto& line : lines_of(text)) {
        if (line.empty()) continue;
        const auto e = line[0] == '{' ? parse_json_line(line) : parse_syslog_line(line);
        if (e) entries.push_back(*e);
    }
    return entries;
}

Status gather_status(const Options& o, const Probe& probe) {
    Status st;
    const auto hubs = probe.processes("msghub");
    st.msghub_running = !hubs.empty();
    if (!hubs.empty()) st.msghub_pid = hubs.front();
    read_driver(o, probe, st);
    read_jobs(o, st);
    read_inbox(o, probe, st);
    read_delivery(o, probe, st);
    read_log(o, probe, st);
    judge(st);
    return st;
}

std::string format_json(const Status& st) {
    std::string problems;
    for (const auto& p : st.problems) problems += (problems.empty() ? "" : ", ") + json_quote(p);
    std::string errors;
    for (const auto& e : st.last_errors) errors += (errors.empty() ? "" : ", ") + json_quote(entry_line(e));
    const std::string sim_ready = st.sim ? json_bool(*st.sim == SIM_READY) : "null";
    std::string j = "{\n";
    j += "  \"healthy\": " + json_bool(st.exit_code == EXIT_HEALTHY) + ",\n";
    j += "  \"exit_code\": " + std::to_string(st.exit_code) + ",\n";
    j += "  \"problems\": [" + problems + "],\n";
    j += "  \"msghub\": {\"running\": " + json_bool(st.msghub_running) + ", \"pid\": " + json_opt(st.msghub_pid) + "},\n";
    j += "  \"driver\": {\"running\": " + json_bool(st.driver_running) + ", \"pid\": " + json_opt(st.driver_pid) +
         ", \"device\": " + json_opt(st.device) + ", \"dialout\": " + json_opt(st.dialout) +
         ", \"modem_ready\": " + json_opt(st.modem_ready) + "},\n";
    j += "  \"modem\": {\"sim\": " + json_opt(st.sim) + ", \"sim_ready\": " + sim_ready +
         ", \"signal_rssi\": " + json_opt(st.signal_rssi) + ", \"registration\": null, \"statistics_fresh\": " +
         json_bool(st.statistics_fresh) + "},\n";
    j += "  \"messages\": {\"sent_total\": " + json_opt(st.sent_total) + ", \"failed_since_start\": " + json_opt(st.failed_since_start) +
         ", \"received_since_start\": " + json_opt(st.received_since_start) + ", \"sent_per_minute\": " + json_opt(st.sent_per_minute) +
         ", \"failed_per_minute\": null" + ", \"received_per_minute\": " + json_opt(st.received_per_minute) +
         ", \"jobs_to_driver\": " + json_opt(st.jobs_to_driver) + ", \"jobs_to_lb\": " + json_opt(st.jobs_to_lb) +
         "},\n";
    j += "  \"jobs_waiting\": {\"total\": " + json_opt(st.jobs_waiting) + ", \"priority_1\": " +
         json_opt(st.jobs_priority[0]) + ", \"priority_2\": " + json_opt(st.jobs_priority[1]) +
         ", \"priority_3\": " + json_opt(st.jobs_priority[2]) + "},\n";
    j += "  \"inbox\": {\"running\": " + json_bool(st.inboxkeeper_running) + ", \"stored\": " +
         json_opt(st.inbox_stored) + ", \"unread\": " + json_opt(st.inbox_unread) + "},\n";
    j += "  \"delivery\": {\"enabled\": " + json_bool(st.delivery_enabled) + ", \"setting\": " +
         json_opt(st.delivery_setting) + ", \"client_running\": " + json_bool(st.postrelay_running) +
         ", \"undelivered\": " + json_opt(st.undelivered) + ", \"last_success\": " +
         json_opt(entry_opt(st.last_delivery_success)) + ", \"last_failure\": " +
         json_opt(entry_opt(st.last_delivery_failure)) + "},\n";
    j += "  \"log\": {\"source\": " + json_opt(st.log_source) + ", \"last_errors\": [" + errors + "]}\n";
    j += "}\n";
    return j;
}

std::string format_text(const Status& st) {
    std::string t;
    add_verdict_line(t, st);
    add_line(t, "msghub:", st.msghub_running ? "running (pid " + std::to_string(*st.msghub_pid) + ")" : "not running");
    add_driver_line(t, st);
    add_modem_line(t, st);
    add_line(t, "sent:", shown(st.sent_total) + " since start, " + shown(st.sent_per_minute) +
                             " per minute lately; jobs to the driver " + shown(st.jobs_to_driver) +
                             ", to the LB peer " + shown(st.jobs_to_lb));
    add_line(t, "failed:", shown(st.failed_since_start) + " since the driver's start");
    add_line(t, "received:", shown(st.received_since_start) + " since the driver's start, " +
                                 shown(st.received_per_minute) + " per minute lately");
    add_line(t, "jobs:", shown(st.jobs_waiting) + " waiting (priority 1: " + shown(st.jobs_priority[0]) +
                             ", 2: " + shown(st.jobs_priority[1]) + ", 3: " + shown(st.jobs_priority[2]) + ")");
    add_line(t, "inbox:",
             std::string(st.inboxkeeper_running ? "inboxkeeper running" : "inboxkeeper not running") + "; " +
                 shown(st.inbox_stored) + " stored, " + shown(st.inbox_unread) + " unread");
    add_line(t, "delivery:", std::string(st.delivery_enabled ? "on" : "off") +
                                 (st.delivery_setting ? " (status=" + *st.delivery_setting + ")" : " (status not set)") +
                                 "; postrelay " + (st.postrelay_running ? "running" : "not running") + "; " +
                                 shown(st.undelivered) + " undelivered");
    add_log_lines(t, st);
    return t;
}

// ---- the real system ------------------------------------------------------

namespace {

std::vector<pid_t> processes_named(const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const auto stat = read_file((std::string("/proc/") + entry->d_name + "/stat").c_str());
        const std::string text = stat ? stat->substr(0, stat->find('\n')) : std::string();
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) continue;
        if (text.substr(open + 1, close - open - 1) != name || text[close + 2] == 'Z') continue;
        found.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<char> shared_modem_ready_byte() {
    const int id = ::shmget(MODEM_STATUS_SHM_KEY, 0, 0);
    if (id < 0) return std::nullopt;
    void* at = ::shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return std::nullopt;
    const char byte = *static_cast<volatile const char*>(at);
    ::shmdt(at);
    return byte;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

Probe system_probe() {
    Probe p;
    // Lambdas rather than function pointers: their std::function handlers
    // are smaller.
    p.processes = [](const std::string& name) { return processes_named(name); };
    p.signal = [](pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; };
    p.modem_ready_byte = [] { return shared_modem_ready_byte(); };
    p.sleep_ms = [](int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); };
    p.run = [](const std::vector<std::string>& argv) { return run_program(argv); };
    return p;
}

}  // namespace gw::gwctl
