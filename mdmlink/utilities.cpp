#include "utilities.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "at_answer.h"
#include "at_support.h"
#include "driver.h"
#include "logging.h"
#include "modem_init.h"
#include "modem_status.h"
#include "receive_cmt_sms.h"
#include "receive_stored_sms.h"
#include "serial_port.h"
#include "status_report.h"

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

constexpr int COMMAND_TIMEOUT = 30;
constexpr int MAX_ATTEMPTS = 4;
constexpr int MAX_WRITES = 4;
constexpr unsigned WRITE_RETRY_PAUSE = 5;

// A modem that restarted while the driver waited on a command comes back
// with its stored profile (PDU mode, no routing): it is set up again before
// the next message goes out. Only for an answer cut off before its final
// result code: a whole one went through the event check, whose ready
// report has set the modem up already.
void note_restart_report(const std::string& answer) {
    DriverState& d = drv();
    if (d.modem_ready == 1 && !init_commands_running() && contains(answer, "+WIND: 4")) {
        TRACE(2, "Modem restarted during a command; initialising it again.");
        d.reinit_wanted = true;
    }
}

// A command written, tried again after a pause while the port refuses it.
bool write_with_retries(int fd, const std::string& command) {
    for (int writes = 1; at_command_write(fd, command) != 0; ++writes) {
        if (writes >= MAX_WRITES) return false;
        TRACE_FROM("command_loop", 3, "Error writing commad to modem:[%s]. Will try again\n", command.c_str());
        sleep_s(WRITE_RETRY_PAUSE);
    }
    return true;
}

enum class Reply { ok, busy, other };

Reply judge_reply(const std::string& buf, bool verbose) {
    if (verbose) TRACE_FROM("command_loop", 3, "Response:[%s].\n", buf.c_str());
    if (stated_result(buf) == FinalResult::ok) return Reply::ok;
    TRACE_FROM("command_loop", 5, "Buff: [%s]", buf.c_str());
    return busy_answer(buf) ? Reply::busy : Reply::other;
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
        if (!write_with_retries(fd, command)) return -1;
        buf.clear();
        if (wait_for_response(fd, buf, size, nullptr, COMMAND_TIMEOUT) == -2) note_restart_report(buf);
        const Reply reply = buf.empty() ? Reply::other : judge_reply(buf, verbose);
        if (reply == Reply::ok) return 0;
        if (reply == Reply::busy) {
            TRACE(4, "Modem Busy. Retry: %d", busy);
            if (++busy >= MAX_BUSY) return -1;
            sleep_s(BUSY_PAUSE);
            continue;
        }
        if (verbose) TRACE(3, "Response timed out.\n");
        ++attempts;
    }
}


// A command's success by the stated rule: "OK" anywhere, after `expected`
// when one is given.
bool stated_success(const std::string& text, const char* expected) {
    const FinalResult r = expected && *expected ? stated_result_after(text, expected) : stated_result(text);
    return r == FinalResult::ok;
}

// Whoever found busy at 0 and set it also clears it. A command issued inside resetmodem2, which
// holds busy itself, therefore leaves it set.
void release_busy(bool owned) {
    if (owned) drv().busy = 0;
}

}  // namespace


bool completion_holds(Completion rule, const std::string& text, const char* expected) {
    switch (rule) {
        case Completion::answer: return answer_complete(text, false);
        case Completion::answer_or_prompt: return answer_complete(text, true);
        case Completion::substring_ok: return stated_success(text, expected) || stated_error(text) != FinalResult::none;
        case Completion::holds_expected: return !expected || text.find(expected) != std::string::npos;
    }
    return false;
}

namespace {

// How a read of an answer ended, at either pace.
enum class ReadEnd { done, full, time_up, read_error };

constexpr std::int64_t US_PER_S = 1'000'000;
constexpr int MAX_INTERRUPTS = 4;

// What one block read gives besides a byte count, as read_from_modem
// returns it.
constexpr int READ_FAILED = -1;
constexpr int PORT_SILENT = -2;
constexpr int TOO_MANY_INTERRUPTS = -3;
constexpr int WAIT_FAILED = -4;

// The time of one read in the policy's unit. up() also fixes what the
// next wait may take, so both come from the same clock reading.
class ReadTime {
public:
    ReadTime(bool whole_seconds, std::int64_t timeout_us)
        : whole_(whole_seconds),
          timeout_(whole_seconds ? timeout_us / US_PER_S : timeout_us),
          start_(whole_seconds ? now_s() : now_us()),
          left_(timeout_) {}

    bool up() {
        const std::int64_t passed = (whole_ ? now_s() : now_us()) - start_;
        left_ = timeout_ - passed;
        return whole_ ? passed > timeout_ : left_ <= 0;
    }
    timeval wait() const {
        if (whole_) return {static_cast<time_t>(left_ < 0 ? 0 : left_), 0};
        return {static_cast<time_t>(left_ / US_PER_S), static_cast<suseconds_t>(left_ % US_PER_S)};
    }

private:
    bool whole_;
    std::int64_t timeout_;
    std::int64_t start_;
    std::int64_t left_;
};

// One wait for the port to turn readable: 1 readable, 0 silent, or a
// failure code. A signal runs the interrupt hook; then, after the
// policy's pause, the wait is made again.
int wait_for_block(int fd, const ReadPolicy& policy, ReadTime& time, int& interrupted) {
    timeval wait = time.wait();
    while (true) {
        timeval tv = wait;
        const int ready = drv().io->wait_readable(fd, &tv);
        if (ready >= 0) return ready;
        if (errno != EINTR) return WAIT_FAILED;
        run_sleep_interrupt_hook();
        if (++interrupted >= MAX_INTERRUPTS) return TOO_MANY_INTERRUPTS;
        if (policy.interrupt_seconds > 0) sleep_s(policy.interrupt_seconds);
        if (policy.whole_seconds) continue;
        if (time.up()) return 0;
        wait = time.wait();
    }
}

// One block: the wait, the settle pause, one read of at most `room` - 1
// bytes. Bytes read or a failure code.
int read_block(int fd, std::string& chunk, std::size_t room, const ReadPolicy& policy, ReadTime& time,
               int& interrupted) {
    chunk.clear();
    if (room < 2) return READ_FAILED;
    const int ready = wait_for_block(fd, policy, time, interrupted);
    if (ready < 0) return ready;
    if (ready == 0) {
        if (policy.silence_fails) TRACE_FROM("read_from_modem", 3, "select() timed out\n");
        return PORT_SILENT;
    }
    if (policy.settle_seconds > 0) sleep_s(policy.settle_seconds);
    const int n = read_modem_raw(fd, chunk, room);
    return n < 0 ? READ_FAILED : n;
}

// Whether the read is over, and how: the rule, then the room, then the time.
bool read_over(const std::string& text, std::size_t size, Completion rule, const char* expected, ReadTime& time,
               ReadEnd& end) {
    if (completion_holds(rule, text, expected)) {
        end = ReadEnd::done;
    } else if (text.size() + 2 >= size) {
        end = ReadEnd::full;
    } else if (time.up()) {
        end = ReadEnd::time_up;
    } else {
        return false;
    }
    return true;
}

// The one reader of an answer: block by block until `rule` holds, the text
// fills `size` - 2 characters, the time is up or the port fails, waiting,
// reading and judging as `policy` says.
ReadEnd read_until(int fd, std::string& text, std::size_t size, const ReadPolicy& policy, Completion rule,
                   const char* expected, std::int64_t timeout_us) {
    ReadTime time(policy.whole_seconds, timeout_us);
    ReadEnd end = ReadEnd::done;
    int interrupted = 0;
    while (true) {
        if (policy.rule_before_read && read_over(text, size, rule, expected, time, end)) return end;
        if (policy.interrupts_per_block) interrupted = 0;
        const std::size_t taken = text.size() + policy.room_reserve;
        const std::size_t room = size > taken ? size - taken : 0;
        std::string chunk;
        const int n = read_block(fd, chunk, room, policy, time, interrupted);
        if (n == PORT_SILENT && !policy.silence_fails) return ReadEnd::time_up;
        if (n < 0) return ReadEnd::read_error;
        if (n == 0 && policy.empty_read_us > 0) process_clock().sleep_micros(policy.empty_read_us);
        text += chunk;
        if (policy.each_block) policy.each_block(text, n);
        if (!policy.rule_before_read && read_over(text, size, rule, expected, time, end)) return end;
    }
}

std::int64_t seconds_us(int seconds) { return static_cast<std::int64_t>(seconds) * US_PER_S; }

void trace_response_block(const std::string& text, int n) {
    if (n == 0) TRACE_FROM("wait_for_response", 3, "Timed out waiting for select\n");
    TRACE_FROM("wait_for_response", 3, "response:[%s]\n", text.c_str());
}

// A command's answer read at the pace's rule: paced, as soon as it comes;
// stated, block by block after the fixed waits, each block traced.
ReadEnd read_answer(int fd, std::string& buf, std::size_t size, const Pacing& pacing, const char* expected,
                    int timeout) {
    ReadPolicy policy = pacing.read_policy();
    if (!pacing.by_answers()) policy.each_block = trace_response_block;
    return read_until(fd, buf, size, policy, pacing.answer_rule(), expected, seconds_us(timeout));
}

}  // namespace

int collect_answer(int fd, std::string& text, std::size_t size, Completion rule, std::int64_t timeout_us) {
    switch (read_until(fd, text, size, PACED_READ, rule, nullptr, timeout_us)) {
        case ReadEnd::done: return 1;
        case ReadEnd::read_error: return -1;
        case ReadEnd::full:
        case ReadEnd::time_up: break;
    }
    return 0;
}

int read_from_modem(int fd, std::string& out, std::size_t size, int timeout) {
    ReadTime time(true, seconds_us(timeout));
    int interrupted = 0;
    return read_block(fd, out, size, STATED_READ, time, interrupted);
}

int wait_for_response(int fd, std::string& buf, std::size_t size, const char* expected, int timeout) {
    buf.clear();
    const Pacing pacing;
    const ReadEnd end = read_answer(fd, buf, size, pacing, expected, timeout);
    if (pacing.by_answers() && !buf.empty()) TRACE(3, "response:[%s]\n", buf.c_str());
    // Paced, a read that times out before the answer ends failed as well.
    if (end == ReadEnd::read_error || (pacing.by_answers() && end == ReadEnd::time_up)) {
        TRACE(3, "Error reading tty\n");
        return -2;
    }
    if (end == ReadEnd::time_up) TRACE(3, "Timed out waiting for response\n");
    const bool success = stated_success(buf, expected);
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
    std::string text;
    const ReadEnd end =
        read_until(fd, text, out_size, STATED_READ, Completion::holds_expected, expected, seconds_us(timeout));
    if (end == ReadEnd::read_error) {
        TRACE(3, "Error reading tty");
        return -2;
    }
    if (end == ReadEnd::full) TRACE(4, "Return buffer overflow.");
    if (end == ReadEnd::time_up) TRACE(3, "Timed out waiting for response.");
    if (text.empty()) return -2;
    livelog(text, "RECV");
    if (event_check == 1) check_response_for_events(text);
    out = text;
    if (text.size() + 1 >= out_size) TRACE(3, "Response buffer full. May have lost data. Response:[%s]", text.c_str());
    return end == ReadEnd::done ? static_cast<int>(text.size()) : -1;
}

// ---------------------------------------------------------------- writing

int at_command_write(int fd, const std::string& command) {
    TRACE(3, "Writing command to modem: [%s]", command.c_str());
    if (!port_write_command(fd, command)) {
        TRACE(3, "Error writing command to modem: [%s]", command.c_str());
        return -1;
    }
    livelog(command, "SEND");
    return 0;
}

int write_bytes_to_modem(int fd, const char* data, std::size_t length) {
    const std::string shown(data, length);
    TRACE(5, "Writing [%d] bytes of [%s] to modem", static_cast<int>(length), shown.c_str());
    if (port_write(fd, data, length) != static_cast<ssize_t>(length)) {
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

// Does the same as issue_command_and_wait_for_OK, but the caller gets the answer text, as for
// "AT+IPR?", where the reported rate matters and not just the OK.
int issue_command_and_return_OK_response(int fd, const std::string& command, std::string& buf, std::size_t size) {
    return command_loop(fd, command, buf, size, false);
}

void issue_command_to_modem(const std::string& command) {
    DriverState& d = drv();
    const bool owned = d.busy == 0;
    if (owned) d.busy = 1;
    for (int round = 0; round < 3; ++round) {
        const bool written = port_write_command(d.ttyfd, command);
        log_debug_syslog("debug: %s: %s: Sent cmd:[%s]", "utilities", "issue_command_to_modem", command.c_str());
        livelog(command, "SEND");
        if (!written) continue;
        std::string answer;
        if (read_answer_within(d.ttyfd, answer, 1) > 0) {
            livelog(answer, "RECV");
            check_response_for_events(answer);
            if (stated_result(answer) == FinalResult::ok) {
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

int modem_wait_for_answer(int fd, std::string& out, std::size_t out_size, const char* expected, int timeout) {
    TRACE(5, "Waiting for response: %s", expected);
    out.clear();
    const bool prompt = std::strcmp(expected, ">") == 0;
    const Completion rule = prompt ? Completion::answer_or_prompt : Completion::answer;
    const int got = collect_answer(fd, out, out_size, rule, static_cast<std::int64_t>(timeout) * 1'000'000);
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
    const Pacing pacing;
    pacing.wait_before_read(seconds);
    if (!pacing.by_answers()) return read_modem_raw(fd, out, RESPONSE_BUFFER);
    out.clear();
    const std::int64_t timeout_us = static_cast<std::int64_t>(seconds) * 1'000'000;
    if (collect_answer(fd, out, RESPONSE_BUFFER, Completion::answer, timeout_us) < 0 && out.empty()) return -1;
    return static_cast<int>(out.size());
}

int read_whole_answer(int fd, std::string& out, std::size_t size, int seconds) {
    out.clear();
    return collect_answer(fd, out, size, Completion::answer, static_cast<std::int64_t>(seconds) * 1'000'000);
}

namespace {

// How long an unasked read waits on: only for what is there already,
// unless a report is still arriving and time is left.
timeval unsolicited_wait(const std::string& out, std::int64_t deadline) {
    const std::int64_t left = deadline - now_us();
    if (left <= 0 || out.empty() || reports_complete(out)) return {0, 0};
    return {static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
}

// A full buffer ends the read once no report is cut short: the rest of
// one would be taken for the answer to the acknowledgement.
bool unsolicited_full(const std::string& out) {
    return out.size() + 2 >= RESPONSE_BUFFER && (reports_complete(out) || out.size() >= 2 * RESPONSE_BUFFER);
}

}  // namespace

int read_unsolicited(int fd, std::string& out, unsigned seconds) {
    out.clear();
    const std::int64_t deadline = now_us() + static_cast<std::int64_t>(seconds) * 1'000'000;
    while (true) {
        timeval tv = unsolicited_wait(out, deadline);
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
        if (unsolicited_full(out)) break;
    }
    return static_cast<int>(out.size());
}

int classify_send_response(const std::string& text) {
    update_sim_status(text);
    switch (send_answer(text)) {
        case SendAnswer::accepted: return 1;
        case SendAnswer::refused: return 2;
        case SendAnswer::congestion: return 4;
        case SendAnswer::none: break;
    }
    return 0;
}

}  // namespace gw::mdmlink
