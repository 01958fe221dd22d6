// A step split out of a function traces under that function's name, as it
// did when it was part of it: readers of the traces go by that name.
#pragma once

#include "logging.h"

#define TRACE_FROM(function, level, fmt, ...)                                                           \
    ::gw::log_trace((level), "debug: %.*s: %d: %s: %s" fmt, GW_MODULE_ARGS(::gw::module_name(__FILE__)), \
                    __LINE__, function, ::gw::trace_tty_prefix() __VA_OPT__(, ) __VA_ARGS__)
