#include "driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace gw::mdmlink {

namespace {
RealSerialIO real_io;
RealModemHardware real_hardware;

constexpr unsigned long RESET_ONE_MODEM = 0x545F;
constexpr unsigned long RESET_MULTI_MODEM = 0x5462;
constexpr const char* LED_DEVICE = "/dev/ledman";
constexpr unsigned long LED_ON = 2;
constexpr unsigned long LED_OFF = 3;

DriverState& storage() {
    static DriverState state;
    return state;
}
}  // namespace

DriverState& drv() { return storage(); }

void reset_driver_state() {
    storage() = DriverState{};
    storage().io = &real_io;
    storage().hardware = &real_hardware;
}

void set_modem_status_byte(char value) {
    DriverState& d = drv();
    if (d.modem_status) d.modem_status[d.modem_index] = value;
}

void note_port_result(int fd, ssize_t result, int err, const char* what) {
    DriverState& d = drv();
    if (!d.standard_profile || !d.port_lost) return;
    if (result < 0 && (err == EIO || err == ENXIO || err == ENODEV)) {
        d.port_lost(what, err);
    } else if (result == 0 && d.io->hung_up(fd)) {
        d.port_lost(what, 0);
    }
}

void set_text(char* field, std::size_t size, const std::string& value) {
    const std::size_t n = std::min(value.size(), size - 1);
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

int RealSerialIO::wait_readable(int fd, timeval* timeout) {
    if (fd < 0) {
        // No port: wait out the time so callers' loops keep their pace.
        const int r = ::select(0, nullptr, nullptr, nullptr, timeout);
        return r < 0 ? -1 : 0;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    return ::select(fd + 1, &set, nullptr, nullptr, timeout);
}

ssize_t RealSerialIO::read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }

bool RealSerialIO::hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLNVAL)) != 0;
}

ssize_t RealSerialIO::write(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<std::size_t>(w);
    }
    return static_cast<ssize_t>(done);
}

int RealModemHardware::reset_request(int fd, int modem_count, int modem_index) {
    int number = modem_index;
    switch (modem_count) {
        case 1: return ::ioctl(fd, RESET_ONE_MODEM, 0) < 0 ? -1 : 0;
        case 4: number = modem_index * 2; [[fallthrough]];
        case 8: return ::ioctl(fd, RESET_MULTI_MODEM, &number) < 0 ? -1 : 0;
        default: return -1;
    }
}

int RealModemHardware::open_leds() { return ::open(LED_DEVICE, O_WRONLY); }

int RealModemHardware::set_led(int handle, int led, bool on) {
    return ::ioctl(handle, on ? LED_ON : LED_OFF, led) < 0 ? -1 : 0;
}

void RealModemHardware::close_leds(int handle) { ::close(handle); }

}  // namespace gw::mdmlink
