#include "utilities.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "clock.h"
#include "driver.h"
#include "file_handle.h"
#include "mdmlink.h"
#include "parsing.h"
#include "logging.h"
#include "receive_cmt_sms.h"
#include "receive_stored_sms.h"
#include "settings.h"
#include "status_report.h"

namespace gw::mdmlink {

namespace {

void sleep_s(unsigned seconds) { process_clock().sleep_seconds(seconds); }
std::int64_t now_s() { return process_clock().now_seconds(); }
bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

struct SpeedEntry {
    int bps;
    speed_t constant;
};

constexpr SpeedEntry SPEEDS[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    {-1, B0},
};

constexpr int COMMAND_TIMEOUT = 30;
constexpr int MAX_ATTEMPTS = 4;
constexpr int MAX_WRITES = 4;
constexpr int MAX_BUSY = 30;
constexpr unsigned BUSY_PAUSE = 10;
constexpr unsigned WRITE_RETRY_PAUSE = 5;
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

constexpr int READY_STAT_HOME = 1;
constexpr int READY_STAT_ROAMING = 5;
constexpr std::size_t PIN_FILE_MAX = 256;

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

ssize_t write_all(int fd, const char* data, std::size_t n) {
    const ssize_t r = drv().io->write(fd, data, n);
    note_port_result(fd, r < 0 ? -1 : 1, errno, "write");
    return r;
}

bool write_command(int fd, const std::string& command) {
    const bool a = write_all(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    const bool b = write_all(fd, "\r", 1) == 1;
    return a && b;
}

// One bounded wait on the port; EINTR is handled by the callers.
int wait_port(int fd, int seconds) {
    timeval tv{seconds < 0 ? 0 : seconds, 0};
    return drv().io->wait_readable(fd, &tv);
}

// A modem that restarted while the driver waited on a command comes back
// with its stored profile (PDU mode, no routing): it is set up again before
// the next message goes out. Only for an answer cut off before its final
// result code: a whole one went through the event check, whose ready
// report has set the modem up already.
void note_restart_report(const std::string& answer) {
    DriverState& d = drv();
    if (d.modem_ready == 1 && !in_init_commands && contains(answer, "+WIND: 4")) {
        TRACE(2, "Modem restarted during a command; initialising it again.");
        d.reinit_wanted = true;
    }
}

// The command loop shared by both "wait for OK" routines.
int command_loop(int fd, const std::string& command, std::string& buf, std::size_t size, bool verbose) {
    if (verbose) TRACE(3, "Command:[%s].\n", command.c_str());
    int attempts = 0;
    int busy = 0;
    while (true) {
        if (attempts > MAX_ATTEMPTS - 1) {
            TRACE(3, "Error sending commad to modem:[%s].\n", command.c_str());
            return -1;
        }
        int writes = 1;
        while (at_command_write(fd, command) != 0) {
            if (writes >= MAX_WRITES) return -1;
            TRACE(3, "Error writing commad to modem:[%s]. Will try again\n", command.c_str());
            sleep_s(WRITE_RETRY_PAUSE);
            ++writes;
        }
        buf.clear();
        if (wait_for_response(fd, buf, size, nullptr, COMMAND_TIMEOUT) == -2) note_restart_report(buf);
        if (!buf.empty()) {
            if (verbose) TRACE(3, "Response:[%s].\n", buf.c_str());
            if (contains(buf, "OK")) return 0;
            TRACE(5, "Buff: [%s]", buf.c_str());
            if (contains(buf, "+CME ERROR: 515")) {
                TRACE(4, "Modem Busy. Retry: %d", busy);
                if (++busy >= MAX_BUSY) return -1;
                sleep_s(BUSY_PAUSE);
                continue;
            }
        }
        if (verbose) TRACE(3, "Response timed out.\n");
        ++attempts;
    }
}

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

void release_busy(bool owned) {
    if (owned) drv().busy = 0;
}

std::int64_t now_us() {
    const timeval tv = process_clock().now();
    return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

bool final_result_line(const std::string& line) {
    return line == "OK" || line == "ERROR" || line.rfind("+CMS ERROR:", 0) == 0 || line.rfind("+CME ERROR:", 0) == 0;
}

// Whether the collected text holds a whole answer: a final result code on a
// line of its own, with no report still arriving behind it (a "+CMT:" whose
// message line is missing, or a "+..." line not yet ended). Ended lines
// only: "+CMS ERROR: 4" may still become 42, a congestion answer.
bool answer_complete(const std::string& text, bool prompt) {
    if (prompt && text.find('>') != std::string::npos) return true;
    bool final_seen = false;
    bool body_due = false;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find_first_of("\r\n", pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const auto first = line.find_first_not_of(' ');
        line = first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(' ') + 1 - first);
        if (end == std::string::npos) return final_seen && !body_due && line.rfind('+', 0) != 0;
        pos = end + 1;
        if (line.empty()) continue;
        if (body_due) {
            body_due = false;  // the message line of a "+CMT:" report
        } else if (line.rfind("+CMT:", 0) == 0 || pdu_status_report_header(line)) {
            body_due = true;
        } else if (final_result_line(line)) {
            final_seen = true;
        }
    }
}

// Whether unsolicited text has ended: on a line end, with no "+CMT:"
// report still waiting for its message line.
bool reports_complete(const std::string& text) {
    if (text.empty() || text.back() != '\n') return false;
    bool body_due = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) continue;
        body_due = !body_due && (line.starts_with("+CMT:") || pdu_status_report_header(line));
    }
    return !body_due;
}

// Reads what the modem sends as soon as it comes, until the answer is
// complete, `timeout_us` has passed, the text fills `size` - 2 characters
// or the read fails. 1 complete, 0 time up or full, -1 read error.
int collect_answer(int fd, std::string& text, std::size_t size, bool prompt, std::int64_t timeout_us) {
    const std::int64_t deadline = now_us() + timeout_us;
    int interrupted = 0;
    while (true) {
        if (answer_complete(text, prompt)) return 1;
        if (text.size() + 2 >= size) return 0;
        const std::int64_t left = deadline - now_us();
        if (left <= 0) return 0;
        timeval tv{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
        const int ready = drv().io->wait_readable(fd, &tv);
        if (ready == 0) return 0;
        if (ready < 0) {
            if (errno != EINTR) return -1;
            run_sleep_interrupt_hook();
            if (++interrupted >= 4) return -1;
            continue;
        }
        std::string chunk;
        const int n = read_modem_raw(fd, chunk, size - text.size());
        if (n < 0) return -1;
        if (n == 0) {
            process_clock().sleep_micros(10'000);  // readable yet empty: do not spin
            continue;
        }
        text += chunk;
    }
}

}  // namespace

// ---------------------------------------------------------------- serial port

int baud_constant(int baud) {
    for (const auto& s : SPEEDS) {
        if (s.bps == -1) break;
        if (s.bps == baud) return static_cast<int>(s.constant);
    }
    return static_cast<int>(B115200);
}

int getserialfd() {
    serial_port_settings settings;
    return getserialfd(settings);
}

int getserialfd(serial_port_settings& settings) {
    settings.port_name = drv().global_ttySX.substr(0, TTY_PATH_MAX);
    if (settings.port_name.empty()) {
        TRACE(3, "Sig_strength: Serial device name not specified\n");
        return -1;
    }
    TRACE(5, "In - %s\n", settings.port_name.c_str());
    struct stat st{};
    if (stat(settings.port_name.c_str(), &st) != 0) {
        TRACE(3, "Sig_strength: Serial device does not exists\n");
        TRACE(3, "Error Opening\n");
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        TRACE(3, "Sig_strength: Serial device type 0x%x, is wrong\n", static_cast<unsigned>(st.st_mode));
        TRACE(3, "Error Opening\n");
        return -1;
    }
    int fd;
    while ((fd = ::open(settings.port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) < 0) {
        const int err = errno;
        TRACE(3, "Failed to open serial - %d\n", err);
        if (err != EAGAIN) {
            TRACE(3, "Sig_strength: Error opening Device!, %d\n", err);
            TRACE(3, "Error Opening\n");
            return -1;
        }
        TRACE(3, "Sig_strength: Error\n");
        sleep_s(1);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        TRACE(3, "Error in fcntl on serial port\n");
        ::close(fd);
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        TRACE(3, "Sig_strength: tcgetattr error, errno=%d\n", errno);
        tio = termios{};
    }
    tio.c_cflag |= CREAD | CLOCAL;
    TRACE(3, "Baud Rate:[%d]\n", settings.baud);
    const auto speed = static_cast<speed_t>(baud_constant(settings.baud));
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cflag &= ~CSIZE;
    switch (settings.data_bits) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8;
    }
    if (settings.stop_bits == 2)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;
    if (settings.flow_control == "NONE") {
        tio.c_cflag &= ~CRTSCTS;
    } else {
        tio.c_cflag |= CRTSCTS;
    }
    TRACE(3, "Flow control:[%s]\n", settings.flow_control.c_str());
    if (settings.parity == "ODD") {
        tio.c_cflag |= PARENB | PARODD;
    } else if (settings.parity == "EVEN") {
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
    } else {
        tio.c_cflag &= ~(PARENB | PARODD);
    }
    tio.c_iflag = 0;
    tio.c_oflag &= ~(OPOST | ONLCR | OCRNL);
    tio.c_lflag &= ~(ICANON | ISIG | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSAFLUSH, &tio) != 0) {
        TRACE(3, "Unable to set serial attributes\n");
        ::close(fd);
        return -1;
    }
    if (tcgetattr(fd, &tio) != 0) TRACE(3, "tcgetattr error, errno=%d\n", errno);
    return fd;
}

// ---------------------------------------------------------------- reading

int read_modem_raw(int fd, std::string& out, std::size_t size) {
    out.clear();
    if (size < 2) return -1;
    std::string buf(size - 1, '\0');
    const ssize_t n = drv().io->read(fd, buf.data(), size - 1);
    note_port_result(fd, n, errno, "read");
    if (n < 0) return -1;
    buf.resize(static_cast<std::size_t>(n));
    // Control bytes (a stray Ctrl-Z, NULs) would cut or garble the text.
    for (char& c : buf)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r') c = ' ';
    out = std::move(buf);
    return static_cast<int>(n);
}

int read_from_modem(int fd, std::string& out, std::size_t size, int timeout) {
    out.clear();
    if (size < 2) return -1;
    int interrupted = 0;
    while (true) {
        const int ready = wait_port(fd, timeout);
        if (ready > 0) break;
        if (ready == 0) {
            TRACE(3, "select() timed out\n");
            return -2;
        }
        if (errno != EINTR) return -4;
        run_sleep_interrupt_hook();
        if (++interrupted >= 4) return -3;
        sleep_s(3);
    }
    sleep_s(1);  // let the rest of the answer arrive
    const int n = read_modem_raw(fd, out, size);
    return n < 0 ? -1 : n;
}

int wait_for_response(int fd, std::string& buf, std::size_t size, const char* expected, int timeout) {
    const std::int64_t start = now_s();
    buf.clear();
    if (answers_paced()) {
        const int got = collect_answer(fd, buf, size, false, static_cast<std::int64_t>(timeout) * 1'000'000);
        if (!buf.empty()) TRACE(3, "response:[%s]\n", buf.c_str());
        if (got < 0 || (got == 0 && buf.size() + 2 < size)) {
            TRACE(3, "Error reading tty\n");  // as a read that times out before the answer ends
            return -2;
        }
    }
    int remaining = timeout;
    bool success = false;
    while (!answers_paced()) {
        std::string chunk;
        const std::size_t free_space = size > buf.size() + 1 ? size - buf.size() - 1 : 0;
        const int n = read_from_modem(fd, chunk, free_space, remaining);
        if (n < 0) {
            TRACE(3, "Error reading tty\n");
            return -2;
        }
        if (n == 0) TRACE(3, "Timed out waiting for select\n");
        buf += chunk;
        TRACE(3, "response:[%s]\n", buf.c_str());
        if (expected && *expected) {
            const auto at = buf.find(expected);
            if (at != std::string::npos && buf.find("OK", at) != std::string::npos) {
                success = true;
                break;
            }
        } else if (contains(buf, "OK")) {
            success = true;
            break;
        }
        if (contains(buf, "ERROR") || contains(buf, "+CMS ERROR:") || contains(buf, "+CME ERROR:")) break;
        if (buf.size() + 2 >= size) break;
        const std::int64_t elapsed = now_s() - start;
        if (elapsed > timeout) {
            TRACE(3, "Timed out waiting for response\n");
            break;
        }
        remaining = static_cast<int>(timeout - elapsed);
    }
    if (answers_paced()) {
        const auto at = expected && *expected ? buf.find(expected) : std::string::npos;
        success = expected && *expected ? at != std::string::npos && buf.find("OK", at) != std::string::npos
                                        : contains(buf, "OK");
    }
    if (!buf.empty()) {
        livelog(buf, "RECV");
        check_response_for_events(buf);
    }
    if (buf.size() + 1 >= size) TRACE(3, "Response buffer full. May have lost data. Response:[%s]\n", buf.c_str());
    if (!success) {
        TRACE(3, "No valid response received\n");
        return -1;
    }
    return static_cast<int>(buf.size());
}

int modem_wait_for_expected_response(int fd, std::string& out, std::size_t out_size, const char* expected,
                                     int timeout, int event_check) {
    TRACE(5, "Waiting for response: %s", expected ? expected : "");
    if (out_size >= RESPONSE_BUFFER) {
        TRACE(3, "Return buffer too large.");
        return -1;
    }
    const std::int64_t start = now_s();
    std::string text;
    int remaining = timeout;
    int result = 0;
    while (true) {
        std::string chunk;
        const std::size_t free_space = out_size > text.size() + 1 ? out_size - text.size() - 1 : 0;
        if (read_from_modem(fd, chunk, free_space, remaining) < 0) {
            TRACE(3, "Error reading tty");
            return -2;
        }
        text += chunk;
        if (!expected || text.find(expected) != std::string::npos) break;
        if (text.size() + 2 >= out_size) {
            TRACE(4, "Return buffer overflow.");
            result = -1;
            break;
        }
        const std::int64_t elapsed = now_s() - start;
        if (elapsed > timeout) {
            TRACE(3, "Timed out waiting for response.");
            result = -1;
            break;
        }
        remaining = static_cast<int>(timeout - elapsed);
    }
    if (text.empty()) return -2;
    livelog(text, "RECV");
    if (event_check == 1) check_response_for_events(text);
    out = text;
    if (text.size() + 1 >= out_size) TRACE(3, "Response buffer full. May have lost data. Response:[%s]", text.c_str());
    return result < 0 ? result : static_cast<int>(text.size());
}

// ---------------------------------------------------------------- writing

int at_command_write(int fd, const std::string& command) {
    TRACE(3, "Writing command to modem: [%s]", command.c_str());
    if (!write_command(fd, command)) {
        TRACE(3, "Error writing command to modem: [%s]", command.c_str());
        return -1;
    }
    livelog(command, "SEND");
    return 0;
}

int write_bytes_to_modem(int fd, const char* data, std::size_t length) {
    const std::string shown(data, length);
    TRACE(5, "Writing [%d] bytes of [%s] to modem", static_cast<int>(length), shown.c_str());
    if (write_all(fd, data, length) != static_cast<ssize_t>(length)) {
        TRACE(3, "Error writing command to modem: [%s]", shown.c_str());
        return -1;
    }
    livelog(shown, "SEND");
    return 0;
}

int issue_command_and_wait_for_OK(int fd, const std::string& command) {
    std::string buf;
    return command_loop(fd, command, buf, RESPONSE_BUFFER - 1, true);
}

int issue_command_and_return_OK_response(int fd, const std::string& command, std::string& buf, std::size_t size) {
    return command_loop(fd, command, buf, size, false);
}

void issue_command_to_modem(const std::string& command) {
    DriverState& d = drv();
    const bool owned = d.busy == 0;
    if (owned) d.busy = 1;
    for (int round = 0; round < 3; ++round) {
        const bool written = write_command(d.ttyfd, command);
        log_debug_syslog("debug: %s: %s: Sent cmd:[%s]", "utilities", "issue_command_to_modem", command.c_str());
        livelog(command, "SEND");
        if (!written) continue;
        std::string answer;
        if (read_answer_within(d.ttyfd, answer, 1) > 0) {
            livelog(answer, "RECV");
            check_response_for_events(answer);
            if (contains(answer, "OK")) {
                log_debug_syslog("debug: %s: %s: modem response:[%s], tty:[%s]", "utilities", "issue_command_to_modem",
                                 answer.c_str(), d.global_ttySX.c_str());
                release_busy(owned);
                return;
            }
        }
    }
    release_busy(owned);
}

// ---------------------------------------------------------------- answers

void check_response_for_events(const std::string& text) {
    if (text.empty()) return;
    read_all_sms_from_buffer(text);
    CMGR_read_all_CMTI(text);
    update_sim_status(text);
    if (contains(text, "+CDS:")) TRACE(3, "Send Status Report Received:[%s]\n", text.c_str());
    delivery_check_response(text);
}

void read_send_pace() {
    const auto value = settings::read(drv().api_conf_path.c_str(), settings::SEND_PACE.key);
    drv().send_pace = value && *value == settings::PACE_ANSWERS ? 1 : 0;
}

bool answers_paced() { return drv().paced; }

PacedExchanges::PacedExchanges() : was_(drv().paced) { drv().paced = was_ || drv().send_pace == 1; }

PacedExchanges::~PacedExchanges() { drv().paced = was_; }

int modem_wait_for_answer(int fd, std::string& out, std::size_t out_size, const char* expected, int timeout) {
    TRACE(5, "Waiting for response: %s", expected);
    out.clear();
    const bool prompt = std::strcmp(expected, ">") == 0;
    const int got = collect_answer(fd, out, out_size, prompt, static_cast<std::int64_t>(timeout) * 1'000'000);
    if (got < 0) {
        TRACE(3, "Error reading tty");
    } else if (got == 0 && out.size() + 2 >= out_size) {
        TRACE(4, "Return buffer overflow.");
    } else if (got == 0) {
        TRACE(3, "Timed out waiting for response.");
    }
    if (out.empty()) return -2;
    livelog(out, "RECV");
    if (out.size() + 1 >= out_size) TRACE(3, "Response buffer full. May have lost data. Response:[%s]", out.c_str());
    return out.find(expected) != std::string::npos ? static_cast<int>(out.size()) : -1;
}

int read_answer_within(int fd, std::string& out, unsigned seconds) {
    if (!answers_paced()) {
        sleep_s(seconds);
        return read_modem_raw(fd, out, RESPONSE_BUFFER);
    }
    out.clear();
    if (collect_answer(fd, out, RESPONSE_BUFFER, false, static_cast<std::int64_t>(seconds) * 1'000'000) < 0 &&
        out.empty())
        return -1;
    return static_cast<int>(out.size());
}

int read_whole_answer(int fd, std::string& out, std::size_t size, int seconds) {
    out.clear();
    return collect_answer(fd, out, size, false, static_cast<std::int64_t>(seconds) * 1'000'000);
}

int read_unsolicited(int fd, std::string& out, unsigned seconds) {
    out.clear();
    const std::int64_t deadline = now_us() + static_cast<std::int64_t>(seconds) * 1'000'000;
    while (true) {
        timeval tv{0, 0};
        const std::int64_t left = deadline - now_us();
        if (left > 0) tv = {static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
        // Only what is there already, unless a report is still arriving.
        if (out.empty() || reports_complete(out)) tv = {0, 0};
        const int ready = drv().io->wait_readable(fd, &tv);
        if (ready < 0 && errno == EINTR) {
            run_sleep_interrupt_hook();
            continue;
        }
        if (ready <= 0) break;
        std::string chunk;
        const bool full = out.size() + 2 >= RESPONSE_BUFFER;
        const int n = read_modem_raw(fd, chunk, full ? RESPONSE_BUFFER : RESPONSE_BUFFER - out.size());
        if (n < 0) return out.empty() ? -1 : static_cast<int>(out.size());
        if (n == 0) {
            if (now_us() >= deadline) break;
            process_clock().sleep_micros(10'000);  // readable yet empty: do not spin
            continue;
        }
        out += chunk;
        // A full buffer ends the read once no report is cut short: the rest
        // of one would be taken for the answer to the acknowledgement.
        if (out.size() + 2 >= RESPONSE_BUFFER && (reports_complete(out) || out.size() >= 2 * RESPONSE_BUFFER)) break;
    }
    return static_cast<int>(out.size());
}

int classify_send_response(const std::string& text) {
    update_sim_status(text);
    if (contains(text, "+CMGS:") || contains(text, "OK")) return 1;
    if (contains(text, "+CMS ERROR: 42") || contains(text, "+CMS ERROR: 512") || contains(text, "+CMS ERROR: 513"))
        return 4;
    if (contains(text, "ERROR")) return 2;
    return 0;
}

// ---------------------------------------------------------------- initialisation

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
    FilePtr file = open_file(drv().modem_settings_path, "r");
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

// ---------------------------------------------------------------- standard profile

namespace {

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
    FilePtr file = open_file(drv().pin_rejected_path, "r");
    if (!file) return {};
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, file.get()) != nullptr;
    file.reset();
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
    if (!write_command(fd, command)) {
        TRACE(3, "Error writing command to modem: [%s]", SHOWN);
        return 0;
    }
    livelog(SHOWN, "SEND");
    std::string answer;
    collect_answer(fd, answer, RESPONSE_BUFFER, false, static_cast<std::int64_t>(COMMAND_TIMEOUT) * 1'000'000);
    // A modem that still echoes repeats the command.
    for (std::size_t at = answer.find(command); at != std::string::npos; at = answer.find(command, at))
        answer.replace(at, command.size(), SHOWN);
    if (!answer.empty()) {
        livelog(answer, "RECV");
        check_response_for_events(answer);
    }
    if (contains(answer, "OK") && !contains(answer, "ERROR")) {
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
    if (query_once(fd, "AT", answer) == 0 && contains(answer, "OK")) return;
    standard_sim_unready("Modem does not answer AT", SIM_INACTIVE);
}

}  // namespace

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

namespace {

// The appliance's wait for the modem's ready report: 21 rounds of 20
// seconds at most. Whether the report came.
bool wait_for_wind4(int fd) {
    for (int round = 0; round < WIND4_ROUNDS; ++round) {
        std::string got;
        if (answers_paced()) {
            // The report ends the round's pause as soon as it comes.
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
            if (contains(seen, "+WIND: 4")) return true;
            TRACE(5, "Waiting for +WIND: 4");
            continue;
        }
        if (read_modem_raw(fd, got, RESPONSE_BUFFER) > 0) {
            livelog(got, "RECV");
            check_response_for_events(got);
            if (contains(got, "+WIND: 4")) return true;
        }
        TRACE(5, "Waiting for +WIND: 4");
        sleep_s(WIND4_PAUSE);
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
    write_all(fd, "\x1b", 1);

    const InitList list = init_list(true, mode);
    bool wind4_seen = d.ready_reported;
    for (std::size_t i = 0; i < list.commands.size(); ++i) {
        const std::string& command = list.commands[i];
        int failures = 0;
        int busy = 0;
        if (i == list.ready_at) {
            if (d.standard_profile) {
                wait_until_ready(fd);
            } else if (!wind4_seen) {
                wind4_seen = wait_for_wind4(fd);
            }
        }
        while (true) {
            bool ok_write = write_command(fd, command);
            log_debug_syslog("debug: %s: %s: Sent at_commands[%d]:[%s]", "utilities", "init_modem",
                             static_cast<int>(i), command.c_str());
            livelog(command, "SEND");
            std::string answer;
            if (ok_write) ok_write = read_answer_within(fd, answer, 3) > 0;
            if (!ok_write) {
                if (++failures >= 3) return -1;
                sleep_s(3);
                continue;
            }
            livelog(answer, "RECV");
            check_response_for_events(answer);
            if (contains(answer, "+WIND: 4")) wind4_seen = true;
            if (contains(answer, "OK")) {
                if (command == "AT+IPR?" && contains(answer, "+IPR: 0")) {
                    if (set_modem_baud(fd) < 0) return -1;
                    sleep_s(5);
                }
                log_debug_syslog("debug: %s: %s: modem response:[%s]", "utilities", "init_modem", answer.c_str());
                note_routing_command(command, true);
                break;
            }
            TRACE(5, "Buff: [%s]", answer.c_str());
            if (contains(answer, "+CME ERROR: 515")) {
                TRACE(4, "Modem Busy. Retry: %d", busy);
                if (++busy >= MAX_BUSY) return -1;
                sleep_s(BUSY_PAUSE);
            } else if (++failures > 2) {
                return -1;
            }
            sleep_s(3);
        }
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
        note_routing_command(value, written && contains(answer, "OK"));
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

void update_sim_status(const std::string& text) {
    DriverState& d = drv();
    struct Report {
        const char* text;
        const char* status;
    };
    for (const Report& r : {Report{"+WIND: 0", SIM_NO_SIM}, Report{"+WIND: 1", SIM_INACTIVE}}) {
        if (!contains(text, r.text)) continue;
        TRACE(2, "Received a %s. Disabling the modem.\n", r.text);
        set_modem_status_byte('0');
        set_text(d.sim_status, sizeof d.sim_status, r.status);
        d.sim_status_time = now_s();
        d.sim_enabled = 0;
    }
    if (d.standard_profile && contains(text, "+CPIN: NOT READY"))
        standard_sim_unready("Received a +CPIN: NOT READY", SIM_INACTIVE);  // the SIM or the modem restarts
    if (contains(text, "+WIND: 4")) {
        d.ready_reported = true;
        TRACE(2, "Received a %s. Enabling the modem.\n", "+WIND: 4");
        set_modem_status_byte('1');
        set_text(d.sim_status, sizeof d.sim_status, SIM_ENABLED);
        d.sim_enabled = 1;
        if (d.modem_ready == 1) issue_init_commands(d.ttyfd);
        if (d.job_requested == 0) {
            request_pending_job();
            d.job_requested = 1;
        }
    }
}

void update_signal_strength(int fd) {
    DriverState& d = drv();
    TRACE(4, "Update signal strength.");
    const PacedExchanges paced;
    receive_new_sms();
    if (!write_command(fd, d.signal_command)) return;
    livelog(d.signal_command, "SEND");  // like every other block written to the modem
    std::string answer;
    if (read_answer_within(fd, answer, 1) <= 0) {
        if (d.standard_profile) check_modem_answers(fd);
        return;
    }
    livelog(answer, "RECV");
    const auto plus = d.signal_command.find('+');
    const std::string prefix = plus == std::string::npos ? d.signal_command : d.signal_command.substr(plus);
    if (contains(answer, prefix.c_str())) {
        int rssi = -1;
        const auto colon = answer.find(':');
        if (colon != std::string::npos && colon + 2 <= answer.size()) {
            char rest[RESPONSE_BUFFER];
            if (std::sscanf(answer.c_str() + colon + 2, "%d,%2047s", &rssi, rest) < 1) rssi = -1;
        }
        toggle_gpio_pins(rssi);
        set_text(d.sigVal, sizeof d.sigVal, std::to_string(rssi));
    }
    check_response_for_events(answer);
}

int check_message_routing(int fd) {
    DriverState& d = drv();
    if (d.routing_command.empty()) return -1;
    const PacedExchanges paced;
    if (!write_command(fd, ROUTING_QUERY)) return -1;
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

int toggle_gpio_pins(int rssi) {
    ModemHardware& hw = *drv().hardware;
    TRACE(5, "Toggle GPIO LED Pin: %d", rssi);
    const int handle = hw.open_leds();
    if (handle < 0) {
        TRACE(3, "Unable to open LED device\n");
        return 0;
    }
    struct Led {
        int number;
        int above;
        const char* on_failed;
        const char* off_failed;
    } leds[] = {
        {7, 6, "GPIO SEVEN set to ON Failed\n", "GPIO SEVEN set to OFF Failed\n"},
        {8, 14, "GPIO EIGHT set to ON Failed\n", "GPIO EIGHT set to OFF Failed\n"},
        {9, 23, "GPIO NINE set to ON Failed\n", "GPIO NINE set to OFF Failed\n"},
    };
    for (const Led& led : leds) {
        const bool on = rssi > led.above && rssi < 50;
        if (hw.set_led(handle, led.number, on) != 0) TRACE(3, "%s", on ? led.on_failed : led.off_failed);
    }
    hw.close_leds(handle);
    return 1;
}

void update_rates(int minutes) {
    DriverState& d = drv();
    if (minutes <= 0) return;
    d.send_rate = static_cast<int>(static_cast<unsigned>(d.interval_sent) / static_cast<unsigned>(minutes));
    d.recv_rate = static_cast<int>(static_cast<unsigned>(d.interval_received) / static_cast<unsigned>(minutes));
}

void read_statistics_file(int modem_index) {
    DriverState& d = drv();
    char path[64];
    (void)std::snprintf(path, sizeof path, STATS_FILE_FORMAT, modem_index);
    std::string value;
    if (read_status_value(path, "sigVal", &value, 100) == 0) set_text(d.sigVal, sizeof d.sigVal, value);
    if (read_status_value(path, "smsCount", &value, 32) == 0) d.smsCount = std::atoi(value.c_str());
    if (read_status_value(path, "send_rate", &value, 32) == 0) d.send_rate = std::atoi(value.c_str());
    if (read_status_value(path, "recv_rate", &value, 32) == 0) d.recv_rate = std::atoi(value.c_str());
    if (read_status_value(path, "sim_status", &value, 30) == 0) set_text(d.sim_status, sizeof d.sim_status, value);
}

namespace {

// Formatting without stdio or allocation, for the signal handler.
struct Lines {
    char buf[512];
    std::size_t len = 0;
    void text(const char* s) {
        while (*s && len < sizeof buf) buf[len++] = *s++;
    }
    void number(int v) {
        char digits[16];
        int n = 0;
        unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
        do digits[n++] = static_cast<char>('0' + u % 10);
        while ((u /= 10) && n < 15);
        if (v < 0 && len < sizeof buf) buf[len++] = '-';
        while (n > 0 && len < sizeof buf) buf[len++] = digits[--n];
    }
};

}  // namespace

void write_statistics_file() {
    const DriverState& d = drv();
    if (d.stats_path.empty()) return;
    const int fd = ::open(d.stats_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    Lines out;
    out.text("sigVal=");
    out.text(d.sigVal);
    out.text("\nsmsCount=");
    out.number(d.smsCount);
    out.text("\nsend_rate=");
    out.number(d.send_rate);
    out.text("\nrecv_rate=");
    out.number(d.recv_rate);
    out.text("\nsim_status=");
    out.text(d.sim_status);
    out.text("\n");
    ssize_t ignored = ::write(fd, out.buf, out.len);
    (void)ignored;
    ::close(fd);
}

}  // namespace gw::mdmlink
