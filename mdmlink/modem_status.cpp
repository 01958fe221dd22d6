#include "modem_status.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "at_support.h"
#include "driver.h"
#include "logging.h"
#include "mdmlink.h"
#include "modem_init.h"
#include "parsing.h"
#include "receive_cmt_sms.h"
#include "serial_port.h"
#include "sim_readiness.h"
#include "textutil.h"
#include "utilities.h"

#define TRACE_MODULE "utilities"
#include "trace_module.h"

namespace gw::mdmlink {

using detail::contains;
using detail::now_s;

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
    if (!port_write_command(fd, d.signal_command)) return;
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
    if (read_status_value(path, "smsCount", &value, 32) == 0) d.smsCount = leading_int(value);
    if (read_status_value(path, "send_rate", &value, 32) == 0) d.send_rate = leading_int(value);
    if (read_status_value(path, "recv_rate", &value, 32) == 0) d.recv_rate = leading_int(value);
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
