#include "sim_readiness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "at_answer.h"
#include "at_support.h"
#include "driver.h"
#include "file_handle.h"
#include "logging.h"
#include "mdmlink.h"
#include "modem_init.h"
#include "serial_port.h"
#include "utilities.h"

#define TRACE_MODULE "utilities"
#include "trace_module.h"

namespace gw::mdmlink {

using detail::contains;
using detail::now_s;
using detail::sleep_s;

namespace {

constexpr int COMMAND_TIMEOUT = 30;
constexpr int WIND4_ROUNDS = 21;
constexpr unsigned WIND4_PAUSE = 20;
constexpr int READY_STAT_HOME = 1;
constexpr int READY_STAT_ROAMING = 5;
constexpr std::size_t PIN_FILE_MAX = 256;

enum class Readiness { ready, waiting, stuck };  // stuck: only the user can help

// One question of the readiness check, read after the stated 3 seconds
// (paced: as soon as the answer is complete). 0 when something came.
int query_once(int fd, const char* command, std::string& answer) {
    answer.clear();
    if (at_command_write(fd, command) != 0) return -1;
    if (read_answer_within(fd, answer, 3) <= 0) return -1;
    livelog(answer, "RECV");
    check_response_for_events(answer);
    return 0;
}

// "READY", "SIM PIN", "SIM PUK", ... of a "+CPIN:" line; empty without one.
std::string cpin_code(const std::string& answer) {
    const std::size_t at = answer.find("+CPIN:");
    if (at == std::string::npos) return {};
    std::size_t from = at + std::strlen("+CPIN:");
    while (from < answer.size() && answer[from] == ' ') ++from;
    std::string code = answer.substr(from, answer.find_first_of("\r\n", from) - from);
    while (!code.empty() && code.back() == ' ') code.pop_back();
    return code;
}

// The registration state of "+CREG: <n>,<stat>[,...]" (the read form); a
// report of its own ("+CREG: <stat>") counts when no read form came. -1 none.
int registration_stat(const std::string& answer, const char* prefix) {
    int single = -1;
    for (std::size_t at = answer.find(prefix); at != std::string::npos; at = answer.find(prefix, at + 1)) {
        int a = -1;
        int b = -1;
        const int n = std::sscanf(answer.c_str() + at + std::strlen(prefix), " %d , %d", &a, &b);
        if (n == 2) return b;
        if (n == 1) single = a;
    }
    return single;
}

bool registered(int stat) { return stat == READY_STAT_HOME || stat == READY_STAT_ROAMING; }

void report_sim(const std::string& text) {
    DriverState& d = drv();
    if (d.sim_report == text) return;
    d.sim_report = text;
    TRACE(2, "%s", text.c_str());
}

void pin_notice(const std::string& text) {
    DriverState& d = drv();
    if (d.pin_notice == text) return;
    d.pin_notice = text;
    TRACE(2, "%s", text.c_str());
}

std::string hex64(std::uint64_t v) {
    char out[17];
    (void)std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
    return out;
}

// FNV-1a: the rejected-PIN record only has to tell one file from another.
std::uint64_t fnv1a(std::string_view data, std::uint64_t h = 14695981039346656037ULL) {
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// The PIN of the PIN file and a digest of the file (contents and time of
// change). False without a file, or for one that is not used (the reason
// logged once): not a regular file, open to group or others like a key,
// or without a "pin=" line of 4 to 8 digits.
bool load_sim_pin(std::string& pin, std::string& digest) {
    const std::string& path = drv().sim_pin_path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            pin_notice("No SIM PIN file " + path + ".");
        } else if (err == ELOOP) {
            pin_notice("Ignoring the SIM PIN file " + path + ": not a regular file.");
        } else {
            pin_notice("Ignoring the SIM PIN file " + path + ": cannot be read (" + std::strerror(err) + ").");
        }
        return false;
    }
    struct stat st{};
    std::string text;
    bool usable = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        pin_notice("Ignoring the SIM PIN file " + path + ": not a regular file.");
    } else if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        pin_notice("Ignoring the SIM PIN file " + path +
                   ": group or others may read or write it (it must be mode 600 or 400).");
    } else {
        char buf[PIN_FILE_MAX];
        ssize_t n;
        while (text.size() < PIN_FILE_MAX && (n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        usable = true;
    }
    ::close(fd);
    if (!usable) return false;
    std::size_t line = 0;
    pin.clear();
    while (line < text.size()) {
        const std::size_t end = std::min(text.find('\n', line), text.size());
        std::string_view l(text.data() + line, end - line);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        const std::string_view key = "pin=";
        if (l.substr(0, key.size()) == key) {
            const std::string_view value = l.substr(key.size());
            if (value.size() >= 4 && value.size() <= 8 &&
                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                pin = value;
            break;
        }
        line = end + 1;
    }
    if (pin.empty()) {
        pin_notice("Ignoring the SIM PIN file " + path + ": no line pin=NNNN (4 to 8 digits).");
        return false;
    }
    const std::string stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                              std::to_string(st.st_size) + ":";
    digest = hex64(fnv1a(text, fnv1a(stamp)));
    return true;
}

std::string rejected_digest() {
    const FilePtr file = open_file(drv().pin_rejected_path, "r");
    if (!file) return {};
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, file.get()) != nullptr;
    if (!got) return {};
    std::string out(line);
    return out.substr(0, out.find_first_of("\r\n"));
}

void remember_rejected(const std::string& digest) {
    const int fd = ::open(drv().pin_rejected_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        TRACE(2, "Cannot record the rejected SIM PIN in %s: %s", drv().pin_rejected_path.c_str(), std::strerror(errno));
        return;
    }
    const std::string line = digest + "\n";
    const ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

// Enters the PIN the SIM asks for, once per PIN file: a PIN the SIM
// refused is never offered again (each refusal costs one of its few tries
// before the PUK lock), also not by a later driver, until the file changes.
// The PIN shows in no log line. 1 accepted, 0 not entered, -1 refused.
int enter_sim_pin(int fd) {
    DriverState& d = drv();
    std::string pin;
    std::string digest;
    if (!load_sim_pin(pin, digest)) return 0;
    const std::string rejected_before =
        "The SIM rejected the PIN in " + d.sim_pin_path + " before; not tried again until the file changes.";
    if (rejected_digest() == digest) {
        pin_notice(rejected_before);
        return 0;
    }
    static constexpr const char* SHOWN = "AT+CPIN=****";
    TRACE(3, "Writing command to modem: [%s]", SHOWN);
    const std::string command = "AT+CPIN=" + pin;
    if (!port_write_command(fd, command)) {
        TRACE(3, "Error writing command to modem: [%s]", SHOWN);
        return 0;
    }
    livelog(SHOWN, "SEND");
    std::string answer;
    collect_answer(fd, answer, RESPONSE_BUFFER, Completion::answer,
                   static_cast<std::int64_t>(COMMAND_TIMEOUT) * 1'000'000);
    // A modem that still echoes repeats the command.
    for (std::size_t at = answer.find(command); at != std::string::npos; at = answer.find(command, at))
        answer.replace(at, command.size(), SHOWN);
    if (!answer.empty()) {
        livelog(answer, "RECV");
        check_response_for_events(answer);
    }
    // An "OK" beside an error is no acceptance here.
    if (stated_result(answer) == FinalResult::ok && stated_error(answer) == FinalResult::none) {
        TRACE(2, "SIM PIN accepted.");
        ::unlink(d.pin_rejected_path.c_str());
        d.pin_notice.clear();
        return 1;
    }
    // No answer counts as a refusal too: the PIN may have reached the SIM.
    remember_rejected(digest);
    TRACE(1, "SIM PIN rejected; not tried again");
    d.pin_notice = rejected_before;  // said already
    return -1;
}

void standard_sim_ready() {
    DriverState& d = drv();
    d.sim_report.clear();
    const bool was_enabled = d.sim_enabled == 1;
    if (!was_enabled) TRACE(2, "SIM ready and registered. Enabling the modem.\n");
    set_modem_status_byte('1');
    set_text(d.sim_status, sizeof d.sim_status, SIM_ENABLED);
    d.sim_enabled = 1;
    // Ready again after a restart seen since the driver set the modem up.
    if (!was_enabled && d.modem_ready == 1) issue_init_commands(d.ttyfd);
    if (d.job_requested == 0) {
        request_pending_job();
        d.job_requested = 1;
    }
}

// One look at the SIM and the network; enters the PIN when the SIM asks.
Readiness standard_sim_check(int fd) {
    DriverState& d = drv();
    std::string answer;
    query_once(fd, "AT+CPIN?", answer);
    std::string code = cpin_code(answer);
    if (code == "SIM PIN") {
        if (enter_sim_pin(fd) != 1) {
            set_text(d.sim_status, sizeof d.sim_status, SIM_INACTIVE);
            report_sim("The SIM asks for its PIN (+CPIN: SIM PIN); the PIN is not entered.");
            return Readiness::stuck;
        }
        query_once(fd, "AT+CPIN?", answer);
        code = cpin_code(answer);
    }
    if (code != "READY") {
        const bool no_sim = contains(answer, "+CME ERROR: 10");
        if (d.sim_enabled == 0) set_text(d.sim_status, sizeof d.sim_status, no_sim ? SIM_NO_SIM : SIM_INACTIVE);
        if (code == "SIM PUK") {
            report_sim("The SIM asks for its PUK (+CPIN: SIM PUK); not answered: the SIM is blocked until its PUK is "
                       "entered elsewhere.");
            return Readiness::stuck;
        }
        if (!code.empty() && code != "NOT READY") {
            report_sim("The SIM asks for [" + code + "]; not answered.");
            return Readiness::stuck;
        }
        report_sim(no_sim ? "No SIM (+CME ERROR: 10)." : "SIM not ready.");
        return Readiness::waiting;
    }
    query_once(fd, "AT+CREG?", answer);
    int stat = registration_stat(answer, "+CREG:");
    if (!registered(stat)) {
        std::string lte;
        query_once(fd, "AT+CEREG?", lte);  // a modem that registers on LTE only
        if (registered(registration_stat(lte, "+CEREG:"))) return Readiness::ready;
    } else {
        return Readiness::ready;
    }
    if (d.sim_enabled == 0) set_text(d.sim_status, sizeof d.sim_status, SIM_INACTIVE);
    report_sim("SIM ready; waiting for the network (registration " + std::to_string(stat) + ").");
    return Readiness::waiting;
}

}  // namespace

// Before the rest of the full list: questions 20 seconds apart for at
// most the 21 rounds of 20 seconds the ready report is waited for. A SIM that stays locked ends the wait;
// either way the loop goes on asking, and the SIM watchdog resets.
void wait_until_ready(int fd) {
    const std::int64_t until = now_s() + static_cast<std::int64_t>(WIND4_ROUNDS) * WIND4_PAUSE;
    while (true) {
        const Readiness r = standard_sim_check(fd);
        if (r == Readiness::ready) {
            standard_sim_ready();
            drv().last_readiness_poll = now_s();
            return;
        }
        const std::int64_t left = until - now_s();
        if (r == Readiness::stuck || left <= 0) break;
        TRACE(5, "Waiting for the SIM and the network");
        sleep_s(static_cast<unsigned>(std::min<std::int64_t>(left, WIND4_PAUSE)));
    }
    standard_sim_unready("SIM or network not ready", drv().sim_status);
    drv().last_readiness_poll = now_s();
}

// A modem that falls silent is restarting (or gone): it is set up again
// once it is ready.
void check_modem_answers(int fd) {
    std::string answer;
    if (query_once(fd, "AT", answer) == 0 && stated_result(answer) == FinalResult::ok) return;
    standard_sim_unready("Modem does not answer AT", SIM_INACTIVE);
}

void standard_sim_unready(const char* why, const char* status) {
    DriverState& d = drv();
    if (status != d.sim_status) set_text(d.sim_status, sizeof d.sim_status, status);
    if (d.sim_enabled == 0) return;
    TRACE(2, "%s. Disabling the modem.\n", why);
    set_modem_status_byte('0');
    d.sim_status_time = now_s();
    d.sim_enabled = 0;
}

int poll_sim_readiness(int fd) {
    DriverState& d = drv();
    d.last_readiness_poll = now_s();
    if (standard_sim_check(fd) != Readiness::ready) return 0;
    standard_sim_ready();
    return 1;
}

}  // namespace gw::mdmlink
