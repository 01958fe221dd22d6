// The send API's status file as the programs leave it: a 4-byte header, then
// one 72-byte record per message id with the id in its first word and the
// status in the upper ten bits of the 16-bit word after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "byteorder.h"

namespace gw::test {

inline constexpr std::size_t STATUS_FILE_HEADER = 4;
inline constexpr std::size_t STATUS_FILE_RECORD = 72;

// Records for the ids first .. first+count-1; mark fills the status byte so
// a test sees whether a record was written.
inline std::string api_status_file(std::uint32_t first, int count, unsigned char mark = 0) {
    std::string bytes(STATUS_FILE_HEADER, '\0');
    for (int i = 0; i < count; ++i) {
        std::string record(STATUS_FILE_RECORD, '\0');
        put_i32(reinterpret_cast<unsigned char*>(record.data()), static_cast<std::int32_t>(first + i));
        record[4] = static_cast<char>(mark);
        bytes += record;
    }
    return bytes;
}

inline int record_status(std::string_view record) {
    return get_u16(reinterpret_cast<const unsigned char*>(record.data()) + 4) >> 6;
}

// The status in the file's record number k (from 0).
inline int api_status_at(std::string_view file, std::size_t k) {
    return record_status(file.substr(STATUS_FILE_HEADER + STATUS_FILE_RECORD * k, STATUS_FILE_RECORD));
}

}  // namespace gw::test
