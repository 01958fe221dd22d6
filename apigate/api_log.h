// Trace lines from the server's worker threads: one at a time, as the
// logging was written for single-threaded programs.
#pragma once

#include <mutex>

#include "logging.h"

namespace gw::apigate {
std::mutex& log_mutex();
}  // namespace gw::apigate

#define API_TRACE(level, fmt, ...)                                  \
    do {                                                            \
        std::lock_guard api_trace_lock(::gw::apigate::log_mutex()); \
        TRACE((level), fmt __VA_OPT__(, ) __VA_ARGS__);             \
    } while (0)

// The same under a given function name, for a step split out of it.
#define API_TRACE_FROM(function, level, fmt, ...)                             \
    do {                                                                      \
        std::lock_guard api_trace_lock(::gw::apigate::log_mutex());           \
        TRACE_FROM((function), (level), fmt __VA_OPT__(, ) __VA_ARGS__);      \
    } while (0)
