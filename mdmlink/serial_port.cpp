#include "serial_port.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "at_support.h"
#include "driver.h"
#include "logging.h"

#define TRACE_MODULE "utilities"
#include "trace_module.h"

namespace gw::mdmlink {

using detail::sleep_s;

namespace {

struct SpeedEntry {
    int bps;
    speed_t constant;
};

constexpr SpeedEntry SPEEDS[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    {-1, B0},
};

}  // namespace

ssize_t port_write(int fd, const char* data, std::size_t n) {
    const ssize_t r = drv().io->write(fd, data, n);
    note_port_result(fd, r < 0 ? -1 : 1, errno, "write");
    return r;
}

bool port_write_command(int fd, const std::string& command) {
    const bool a = port_write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    const bool b = port_write(fd, "\r", 1) == 1;
    return a && b;
}

int baud_constant(int baud) {
    for (const auto& s : SPEEDS) {
        if (s.bps == -1) break;
        if (s.bps == baud) return static_cast<int>(s.constant);
    }
    return static_cast<int>(B115200);
}

int getserialfd() {
    serial_port_settings settings;
    return getserialfd(settings);
}

int getserialfd(serial_port_settings& settings) {
    settings.port_name = drv().global_ttySX.substr(0, TTY_PATH_MAX);
    if (settings.port_name.empty()) {
        TRACE(3, "Sig_strength: Serial device name not specified\n");
        return -1;
    }
    TRACE(5, "In - %s\n", settings.port_name.c_str());
    struct stat st{};
    if (stat(settings.port_name.c_str(), &st) != 0) {
        TRACE(3, "Sig_strength: Serial device does not exists\n");
        TRACE(3, "Error Opening\n");
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        TRACE(3, "Sig_strength: Serial device type 0x%x, is wrong\n", static_cast<unsigned>(st.st_mode));
        TRACE(3, "Error Opening\n");
        return -1;
    }
    int fd;
    while ((fd = ::open(settings.port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) < 0) {
        const int err = errno;
        TRACE(3, "Failed to open serial - %d\n", err);
        if (err != EAGAIN) {
            TRACE(3, "Sig_strength: Error opening Device!, %d\n", err);
            TRACE(3, "Error Opening\n");
            return -1;
        }
        TRACE(3, "Sig_strength: Error\n");
        sleep_s(1);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        TRACE(3, "Error in fcntl on serial port\n");
        ::close(fd);
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        TRACE(3, "Sig_strength: tcgetattr error, errno=%d\n", errno);
        tio = termios{};
    }
    tio.c_cflag |= CREAD | CLOCAL;
    TRACE(3, "Baud Rate:[%d]\n", settings.baud);
    const auto speed = static_cast<speed_t>(baud_constant(settings.baud));
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cflag &= ~CSIZE;
    switch (settings.data_bits) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8;
    }
    if (settings.stop_bits == 2)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;
    if (settings.flow_control == "NONE") {
        tio.c_cflag &= ~CRTSCTS;
    } else {
        tio.c_cflag |= CRTSCTS;
    }
    TRACE(3, "Flow control:[%s]\n", settings.flow_control.c_str());
    if (settings.parity == "ODD") {
        tio.c_cflag |= PARENB | PARODD;
    } else if (settings.parity == "EVEN") {
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
    } else {
        tio.c_cflag &= ~(PARENB | PARODD);
    }
    tio.c_iflag = 0;
    tio.c_oflag &= ~(OPOST | ONLCR | OCRNL);
    tio.c_lflag &= ~(ICANON | ISIG | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSAFLUSH, &tio) != 0) {
        TRACE(3, "Unable to set serial attributes\n");
        ::close(fd);
        return -1;
    }
    if (tcgetattr(fd, &tio) != 0) TRACE(3, "tcgetattr error, errno=%d\n", errno);
    return fd;
}

int read_modem_raw(int fd, std::string& out, std::size_t size) {
    out.clear();
    if (size < 2) return -1;
    std::string buf(size - 1, '\0');
    const ssize_t n = drv().io->read(fd, buf.data(), size - 1);
    note_port_result(fd, n, errno, "read");
    if (n < 0) return -1;
    buf.resize(static_cast<std::size_t>(n));
    // Control bytes (a stray Ctrl-Z, NULs) would cut or garble the text.
    for (char& c : buf)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r') c = ' ';
    out = std::move(buf);
    return static_cast<int>(n);
}

}  // namespace gw::mdmlink
