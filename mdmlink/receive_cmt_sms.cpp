#include "receive_cmt_sms.h"

#include <cerrno>
#include <cstdio>

#include "clock.h"
#include "driver.h"
#include "logging.h"
#include "receive_stored_sms.h"
#include "utilities.h"

namespace gw::mdmlink {

void receive_new_sms() {
    DriverState& d = drv();
    process_clock().sleep_seconds(1);
    std::string got;
    if (read_modem_raw(d.ttyfd, got, RESPONSE_BUFFER) > 0) {
        TRACE(4, "modem response buff:[%s]\n", got.c_str());
        livelog(got, "RECV");
        check_response_for_events(got);
        if (const auto at = got.find("CSQ:"); at != std::string::npos) {
            const auto colon = got.find(':');
            int rssi;
            if (colon + 2 <= got.size() && std::sscanf(got.c_str() + colon + 2, "%d", &rssi) == 1)
                set_text(d.sigVal, sizeof d.sigVal, std::to_string(rssi));
        }
    }
    CMTI_process_queue();
}

void read_all_sms_from_buffer(const std::string& text) {
    // Decoding of "+CMT:" reports comes with the receive path.
    (void)text;
}

void wait_for_any_CMT(int timeout) {
    DriverState& d = drv();
    while (true) {
        timeval tv{timeout, 0};
        const int ready = d.io->wait_readable(d.ttyfd, &tv);
        if (ready == 0) return;
        if (ready < 0) {
            if (errno == EINTR) {
                run_sleep_interrupt_hook();
                continue;
            }
            return;
        }
        TRACE(5, "FD_ISSET(ttyfd:%d)\n", d.ttyfd);
        receive_new_sms();
        return;
    }
}

}  // namespace gw::mdmlink
