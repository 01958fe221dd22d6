// Small helpers of the AT layer's files: time from the injected clock and
// the substring test the stated answer rules are written in.
#pragma once

#include <cstdint>
#include <string>

#include "clock.h"

namespace gw::mdmlink::detail {

inline void sleep_s(unsigned seconds) { process_clock().sleep_seconds(seconds); }
inline std::int64_t now_s() { return process_clock().now_seconds(); }
inline std::int64_t now_us() {
    const timeval tv = process_clock().now();
    return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}
// A command the modem answers "busy" to is tried again after a pause, a
// bounded number of times.
inline constexpr int MAX_BUSY = 30;
inline constexpr unsigned BUSY_PAUSE = 10;

inline bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

}  // namespace gw::mdmlink::detail
