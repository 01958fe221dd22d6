// How the driver waits for the modem. The stated waits are fixed: a pause
// before a command's answer is read, then what has come. Paced by the
// answers ("send-pace=answers" in api.conf), a read ends as soon as the
// answer is complete. Both paces read through the same AT layer.
#pragma once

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

private:
    Pace pace_;
};

}  // namespace gw::mdmlink
