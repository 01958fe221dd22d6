// Records the server and the modem driver share through files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gw {

inline constexpr const char* MDMLINK_PID_FILE = "/var/run/mdmlink_pid_file";
inline constexpr const char* WIRELESS_MODEMS_FILE = "/var/run/wirelessmodems";  // one device path a line

// The two channels: the driver reports on the server's Unix socket and
// takes jobs and commands on its UDP port on 127.0.0.1.
inline constexpr const char* DRIVER_REPORT_PATH = "/var/run/UNIXSOCKET";
inline constexpr int DRIVER_COMMAND_PORT = 40403;

// System V segments the server creates and the driver attaches: one
// status byte per modem ('1' while the modem is up), and a 16-bit flag
// per modem that is 1 while a priority-3 job waits in the job store.
inline constexpr int MODEM_STATUS_SHM_KEY = 99;
inline constexpr int HP_JOBEXIST_SHM_KEY = 12;
inline constexpr std::size_t HP_JOBEXIST_SHM_SIZE = 18;
inline constexpr std::size_t PID_FILE_SIZE = 152;
inline constexpr std::size_t PID_RECORD_SIZE = 20;
inline constexpr std::size_t PID_RECORD_NAME_SIZE = 16;

struct PidRecord {
    std::string device;          // at most 15 characters kept
    std::uint16_t pid = 0;       // 0: no driver
    std::uint16_t dialout = 0;   // 1 while the line is lent out
};

// The 20 bytes at offset 0: NUL-padded name, then two 16-bit numbers in
// the host's byte order.
std::string encode_pid_record(const PidRecord& record);
PidRecord decode_pid_record(std::string_view bytes);

// Rewrites the record in place; the file must exist (nothing is created).
bool write_pid_record(const char* path, const PidRecord& record);
bool read_pid_record(const char* path, PidRecord& record);

}  // namespace gw
