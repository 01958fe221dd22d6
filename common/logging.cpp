#include "logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "clock.h"
#include "parsing.h"
#include "settings.h"
#include "textutil.h"

namespace gw {

namespace {

SystemLogSink system_sink;
LogSink* current_sink = &system_sink;

LogState& state_storage() {
    static LogState state;
    return state;
}

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return {};
    if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, static_cast<std::size_t>(needed));
    std::vector<char> big(static_cast<std::size_t>(needed) + 1);
    (void)std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<std::size_t>(needed));
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    return text;
}

std::string current_stamp(const timeval& now) {
    std::tm local{};
    const std::time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    return format_stamp(local, static_cast<long>(now.tv_usec));
}

void write_info(const std::string& text) { current_sink->write(LOG_INFO, text); }

struct Identity {
    const char* ident;
    int facility;
};

Identity identity_of(Program program) {
    switch (program) {
        case Program::inboxkeeper:
        case Program::postrelay: return {"recvapi", LOG_USER};
        case Program::apigate: return {"apigate", LOG_DAEMON};
        default: return {"modem", LOG_LOCAL0};
    }
}

void write_recvapi_log(const std::string& joined, std::size_t n, const char* name) {
    if (n > RECVAPI_PIECE_LENGTH) {
        write_info(format("%s: Message too long for a single log entry. Message displayed in multiple entries. "
                          "Message length: %zu",
                          name, n));
        const std::string prefix = std::string(name) + ":";
        recvapi_log_pieces(joined.c_str(), prefix.c_str(), static_cast<int>(RECVAPI_PIECE_LENGTH));
    }
    write_info(format("%s: %s", name, joined.c_str()));
}

}  // namespace

void SystemLogSink::open(const char* ident, int facility) { openlog(ident, 0, facility); }
void SystemLogSink::write(int priority, const std::string& text) { syslog(priority, "%s", text.c_str()); }
void SystemLogSink::close() { closelog(); }
void SystemLogSink::error_output(const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

LogSink& log_sink() { return *current_sink; }
void set_log_sink(LogSink* sink) { current_sink = sink ? sink : &system_sink; }

LogState& log_state() { return state_storage(); }

void reset_log_state() {
    state_storage() = LogState{};
    state_storage().config_path = settings::GENERAL_CONF;
}

void log_init(Program program, std::string_view tty) {
    LogState& state = log_state();
    if (state.config_path.empty()) state.config_path = settings::GENERAL_CONF;
    state.program = program;
    state.tty = std::string(tty);
    state.tty_prefix = program == Program::mdmlink ? "tty[" + state.tty + "]: " : std::string();
    log_open_program_identity();
}

void log_open_program_identity() {
    const Identity id = identity_of(log_state().program);
    current_sink->open(id.ident, id.facility);
}

const char* trace_tty_prefix() { return log_state().tty_prefix.c_str(); }

std::string format_stamp(const std::tm& local, long micros) {
    const double seconds = local.tm_sec + static_cast<double>(micros) / 1'000'000.0;
    return format("[%02d/%02d/%02d %d:%02d:%2.3f]", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900 - 2000,
                  local.tm_hour, local.tm_min, seconds);
}

void log_trace(int level, const char* fmt, ...) {
    LogState& state = log_state();
    const timeval now = process_clock().now();
    const std::string stamp = current_stamp(now);

    if (now.tv_sec > state.last_level_read + TRACE_LEVEL_READ_INTERVAL) {
        const std::string& path = state.config_path.empty() ? std::string(settings::GENERAL_CONF) : state.config_path;
        std::string value;
        if (read_config_value(path.c_str(), settings::LOG_LEVEL.key, value) != 1) {
            state.configured_level = settings::DEFAULT_LOG_LEVEL;
            current_sink->error_output(stamp + " Error reading log level setting. Default to 3.\n");
        } else {
            state.configured_level = leading_int(value);
            current_sink->error_output(format("%s Read configured log level value: %d.\n", stamp.c_str(),
                                              state.configured_level));
        }
        state.last_level_read = now.tv_sec;
    }

    if (level > state.configured_level) return;
    va_list args;
    va_start(args, fmt);
    const std::string message = vformat(fmt, args);
    va_end(args);
    current_sink->write(LOG_DEBUG, stamp + " " + message);
    current_sink->error_output(stamp + " " + message + "\n");
}

void log_stderr(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string message = vformat(fmt, args);
    va_end(args);
    current_sink->error_output(message);
}

void log_debug_syslog(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string message = vformat(fmt, args);
    va_end(args);
    current_sink->write(LOG_DEBUG, message);
}

void event_log(std::string_view peer, std::string_view direction, std::string_view log_name, std::string& text) {
    if (log_state().program == Program::mdmlink && direction == "RECV FROM") {
        // A modem's trailing "OK" rides along in read-out texts.
        if (const auto ok = text.find("OK"); ok != std::string::npos) text.resize(ok);
    }
    write_info(std::string(log_name) + ": [" + std::string(direction) + "] : " + std::string(peer) +
               " : [MSG] : " + text);
}

void event_log(std::string_view peer, std::string_view direction, std::string_view log_name, std::string_view text) {
    std::string copy(text);
    event_log(peer, direction, log_name, copy);
}

void livelog(std::string_view message, std::string_view tag) {
    const std::string msg(message), tg(tag);
    write_info("livelog: [" + tg + "] : " + msg);
    log_trace(1, "debug: %s: %d: %s: tty[%s]: livelog: [%s] : [%s]", "utilities", __LINE__, "livelog",
              log_state().tty.c_str(), tg.c_str(), msg.c_str());
}

void recvapi_logger(const char* text, const char* extra, int kind) {
    if (!text) return;
    std::string joined(text);
    if (extra) joined += extra;
    const std::size_t n = joined.size() + 1;

    if (log_state().program == Program::postrelay)
        log_trace(2, "debug: %s: %d: %s: %s", "utilities", __LINE__, "recvapi_logger", joined.c_str());

    current_sink->open("boa", LOG_LOCAL0);
    if (kind <= RECVAPI_LIVE_AND_FAIL) write_recvapi_log(joined, n, "recvlivelog");
    if (kind != RECVAPI_LIVE) write_recvapi_log(joined, n, "recvfaillog");
    current_sink->open("recvapi", LOG_USER);
}

void recvapi_log_pieces(const char* text, const char* prefix, int piece_length) {
    if (!text || *text == '\0' || piece_length <= 0) return;
    const std::string_view all(text);
    const std::size_t step = static_cast<std::size_t>(piece_length);
    for (std::size_t position = 0; position < all.size(); position += step) {
        const std::string piece(all.substr(position, step));
        write_info(format("%s position: %zu: %s", prefix ? prefix : "", position, piece.c_str()));
    }
}

std::string mask_http_password(std::string_view body) {
    static constexpr std::string_view key = "password=";
    std::string out;
    std::size_t from = 0;
    while (true) {
        const auto at = body.find(key, from);
        if (at == std::string_view::npos) break;
        const auto value = at + key.size();
        auto end = body.find('&', value);
        if (end == std::string_view::npos) end = body.size();
        out.append(body.substr(from, value - from));
        out += "****";
        from = end;
    }
    out.append(body.substr(from));
    return out;
}

std::string mask_tcp_password(std::string_view body, bool authenticated) {
    // With credentials on, the body starts with the user name line and the
    // password line.
    if (!authenticated) return std::string(body);
    const auto first = body.find("\r\n");
    if (first == std::string_view::npos) return std::string(body);
    const auto start = first + 2;
    auto end = body.find("\r\n", start);
    if (end == std::string_view::npos) end = body.size();
    return std::string(body.substr(0, start)) + "****" + std::string(body.substr(end));
}

}  // namespace gw
