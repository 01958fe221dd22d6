#include "send_dialogue.h"

#include <cstdint>

#include "PDU.h"
#include "at_answer.h"
#include "clock.h"
#include "driver.h"
#include "logging.h"
#include "mdmlink.h"
#include "receive_cmt_sms.h"
#include "status_report.h"
#include "utilities.h"

// The dialogue was written as part of the PDU code; its traces keep saying so.
#define TRACE_MODULE "PDU"
#include "trace_module.h"

namespace gw::mdmlink {

namespace {

// Collects the modem's answer block by block until it holds `expected`, a
// final error result, or the time is up. modem_wait_for_expected_response
// alone would drop an answer without `expected` ("+CMS ERROR: 42") when its
// last read times out, so congestion and error answers would never be seen.
// Returns the length when `expected` came, -1 another answer, -2 nothing.
int wait_for_send_answer(int fd, std::string& out, const char* expected, int timeout) {
    if (Pacing().by_answers()) return modem_wait_for_answer(fd, out, RESPONSE_BUFFER - 1, expected, timeout);
    out.clear();
    const std::int64_t start = process_clock().now_seconds();
    while (true) {
        const int remaining = timeout - static_cast<int>(process_clock().now_seconds() - start);
        if (remaining <= 0 || out.size() + 3 >= RESPONSE_BUFFER - 1) break;
        std::string block;
        if (modem_wait_for_expected_response(fd, block, RESPONSE_BUFFER - 1 - out.size(), nullptr, remaining, 0) < 0)
            break;
        out += block;
        if (out.find(expected) != std::string::npos) return static_cast<int>(out.size());
        if (out.find("ERROR") != std::string::npos) break;
    }
    return out.empty() ? -2 : -1;
}

// How one try of the dialogue ended.
enum class Attempt {
    sent,
    not_ready,          // the SIM is disabled: nothing written
    command_unwritten,  // the command line could not be written
    no_prompt,          // an answer, but not the prompt
    modem_silent,       // no answer at all to the command line
    payload_unwritten,
    congestion,  // the network is congested: tried again later, counted apart
    refused,     // an error result
    unknown,     // neither success nor an error
};

class Dialogue {
public:
    Dialogue(int ttyfd, const std::string& command, const std::string& payload, bool payload_as_command,
             const std::string& number, const std::string& logged)
        : fd_(ttyfd), command_(command), payload_(payload), payload_as_command_(payload_as_command),
          number_(number), logged_(logged) {}

    int run();

private:
    Attempt attempt();
    void abort() { write_bytes_to_modem(fd_, &ESC, 1); }
    void check_answers() {
        check_response_for_events(prompt_);
        check_response_for_events(result_);
    }
    int succeed();
    int give_up();

    DriverState& d_ = drv();
    int fd_;
    const std::string& command_;
    const std::string& payload_;
    bool payload_as_command_;
    const std::string& number_;
    const std::string& logged_;
    std::string prompt_;
    std::string result_;
    int tries_ = 0;
    int congestion_ = 0;
};

// One try, up to the answer to the payload. The escape that ends an entry
// the modem is still waiting for is written here, as soon as the try fails.
Attempt Dialogue::attempt() {
    if (d_.sim_enabled == 0) {
        d_.cmt_enabled = 1;
        TRACE_FROM("send_dialogue", 3, "Modem is in state that doesn't allow sending.");
        return Attempt::not_ready;
    }
    TRACE_FROM("send_dialogue", 5, "Write AT+CMGS=<number> to modem");
    if (at_command_write(fd_, command_) != 0) {
        abort();
        return Attempt::command_unwritten;
    }
    d_.cmt_enabled = 0;
    prompt_.clear();
    result_.clear();
    const int got_prompt = wait_for_send_answer(fd_, prompt_, ">", PROMPT_TIMEOUT);
    if (got_prompt < 0) {
        TRACE_FROM("send_dialogue", 3,
                   "No > response received from modem, aborting current attempt. Received Response: [%s]",
                   prompt_.c_str());
        abort();
        return got_prompt == -2 ? Attempt::modem_silent : Attempt::no_prompt;
    }
    const int wrote = payload_as_command_ ? at_command_write(fd_, payload_)
                                          : write_bytes_to_modem(fd_, payload_.data(), payload_.size());
    if (wrote != 0) {
        abort();
        d_.cmt_enabled = 1;  // before the events are checked: a report in the prompt's answer is taken
        check_response_for_events(prompt_);
        prompt_.clear();
        return Attempt::payload_unwritten;
    }
    wait_for_send_answer(fd_, result_, "+CMGS:", RESULT_TIMEOUT);
    update_sim_status(result_);
    const SendAnswer answer = send_answer(result_);
    if (answer == SendAnswer::accepted) return Attempt::sent;
    d_.cmt_enabled = 1;
    if (answer == SendAnswer::congestion) {
        check_answers();
        prompt_.clear();
        result_.clear();
        return Attempt::congestion;
    }
    abort();
    check_answers();
    if (answer == SendAnswer::refused) {
        TRACE_FROM("send_dialogue", 3, "Current Send attempt failed due to an error response. response: [%s]",
                   result_.c_str());
    } else {
        TRACE_FROM("send_dialogue", 3, "Current Send attempt failed due to an unknown response. response: [%s]",
                   result_.c_str());
    }
    prompt_.clear();
    result_.clear();
    return answer == SendAnswer::refused ? Attempt::refused : Attempt::unknown;
}

int Dialogue::succeed() {
    delivery_note_submit_answer(result_);
    d_.cmt_enabled = 1;
    d_.busy = 0;
    ++d_.interval_sent;
    event_log(number_, "SENT TO", "sentlog", std::string_view(logged_));
    TRACE_FROM("send_dialogue", 3, "Message was successfully sent.");
    check_answers();
    return 1;
}

int Dialogue::give_up() {
    check_answers();
    d_.cmt_enabled = 1;
    // Printed from a helper inside the dialogue since the first version.
    TRACE_FROM("operator()", 2, "Send Message failed, exceeded max attempts. Resetting modem.");
    event_log(number_, "FAILED TO", "faillog", std::string_view(logged_));
    ++d_.interval_failed;
    d_.busy = 0;
    resetmodem(fd_);
    return -1;
}

int Dialogue::run() {
    d_.busy = 1;
    while (true) {
        const Attempt a = attempt();
        switch (a) {
            case Attempt::sent: return succeed();
            case Attempt::not_ready:
                // Not the modem's fault: no reset, and the last try is not waited for.
                if (tries_ >= SEND_MAX_TRIES - 1) {
                    d_.busy = 0;
                    return -1;
                }
                ++tries_;
                wait_before_retry(60, 60);
                continue;
            case Attempt::congestion:
                ++congestion_;
                TRACE_FROM("send_dialogue", 3, "Current Send try failed due to congestion. Congestion attempt: %d.",
                           congestion_);
                if (congestion_ >= SEND_MAX_CONGESTION) return give_up();
                wait_before_retry(60, 60);
                continue;
            default: break;
        }
        d_.cmt_enabled = 1;
        if (++tries_ >= SEND_MAX_TRIES) return give_up();
        switch (a) {
            case Attempt::command_unwritten:
            case Attempt::payload_unwritten:
                TRACE_FROM("send_dialogue", 2, "Reseting modem because of error writing to it.");
                resetmodem(fd_);
                wait_for_any_CMT(CMT_WAIT_AFTER_FAILURE);
                break;
            case Attempt::modem_silent:
                TRACE_FROM("send_dialogue", 3, "Resetting modem because no response was received from modem.");
                resetmodem(fd_);
                [[fallthrough]];
            case Attempt::no_prompt:
                check_response_for_events(prompt_);
                wait_for_any_CMT(CMT_WAIT_AFTER_FAILURE);
                break;
            default: wait_before_retry(30, 30);
        }
    }
}

}  // namespace

int send_dialogue(int ttyfd, const std::string& command, const std::string& payload, bool payload_as_command,
                  const std::string& number, const std::string& logged) {
    const PacedExchanges paced;
    return Dialogue(ttyfd, command, payload, payload_as_command, number, logged).run();
}

}  // namespace gw::mdmlink
