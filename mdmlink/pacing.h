// How the driver waits for the modem. The stated waits are fixed: a pause
// before a command's answer is read, then what has come. Paced by the
// answers ("send-pace=answers" in api.conf), a read ends as soon as the
// answer is complete. Both paces read through the same AT layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gw::mdmlink {

// When a read of an answer is over, besides its deadline, a full text or
// a failing port. Paced reads go by lines; the fixed waits by substrings,
// which also take a code inside another line.
enum class Completion {
    answer,            // a final result code on a line of its own, no report arriving behind it
    answer_or_prompt,  // that, or the prompt ">"
    substring_ok,      // "OK" anywhere (after `expected` when given), or any error result
    holds_expected,    // `expected` anywhere; without one, the first block read
};

enum class Pace { stated, answers };

// How the one reader of an answer waits, reads and ends. The fixed waits
// read block by block a second after the port turned readable and judge
// each block; paced reads take what comes at once and judge before each
// read. Either ends when its rule holds, the text is full or time is up.
struct ReadPolicy {
    // Time in whole seconds of the clock: each block waits what was left
    // when it began, and time is up only once more than the time-out has
    // passed. Otherwise microseconds, each wait to the deadline.
    bool whole_seconds = false;
    unsigned settle_seconds = 0;        // after the port turned readable, so the rest arrives
    unsigned interrupt_seconds = 0;     // after a wait cut short by a signal
    bool interrupts_per_block = false;  // the fourth interrupt of a block, not of the read, fails it
    std::int64_t empty_read_us = 0;     // after a readable port gave nothing: do not spin
    std::size_t room_reserve = 0;       // bytes a block leaves free beyond the read's own
    bool rule_before_read = true;       // otherwise after each block
    bool silence_fails = false;         // a wait that times out is a read error, not time up
    // Sees the text after every block joined it, with the block's byte count.
    void (*each_block)(const std::string& text, int n) = nullptr;
};

inline constexpr ReadPolicy PACED_READ{.empty_read_us = 10'000};
inline constexpr ReadPolicy STATED_READ{.whole_seconds = true,
                                        .settle_seconds = 1,
                                        .interrupt_seconds = 3,
                                        .interrupts_per_block = true,
                                        .room_reserve = 1,
                                        .rule_before_read = false,
                                        .silence_fails = true};

void read_send_pace();  // drv().send_pace from the settings file
// The pace of the exchange running now: answers while a PacedExchanges
// scope is open and the setting is on.
Pace current_pace();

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

// The waiting policy of one pace.
class Pacing {
public:
    explicit Pacing(Pace pace = current_pace()) : pace_(pace) {}
    bool by_answers() const { return pace_ == Pace::answers; }
    // The stated pause before an answer is read; none paced, where the
    // reader waits on the port instead.
    void wait_before_read(unsigned seconds) const;
    // What ends a command's answer: paced, a final result line (or the
    // prompt); stated, "OK" or an error result anywhere.
    Completion answer_rule(bool prompt = false) const;
    // How an answer is read at this pace.
    ReadPolicy read_policy() const { return by_answers() ? PACED_READ : STATED_READ; }

private:
    Pace pace_;
};

}  // namespace gw::mdmlink
