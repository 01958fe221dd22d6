// A fresh driver wired to a scripted modem, fake hardware and a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "capture_sink.h"
#include "clock.h"
#include "driver.h"
#include "logging.h"
#include "scripted_modem.h"
#include "temp_dir.h"

namespace gw::test {

class DriverTest : public ::testing::Test {
protected:
    // The driver state outlives a single test, so it is reset first and then pointed at this
    // fixture's members; the wiring would be lost if the reset came later.
    void SetUp() override {
        mdmlink::reset_driver_state();
        mdmlink::drv().io = &modem;
        mdmlink::drv().hardware = &hardware;
        mdmlink::drv().ttyfd = 5;
        mdmlink::drv().global_ttySX = "/dev/ttyS0";
        mdmlink::drv().api_conf_path = dir.file("api.conf");
        set_process_clock(&clock);
        log_state().config_path = dir.write("general_conf", "log_level=5\n");
        log_init(Program::mdmlink, "/dev/ttyS0");
    }
    // The process clock and the driver state hold pointers to members, so both are detached here,
    // before the fixture destroys them.
    void TearDown() override {
        set_process_clock(nullptr);
        mdmlink::reset_driver_state();
    }

    // Every command answered with "OK" (and the line's own answer first).
    void answer_ok(const std::string& extra_after_ate0 = "") {
        // The extra answer is captured by value because the modem keeps the responder after this
        // call returns.
        modem.respond([extra_after_ate0](const std::string& line) {
            std::vector<ScriptedModem::Reply> r;
            if (line == "ATE0" && !extra_after_ate0.empty()) r.push_back({extra_after_ate0});
            r.push_back({"\r\nOK\r\n"});
            return r;
        });
    }

    // Counts log entries that contain the text, not occurrences, and adds up over the whole test.
    int traces(const std::string& text) const {
        return static_cast<int>(std::count_if(capture.sink.entries.begin(), capture.sink.entries.end(),
                                              [&](const LogEntry& e) { return e.text.find(text) != std::string::npos; }));
    }
    std::int64_t elapsed() { return clock.now_seconds() - start; }

    ScopedCapture capture;
    FakeClock clock{1'700'000'000};
    // Must equal the clock's first value, or elapsed() is off by the difference.
    std::int64_t start = 1'700'000'000;
    // Keeps a reference to the clock, so the clock is declared before it.
    ScriptedModem modem{clock};
    FakeHardware hardware;
    TempDir dir;
};

}  // namespace gw::test
