// The modem's serial port: opening and configuring it, and the raw reads
// and writes every exchange with the modem is made of.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace gw::mdmlink {

struct serial_port_settings {
    std::string port_name;    // at most 51 characters
    int baud = 0;             // 0: 115200
    int data_bits = 0;        // 5, 6, 7; anything else 8
    int stop_bits = 0;        // 2: two stop bits
    std::string flow_control; // "RTS_CTS" or "NONE"; anything else RTS/CTS
    std::string parity;       // "ODD" or "EVEN"; anything else none
};

int baud_constant(int baud);  // the termios constant; unknown speeds give 115200's
int getserialfd();
int getserialfd(serial_port_settings& settings);

// One read of at most size - 1 bytes; control bytes other than line ends
// become spaces. Bytes read, or -1.
int read_modem_raw(int fd, std::string& out, std::size_t size);
// Writes and takes note of the result for the port's health.
ssize_t port_write(int fd, const char* data, std::size_t n);
// The command and its carriage return; nothing logged.
bool port_write_command(int fd, const std::string& command);

}  // namespace gw::mdmlink
