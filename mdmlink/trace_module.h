// Code that moved out of a file keeps the module name its trace lines have
// always printed: tools and readers of the traces go by that name. Define
// TRACE_MODULE, then include this after every other header.
#pragma once

#include "logging.h"

#ifndef TRACE_MODULE
#error "define TRACE_MODULE before including trace_module.h"
#endif

#undef TRACE
#define TRACE(level, fmt, ...)                                                                      \
    ::gw::log_trace((level), "debug: %s: %d: %s: %s" fmt, TRACE_MODULE, __LINE__, __func__,         \
                    ::gw::trace_tty_prefix() __VA_OPT__(, ) __VA_ARGS__)

#undef TRACE_FROM
#define TRACE_FROM(function, level, fmt, ...)                                                       \
    ::gw::log_trace((level), "debug: %s: %d: %s: %s" fmt, TRACE_MODULE, __LINE__, function,         \
                    ::gw::trace_tty_prefix() __VA_OPT__(, ) __VA_ARGS__)
