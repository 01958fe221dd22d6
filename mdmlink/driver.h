// Process-wide state of the modem driver and the seams to the outside
// world (serial line, modem hardware, LEDs), so tests can make a fresh
// driver and script its modem.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/select.h>
#include <sys/types.h>

#include "driver_records.h"
#include "settings.h"
#include "state_files.h"

namespace gw::mdmlink {

inline constexpr std::size_t TTY_PATH_MAX = 51;
inline constexpr std::size_t SIGNAL_COMMAND_MAX = 49;
inline constexpr std::size_t RESPONSE_BUFFER = 2048;
inline constexpr const char* REREGISTER_TRIGGER = "/var/run/reregister_now";
inline constexpr const char* STATS_FILE_FORMAT = DRIVER_STATS_FILE_FORMAT;
inline constexpr int WATCHDOG_SECONDS = 600;
inline constexpr int CLOCK_STEP_SECONDS = 1200;
inline constexpr int STORED_SWEEP_SECONDS = 1200;
// After a message the server did not take: routing set again and storage read.
inline constexpr int UNREPORTED_RETRY_SECONDS = 60;
inline constexpr int SIGNAL_UPDATE_MINUTES = 2;
// Standard profile: how often a modem that is not ready is asked again
// (the stated wait for the ready report).
inline constexpr int READINESS_POLL_SECONDS = 20;
// The routing check after a start: a report shown to a driver that died is
// still unacknowledged, and when the modem gives up on it, it may turn
// routing off after the start-up read of its storage.
inline constexpr int ROUTING_CHECK_AFTER_START_SECONDS = 60;

inline constexpr const char* SIM_NO_SIM = "Disabled - No SIM";
inline constexpr const char* SIM_INACTIVE = "Disabled - SIM Inactive";
inline constexpr const char* SIM_ENABLED = "Enabled";

// Byte I/O on the serial port. The dialogue code passes the descriptor it
// was given; a scripted modem may ignore it.
class SerialIO {
public:
    virtual ~SerialIO() = default;
    // As select() on one descriptor: >0 readable, 0 timed out, -1 error.
    virtual int wait_readable(int fd, timeval* timeout) = 0;
    virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
    virtual ssize_t write(int fd, const void* data, std::size_t n) = 0;
    // Whether the other end hung up (a read then returns 0, not an error).
    virtual bool hung_up(int) { return false; }
};

class RealSerialIO final : public SerialIO {
public:
    int wait_readable(int fd, timeval* timeout) override;
    ssize_t read(int fd, void* buf, std::size_t n) override;
    ssize_t write(int fd, const void* data, std::size_t n) override;
    bool hung_up(int fd) override;
};

// The appliance's serial reset request and the signal LEDs.
class ModemHardware {
public:
    virtual ~ModemHardware() = default;
    // 0 when the request was taken, -1 when it failed.
    virtual int reset_request(int fd, int modem_count, int modem_index) = 0;
    // -1 when the LED device cannot be opened; else a handle for set_led.
    virtual int open_leds() = 0;
    virtual int set_led(int handle, int led, bool on) = 0;  // 0 or -1
    virtual void close_leds(int handle) = 0;
};

class RealModemHardware final : public ModemHardware {
public:
    int reset_request(int fd, int modem_count, int modem_index) override;
    int open_leds() override;
    int set_led(int handle, int led, bool on) override;
    void close_leds(int handle) override;
};

struct DriverState {
    std::string global_ttySX;
    std::uint8_t modem_index = 0;
    int modem_count = 1;
    int ttyfd = -1;
    int command_fd = -1;
    int server_fd = -1;
    const volatile std::uint16_t* hp_jobexist = nullptr;
    volatile char* modem_status = nullptr;  // one byte per modem

    unsigned char sim_enabled = 0;
    unsigned char modem_ready = 0;
    // "+WIND: 4" came since the last reset, perhaps inside the reset's own
    // answer, which a quick modem can send before the driver stops reading.
    bool ready_reported = false;
    bool reinit_wanted = false;  // the modem restarted inside a command's answer
    unsigned char busy = 0;
    unsigned char job_requested = 0;
    int cmt_enabled = 1;
    std::int64_t sim_status_time = 0;
    std::int64_t last_signal_update = 0;
    std::int64_t last_stored_sweep = 0;
    std::int64_t unreported_since = 0;  // first hand-off failure not yet retried
    std::string routing_command;        // the last "AT+CNMI=" the modem took
    std::int64_t routing_check_at = 0;  // the routing check after the start; 0 none
    std::string signal_command = "AT+CSQ";

    // Modem settings and SIM PIN files (tests point them elsewhere).
    std::string modem_settings_path = settings::modem_settings_file(0);
    std::string sim_pin_path = settings::sim_pin_file(0);
    std::string pin_rejected_path = settings::pin_rejected_file(0);
    // From the modem settings at every initialisation.
    bool standard_profile = false;  // "modem-profile=standard"
    bool init_replace = false;      // "init-replace=enable"
    std::int64_t last_readiness_poll = 0;
    std::string sim_report;  // the SIM or network state last reported, reported once
    std::string pin_notice;  // the last notice about the PIN file, logged once
    // The serial port went away (standard profile): what failed and errno
    // (0: hang-up, ENOENT: the device node is gone). The driver exits.
    void (*port_lost)(const char* what, int err) = nullptr;
    int intl_max_digits = 0;

    // Modem configuration
    int pdu_mode_status_config = 0;
    int pdu_mode_applied = 0;
    int pdu_combine_send = 0;
    int text_charset_wanted = 0;
    int text_charset_set = 0;
    // "send-pace=answers": waits of the send and receive dialogues and the
    // initialisation end on the modem's answer. `paced` is set while such an
    // exchange runs.
    std::string api_conf_path = settings::API_CONF;
    int send_pace = 0;
    bool paced = false;

    // Status and statistics. Fixed arrays: the SIGUSR1 handler reads them.
    char sim_status[32] = "Disabled - No SIM";
    char sigVal[100] = "0";
    int smsCount = 0;
    int send_rate = 0;
    int recv_rate = 0;
    int interval_sent = 0;
    int interval_received = 0;
    int interval_failed = 0;

    std::string stats_path;  // "/var/run/sms_stats_modem<index>"

    SerialIO* io = nullptr;
    ModemHardware* hardware = nullptr;
};

DriverState& drv();
// A fresh driver with real I/O; tests then swap in their doubles.
void reset_driver_state();

void set_modem_status_byte(char value);
// Takes note of a read or write result on the serial port: in the standard
// profile a port that went away (EIO, ENXIO, ENODEV, hang-up) ends the driver.
void note_port_result(int fd, ssize_t result, int err, const char* what);
void set_text(char* field, std::size_t size, const std::string& value);

}  // namespace gw::mdmlink
