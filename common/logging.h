// Leveled trace, message event logs and the receive-API log. Everything
// persistent goes to the system logger; trace lines also go to standard
// error. Output passes through a LogSink so tests can capture it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <syslog.h>

namespace gw {

enum class Program { none, mdmlink, msghub, inboxkeeper, postrelay, apigate };

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void open(const char* ident, int facility) = 0;  // ident must outlive the process
    virtual void write(int priority, const std::string& text) = 0;
    virtual void close() = 0;
    virtual void error_output(const std::string& text) = 0;  // standard error
};

class SystemLogSink final : public LogSink {
public:
    void open(const char* ident, int facility) override;
    void write(int priority, const std::string& text) override;
    void close() override;
    void error_output(const std::string& text) override;
};

LogSink& log_sink();
void set_log_sink(LogSink* sink);  // nullptr restores the system logger

inline constexpr int TRACE_LEVEL_READ_INTERVAL = 60;  // seconds
inline constexpr std::size_t RECVAPI_PIECE_LENGTH = 800;

struct LogState {
    int configured_level = 3;
    std::time_t last_level_read = 0;  // 0: the first trace call reads the level
    std::string config_path;          // the general settings file
    Program program = Program::none;
    std::string tty;         // mdmlink's device, named in its trace lines
    std::string tty_prefix;  // "tty[<device>]: " for mdmlink, else empty
};

LogState& log_state();
void reset_log_state();  // fresh state, for tests and program start

// Sets the program (and mdmlink's device) and opens its syslog identity.
void log_init(Program program, std::string_view tty = {});
void log_open_program_identity();
const char* trace_tty_prefix();

std::string format_stamp(const std::tm& local, long micros);

void log_trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Unfiltered "debug:" lines some modules write straight to standard error
// or to the system log.
void log_stderr(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_debug_syslog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// mdmlink's copy cuts a received text just before its first "OK", in the
// caller's string when it passes one it owns.
void event_log(std::string_view peer, std::string_view direction, std::string_view log_name, std::string& text);
void event_log(std::string_view peer, std::string_view direction, std::string_view log_name, std::string_view text);

void livelog(std::string_view message, std::string_view tag);

enum RecvapiKind { RECVAPI_LIVE = 0, RECVAPI_LIVE_AND_FAIL = 1, RECVAPI_FAIL = 2 };
void recvapi_logger(const char* text, const char* extra, int kind);
void recvapi_log_pieces(const char* text, const char* prefix, int piece_length);

// Passwords never reach a log line in the clear.
std::string mask_http_password(std::string_view body);
std::string mask_tcp_password(std::string_view body, bool authenticated);

constexpr std::string_view module_name(std::string_view path) {
    if (const auto slash = path.find_last_of('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (const auto dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
    return path;
}

}  // namespace gw

#define GW_MODULE_ARGS(module) static_cast<int>((module).size()), (module).data()

// "debug: <module>: <line>: <function>: " then mdmlink's tty tag, then the text.
#define TRACE(level, fmt, ...)                                                                          \
    ::gw::log_trace((level), "debug: %.*s: %d: %s: %s" fmt, GW_MODULE_ARGS(::gw::module_name(__FILE__)), \
                    __LINE__, __func__, ::gw::trace_tty_prefix() __VA_OPT__(, ) __VA_ARGS__)

// The same with the function field given: a step split out of a function
// traces under that function's name, as it did when it was part of it.
#define TRACE_FROM(function, level, fmt, ...)                                                           \
    ::gw::log_trace((level), "debug: %.*s: %d: %s: %s" fmt, GW_MODULE_ARGS(::gw::module_name(__FILE__)), \
                    __LINE__, function, ::gw::trace_tty_prefix() __VA_OPT__(, ) __VA_ARGS__)

// The same prefix, written unfiltered to standard error.
#define TRACE_STDERR(fmt, ...)                                                                         \
    ::gw::log_stderr("debug: %.*s: %d: %s: " fmt, GW_MODULE_ARGS(::gw::module_name(__FILE__)), __LINE__, \
                     __func__ __VA_OPT__(, ) __VA_ARGS__)
