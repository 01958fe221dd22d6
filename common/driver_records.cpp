#include "driver_records.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace gw {

std::string encode_pid_record(const PidRecord& record) {
    std::string out(PID_RECORD_SIZE, '\0');
    std::memcpy(out.data(), record.device.data(), std::min(record.device.size(), PID_RECORD_NAME_SIZE - 1));
    std::memcpy(out.data() + 16, &record.pid, 2);
    std::memcpy(out.data() + 18, &record.dialout, 2);
    return out;
}

PidRecord decode_pid_record(std::string_view bytes) {
    PidRecord r;
    if (bytes.size() < PID_RECORD_SIZE) return r;
    const auto name = bytes.substr(0, PID_RECORD_NAME_SIZE);
    r.device = std::string(name.substr(0, name.find('\0')));
    std::memcpy(&r.pid, bytes.data() + 16, 2);
    std::memcpy(&r.dialout, bytes.data() + 18, 2);
    return r;
}

bool write_pid_record(const char* path, const PidRecord& record) {
    const int fd = ::open(path, O_RDWR);
    if (fd < 0) return false;
    const std::string bytes = encode_pid_record(record);
    const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

bool read_pid_record(const char* path, PidRecord& record) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return false;
    char bytes[PID_RECORD_SIZE];
    const bool ok = ::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
    if (ok) record = decode_pid_record(std::string_view(bytes, sizeof bytes));
    return ok;
}

}  // namespace gw
