#include "pacing.h"

#include "clock.h"
#include "driver.h"
#include "settings.h"

namespace gw::mdmlink {

void read_send_pace() {
    const auto value = settings::read(drv().api_conf_path.c_str(), settings::SEND_PACE.key);
    drv().send_pace = value && *value == settings::PACE_ANSWERS ? 1 : 0;
}

Pace current_pace() { return drv().paced ? Pace::answers : Pace::stated; }

PacedExchanges::PacedExchanges() : was_(drv().paced) { drv().paced = was_ || drv().send_pace == 1; }

PacedExchanges::~PacedExchanges() { drv().paced = was_; }

void Pacing::wait_before_read(unsigned seconds) const {
    if (!by_answers()) process_clock().sleep_seconds(seconds);
}

Completion Pacing::answer_rule(bool prompt) const {
    if (!by_answers()) return Completion::substring_ok;
    return prompt ? Completion::answer_or_prompt : Completion::answer;
}

}  // namespace gw::mdmlink
