// Binary integers in files and datagrams are 32-bit in the host's byte
// order (big-endian on the appliance). Every such read and write goes
// through here so no caller depends on the build machine's order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace gw {

inline void put_i32(unsigned char* out, std::int32_t value) { std::memcpy(out, &value, sizeof value); }

inline std::int32_t get_i32(const unsigned char* in) {
    std::int32_t value;
    std::memcpy(&value, in, sizeof value);
    return value;
}

// 16-bit words (the status words of the API status records).
inline void put_u16(unsigned char* out, std::uint16_t value) { std::memcpy(out, &value, sizeof value); }

inline std::uint16_t get_u16(const unsigned char* in) {
    std::uint16_t value;
    std::memcpy(&value, in, sizeof value);
    return value;
}

inline void append_i32(std::string& out, std::int32_t value) {
    unsigned char raw[4];
    put_i32(raw, value);
    out.append(reinterpret_cast<const char*>(raw), sizeof raw);
}

inline bool host_is_big_endian() {
    const std::uint32_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

}  // namespace gw
