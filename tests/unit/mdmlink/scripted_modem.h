// A modem double for the dialogue code: answers each command line the
// driver writes from a script, on the fake clock, so waits cost nothing.
#pragma once

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "driver.h"

namespace gw::test {

class ScriptedModem final : public mdmlink::SerialIO {
public:
    struct Reply {
        std::string data;
        // Counted from the write that completes the line, not from the reply before it.
        std::int64_t delay_us = 0;
    };
    using Responder = std::function<std::vector<Reply>(const std::string& line)>;

    explicit ScriptedModem(FakeClock& clock) : clock_(clock) {}

    void respond(Responder r) { responder_ = std::move(r); }
    // Bytes the modem sends on its own, delay after now.
    void push(const std::string& data, std::int64_t delay_us = 0) {
        pending_.push_back({micros() + delay_us, data});
    }
    void fail_writes(int n) { failing_writes_ = n; }
    // The next waits on the port, in order: true is cut short by a signal
    // (EINTR), false waits as usual.
    void interrupt_waits(std::vector<bool> waits) { interrupts_.assign(waits.begin(), waits.end()); }
    // The port going away: reads and writes fail with err from now on; 0
    // is a hang-up (reads return nothing, writes fail with EIO).
    void lose_port(int err) {
        lost_ = true;
        lost_errno_ = err;
    }
    bool hung_up(int) override { return lost_ && lost_errno_ == 0; }

    int wait_readable(int, timeval* timeout) override {
        if (lost_) return 1;  // as a hung-up or failed port: readable at once
        if (!interrupts_.empty()) {
            const bool cut = interrupts_.front();
            interrupts_.pop_front();
            if (cut) {
                errno = EINTR;
                return -1;
            }
        }
        const std::int64_t limit = micros() + timeout->tv_sec * 1'000'000 + timeout->tv_usec;
        if (!pending_.empty() && pending_.front().at <= limit) {
            if (pending_.front().at > micros()) clock_.set(0, pending_.front().at);
            return 1;
        }
        clock_.set(0, limit);
        return 0;
    }

    ssize_t read(int, void* buf, std::size_t n) override {
        if (lost_) {
            if (lost_errno_ == 0) return 0;
            errno = lost_errno_;
            return -1;
        }
        std::string out;
        while (!pending_.empty() && pending_.front().at <= micros() && out.size() < n) {
            Chunk& c = pending_.front();
            const std::size_t take = std::min(n - out.size(), c.data.size());
            out += c.data.substr(0, take);
            c.data.erase(0, take);
            if (c.data.empty()) pending_.pop_front();
        }
        std::copy(out.begin(), out.end(), static_cast<char*>(buf));
        return static_cast<ssize_t>(out.size());
    }

    ssize_t write(int, const void* data, std::size_t n) override {
        if (lost_) {
            errno = lost_errno_ == 0 ? EIO : lost_errno_;
            return -1;
        }
        if (failing_writes_ > 0) {
            --failing_writes_;
            errno = EAGAIN;
            return -1;
        }
        const std::string text(static_cast<const char*>(data), n);
        written += text;
        for (char c : text) {
            if (taking_text_) {  // at the message prompt until Ctrl-Z or ESC
                if (c == '\x1a' || c == '\x1b') taking_text_ = false;
                continue;
            }
            if (c == '\x1b') continue;
            if (c != '\r') {
                line_ += c;
                continue;
            }
            lines.push_back(line_);
            if (responder_)
                for (const Reply& r : responder_(line_)) pending_.push_back({micros() + r.delay_us, r.data});
            line_.clear();
        }
        return static_cast<ssize_t>(n);
    }

    // The modem as a killed driver left it after "> ": taking message text.
    void take_text() { taking_text_ = true; }

    std::string written;
    std::vector<std::string> lines;

private:
    struct Chunk {
        std::int64_t at;
        std::string data;
    };
    std::int64_t micros() const {
        const timeval tv = clock_.now();
        return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
    }
    FakeClock& clock_;
    Responder responder_;
    std::deque<Chunk> pending_;
    std::string line_;
    int failing_writes_ = 0;
    std::deque<bool> interrupts_;
    bool lost_ = false;
    int lost_errno_ = 0;
    bool taking_text_ = false;
};

// Records LED and reset requests.
class FakeHardware final : public mdmlink::ModemHardware {
public:
    int reset_request(int, int, int) override {
        ++resets;
        return reset_result;
    }
    int open_leds() override { return leds_present ? 3 : -1; }
    int set_led(int, int led, bool on) override {
        leds[led] = on;
        return 0;
    }
    void close_leds(int) override {}

    int resets = 0;
    int reset_result = 0;
    bool leds_present = true;
    // Looking up an LED that was never set yields false, the same as one switched off.
    std::map<int, bool> leds;
};

}  // namespace gw::test
