/*
 * Turns the settings files under a root into one JSON object, and turns a JSON body for one
 * section into changed lines in those files or commands to msghub. put_settings parses the body
 * and hands its object, wrapped in Fields, to the put function of the section. That function
 * refuses unknown members, checks the known ones into a list of changes, and only then starts to
 * write. Errors travel up as an optional ApiError, where nullopt means go on, and GUI_TRY turns
 * the first one into the response. After a 200 the files are read again through settings_json, so
 * the answer shows what they now hold.
 */
#include "gui_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <span>
#include <unistd.h>
#include <vector>

#include "api_log.h"
#include "api_requests.h"
#include "gui_files.h"
#include "gui_records.h"
#include "json_reader.h"
#include "json_writer.h"
#include "settings.h"

namespace gw::apigate {

namespace {

namespace s = gw::settings;
using Changes = std::vector<std::pair<std::string, std::string>>;

// Picks both the modem settings file and the PIN file in Paths, so the two stay paired.
constexpr int MODEM_INDEX = 0;
// Also what settings_json reports when the file has no profile line or one it does not know.
constexpr const char* PROFILE_APPLIANCE = "appliance";
constexpr const char* PACE_STATED = "stated";
// The word for the settings file; in JSON the same choice is called "plain", and put_sending and
// settings_json translate between the two.
constexpr const char* CHARSET_PLAIN = "pccp437";
constexpr std::size_t PIN_MIN = 4, PIN_MAX = 8;

ApiError bad(std::string message) { return {400, "invalid_value", std::move(message)}; }
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The fallback stands in only for a missing value; one that is present but empty comes back empty.
std::string value_or(const std::string& path, const char* key, const std::string& fallback) {
    return settings_value(path, key).value_or(fallback);
}

// True only when the value is exactly the enable word; a missing key compares unequal and so
// counts as off.
bool flag(const std::string& path, const char* key) { return settings_value(path, key) == std::string(s::ENABLE); }

// The fallback covers a missing or empty value only. Other text goes through atol, at most its
// first 12 characters: "80x" gives 80, and "abc" gives 0, not the fallback.
long number_or(const std::string& path, const char* key, long fallback) {
    const auto v = settings_value(path, key);
    if (!v || v->empty()) return fallback;
    return std::atol(v->substr(0, 12).c_str());
}

// Values of outside settings files may be anything: JSON strings of
// valid UTF-8 as they are, other bytes as ISO-8859-1.
void text(JsonWriter& w, const char* key, const std::string& v) {
    w.key(key);
    if (valid_utf8(v))
        w.value(v);
    else
        w.raw(json_latin1_string(v));
}

struct Paths {
    std::string http, target, modem, pin, api, general;
    explicit Paths(const std::string& root)
        : http(root + s::HTTP_SERVER_CONF), target(root + s::delivery_target_file()),
          modem(root + s::modem_settings_file(MODEM_INDEX)), pin(root + s::sim_pin_file(MODEM_INDEX)),
          api(root + s::API_CONF), general(root + s::GENERAL_CONF) {}
};

// ---- request fields -------------------------------------------------------

class Fields {
public:
    // Keeps a reference, not a copy: the parsed JSON must outlive this object.
    explicit Fields(const JsonValue& object) : object_(object) {}

    // Called first in each put function, so a misspelt member is refused instead of being silently
    // ignored.
    std::optional<ApiError> only(std::initializer_list<std::string_view> allowed) const {
        for (const auto& m : object_.members) {
            bool ok = false;
            for (auto a : allowed) ok = ok || m.key == a;
            if (!ok) return ApiError{400, "unknown_field", "unknown field " + m.key};
        }
        return std::nullopt;
    }
    const JsonValue* get(const char* key) const { return object_.find(key); }

    // An absent member is no error and leaves out as it was; that is how the callers tell "not
    // named" from a new value. A JSON null is present and not a string, so it is refused here.
    std::optional<ApiError> text(const char* key, std::optional<std::string>& out) const {
        const JsonValue* v = get(key);
        if (!v) return std::nullopt;
        if (v->kind != JsonKind::string) return bad(quoted(key) + " must be a string");
        out = v->text;
        return std::nullopt;
    }
    std::optional<ApiError> boolean(const char* key, std::optional<bool>& out) const {
        const JsonValue* v = get(key);
        if (!v) return std::nullopt;
        if (v->kind != JsonKind::boolean) return bad(quoted(key) + " must be true or false");
        out = v->boolean;
        return std::nullopt;
    }
    // Both bounds are inclusive. The range is tested on the reader's own integer, before the cast
    // to long could change it.
    std::optional<ApiError> integer(const char* key, long min, long max, std::optional<long>& out) const {
        const JsonValue* v = get(key);
        if (!v) return std::nullopt;
        if (v->kind != JsonKind::number || !v->is_integer || v->integer < min || v->integer > max)
            return bad(quoted(key) + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        out = static_cast<long>(v->integer);
        return std::nullopt;
    }
    // Reads the member through text(), so out already holds the word when it turns out not to be
    // allowed; callers must drop out when an error comes back.
    std::optional<ApiError> choice(const char* key, std::initializer_list<const char*> words,
                                   std::optional<std::string>& out) const {
        if (auto e = text(key, out)) return e;
        if (!out) return std::nullopt;
        std::string list;
        for (const char* w : words) {
            if (*out == w) return std::nullopt;
            // Builds the list for the error message as it goes: for polling and push it ends as
            // "polling" or "push", each word in its quotes.
            list += (list.empty() ? "" : " or ") + quoted(w);
        }
        return bad(quoted(key) + " must be " + list);
    }

private:
    const JsonValue& object_;
};

// For functions that return HttpResponse. The do/while makes it one statement, so it can be the
// body of an if or a for without braces, as in put_log and put_delivery. The expression is
// evaluated once.
#define GUI_TRY(expr)                      \
    do {                                   \
        if (auto gui_error_ = (expr)) return error_response(*gui_error_); \
    } while (0)

const char* enable(bool on) { return on ? s::ENABLE : s::DISABLE; }

// A settings command of msghub; its reply must be "SUCCESS".
std::optional<ApiError> hub_command(const HubAsk& ask, const std::string& command) {
    const auto reply = ask(command);
    if (!reply) return ApiError{503, "unavailable", "msghub does not answer"};
    if (*reply != "SUCCESS") return ApiError{502, "refused", "msghub did not take the change"};
    return std::nullopt;
}

// With no changes the file is left alone, so a request that names none of a file's keys neither
// creates nor rewrites it.
std::optional<ApiError> write(const std::string& path, const Changes& changes, mode_t mode = 0644, bool force = false) {
    if (changes.empty()) return std::nullopt;
    if (!set_settings(path, changes, mode, force)) return ApiError{500, "write_failed", "the settings file could not be written"};
    return std::nullopt;
}

// How a key's JSON value is checked and how its line is written.
enum class Form { host, page, text, device, profile, number, whole, enable_word, digit_flag };

// One row ties a JSON member to its settings line and its check. A new plain setting needs a row
// here, its name in the only() list of the put function, and its output in settings_json.
struct SettingKey {
    const char* field;  // the JSON member
    const char* key;    // its line in the settings file
    Form form;
    // Inclusive bounds; the other forms leave them at 0 and never look at them.
    long min = 0, max = 0;  // Form::whole
};

// In the order they are checked and their lines are added.
constexpr SettingKey TARGET_KEYS[] = {
    {"hostname", s::TARGET_HOSTNAME, Form::host},
    {"port", s::TARGET_PORT, Form::whole, 1, 65535},
    {"page", s::TARGET_DEFAULT_PAGE, Form::page},
    {"username", s::TARGET_USERNAME, Form::text},
    {"password", s::TARGET_PASSWORD, Form::text},
    {"tls", s::TARGET_TLS, Form::enable_word},
    {"tls_verify", s::TARGET_TLS_VERIFY, Form::enable_word},
    {"authentication", s::TARGET_AUTHENTICATION, Form::digit_flag},
    {"send_enc", s::TARGET_SEND_ENC, Form::digit_flag},
    {"send_msgindex", s::TARGET_SEND_MSGINDEX, Form::digit_flag},
    {"max_msgs", s::TARGET_MAX_MSGS, Form::whole, 0, 1000},
};

constexpr SettingKey MODEM_KEYS[] = {
    {"device", s::MODEM_DEVICE, Form::device},
    {"profile", s::MODEM_PROFILE, Form::profile},
    {"sim_number", s::MODEM_SIM_NUMBER, Form::number},
};

// Serves the forms whose JSON value is a string; key_change has dealt with the numbers and
// booleans before. An absent member returns early, so the validators only see a value the request
// gave.
std::optional<ApiError> text_value(const Fields& f, const SettingKey& k, std::optional<std::string>& out) {
    if (k.form == Form::profile) return f.choice(k.field, {s::PROFILE_STANDARD, PROFILE_APPLIANCE}, out);
    if (auto e = f.text(k.field, out)) return e;
    if (!out) return std::nullopt;
    switch (k.form) {
        // An empty host is let through here, since validate_hostname itself refuses one; this is
        // how a request clears the setting. The SIM number is handled the same way.
        case Form::host: return out->empty() ? std::nullopt : validate_hostname(*out, k.field);
        case Form::page: return validate_page(*out, k.field);
        case Form::text: return validate_text(*out, k.field, MAX_SETTING_TEXT, true);
        case Form::device: return validate_device(*out, k.field);
        case Form::number: return out->empty() ? std::nullopt : validate_number(*out, k.field);
        default: return std::nullopt;
    }
}

// The key's new line when the request names it.
std::optional<ApiError> key_change(const Fields& f, const SettingKey& k, Changes& out) {
    // Adds at most one line to out, and none when the request does not name the field, so the file
    // keeps its old value.
    if (k.form == Form::whole) {
        std::optional<long> n;
        if (auto e = f.integer(k.field, k.min, k.max, n)) return e;
        if (n) out.emplace_back(k.key, std::to_string(*n));
        return std::nullopt;
    }
    if (k.form == Form::enable_word || k.form == Form::digit_flag) {
        std::optional<bool> on;
        if (auto e = f.boolean(k.field, on)) return e;
        // The two boolean forms differ only in the file: true becomes the enable word for "tls"
        // but "1" for "send_enc".
        if (on) out.emplace_back(k.key, k.form == Form::enable_word ? enable(*on) : (*on ? "1" : "0"));
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (auto e = text_value(f, k, text)) return e;
    if (text) out.emplace_back(k.key, *text);
    return std::nullopt;
}

// Stops at the first bad field. Changes gathered before it stay in out, so the caller must not
// write them after an error.
std::optional<ApiError> key_changes(const Fields& f, std::span<const SettingKey> keys, Changes& out) {
    for (const SettingKey& k : keys)
        if (auto e = key_change(f, k, out)) return e;
    return std::nullopt;
}

// What one delivery request changes, in the order it is done.
struct DeliveryPlan {
    // Kept apart because they go to two different files.
    Changes target, http;
    std::vector<std::string> commands;
};

// Only fills the plan; nothing is written or sent here, so an error in the last field still leaves
// files and msghub untouched.
std::optional<ApiError> plan_delivery(const Fields& f, DeliveryPlan& plan) {
    std::optional<std::string> mode, protocol;
    std::optional<long> interval;
    if (auto e = f.choice("mode", {"polling", "push"}, mode)) return e;
    if (auto e = f.choice("protocol", {"http", "tcp"}, protocol)) return e;
    if (auto e = key_changes(f, TARGET_KEYS, plan.target)) return e;
    if (auto e = f.integer("interval", 0, MAX_DELIVERY_INTERVAL, interval)) return e;
    // The file stores the protocol as a digit, "0" for tcp and "1" for http; settings_json reads
    // it back by the same rule.
    if (protocol) plan.http.emplace_back(s::DELIVERY_PROTOCOL.key, *protocol == "tcp" ? "0" : "1");
    // The client reads its settings at start: the switch comes last.
    if (interval) plan.commands.push_back("set-sms-http set-sms-timer " + std::to_string(*interval) + " ");
    // With interval 60 and mode "push" the plan holds the timer command with 60 first and the
    // status command with the enable word second. Each command ends in a blank.
    if (mode) plan.commands.push_back(std::string("set-sms-http set-sms-status ") + enable(*mode == "push") + " ");
    return std::nullopt;
}

// The files are written before the commands go out, so that msghub's switch acts on the new
// settings. The first failing step ends the request; steps already done are not undone.
HttpResponse put_delivery(const Paths& p, const Fields& f, const HubAsk& ask) {
    GUI_TRY(f.only({"mode", "protocol", "hostname", "port", "page", "username", "password", "tls", "tls_verify",
                    "authentication", "send_enc", "send_msgindex", "max_msgs", "interval"}));
    DeliveryPlan plan;
    GUI_TRY(plan_delivery(f, plan));
    // The target file holds the password: a new one is private.
    GUI_TRY(write(p.target, plan.target, 0600));
    GUI_TRY(write(p.http, plan.http));
    for (const std::string& command : plan.commands) GUI_TRY(hub_command(ask, command));
    // Logs how many target keys changed and not their values, because the password can be among
    // them.
    API_TRACE(3, "delivery settings changed (%zu target key(s))", plan.target.size());
    return json_response(200, "");
}

// "pin": new digits, or null to remove the file.
struct PinChange {
    // When digits is unset and remove is false, the request did not name the PIN and the file
    // stays as it is.
    std::optional<std::string> digits;
    bool remove = false;
};

// Null has to be looked for first, since text() would refuse it as not being a string.
std::optional<ApiError> pin_change(const Fields& f, PinChange& out) {
    if (const JsonValue* v = f.get("pin"); v && v->kind == JsonKind::null) {
        out.remove = true;
        return std::nullopt;
    }
    if (auto e = f.text("pin", out.digits)) return e;
    if (!out.digits) return std::nullopt;
    // The PIN stays a string throughout, so leading zeros survive: "0042" is stored with all four
    // digits.
    const std::string& pin = *out.digits;
    bool ok = pin.size() >= PIN_MIN && pin.size() <= PIN_MAX;
    for (char c : pin) ok = ok && c >= '0' && c <= '9';
    if (!ok) return bad("\"pin\" must be 4 to 8 digits, or null to remove it");
    return std::nullopt;
}

std::optional<ApiError> apply_pin(const std::string& path, const PinChange& pin) {
    if (pin.digits) return write(path, {{s::SIM_PIN_KEY, *pin.digits}}, 0600, true);
    // A PIN file that does not exist already is what the request wants, so ENOENT counts as
    // success and removing twice is harmless.
    if (pin.remove && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        return ApiError{500, "write_failed", "the PIN file could not be removed"};
    return std::nullopt;
}

// The PIN is checked before the modem file is written, so a bad PIN cannot leave the other modem
// changes half applied.
HttpResponse put_modem(const Paths& p, const Fields& f) {
    GUI_TRY(f.only({"device", "profile", "sim_number", "pin"}));
    Changes modem;
    GUI_TRY(key_changes(f, MODEM_KEYS, modem));
    PinChange pin;
    GUI_TRY(pin_change(f, pin));
    GUI_TRY(write(p.modem, modem));
    GUI_TRY(apply_pin(p.pin, pin));
    API_TRACE(3, "modem settings changed%s", pin.digits || pin.remove ? " (PIN file too)" : "");
    return json_response(200, "");
}

HttpResponse put_sending(const Paths& p, const Fields& f) {
    GUI_TRY(f.only({"pace", "pdu", "pdu_combine", "charset"}));
    std::optional<std::string> pace, charset;
    std::optional<bool> pdu, combine;
    GUI_TRY(f.choice("pace", {PACE_STATED, s::PACE_ANSWERS}, pace));
    GUI_TRY(f.boolean("pdu", pdu));
    GUI_TRY(f.boolean("pdu_combine", combine));
    GUI_TRY(f.choice("charset", {s::CHARSET_3GPP, "plain"}, charset));
    // Only members the request named become lines, so {"pdu": true} changes one key and leaves
    // pace and charset alone.
    Changes api;
    if (pace) api.emplace_back(s::SEND_PACE.key, *pace);
    if (pdu) api.emplace_back(s::PDU_STATUS.key, enable(*pdu));
    if (combine) api.emplace_back(s::PDU_COMBINESEND.key, enable(*combine));
    if (charset) api.emplace_back(s::SEVENBIT_CHARSET.key, *charset == "plain" ? CHARSET_PLAIN : s::CHARSET_3GPP);
    GUI_TRY(write(p.api, api));
    API_TRACE(3, "sending settings changed");
    return json_response(200, "");
}

HttpResponse put_log(const Paths& p, const Fields& f) {
    GUI_TRY(f.only({"log_level"}));
    std::optional<long> level;
    GUI_TRY(f.integer("log_level", 1, 5, level));
    // Without a level nothing is written and the answer is still 200 with the current settings.
    if (level) GUI_TRY(write(p.general, {{s::LOG_LEVEL.key, std::to_string(*level)}}));
    return json_response(200, "");
}

}  // namespace

// The length limit comes from the client's buffer, and the refusal of an empty host makes the
// front() calls below valid.
std::optional<ApiError> validate_hostname(std::string_view host, std::string_view field) {
    if (host.empty() || host.size() > MAX_SETTING_TEXT)
        return bad(quoted(field) + " must be 1 to " + std::to_string(MAX_SETTING_TEXT) + " characters");
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string h(host);
    // 16 bytes hold an IPv6 address, the larger of the two; only the return value is used.
    unsigned char raw[16];
    // Addresses are tried before the host name rule because that rule has no colon: "::1" is
    // accepted here and would fail below.
    if (inet_pton(AF_INET, h.c_str(), raw) == 1 || inet_pton(AF_INET6, h.c_str(), raw) == 1) return std::nullopt;
    bool ok = host.front() != '-' && host.front() != '.';
    for (char c : host)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    if (!ok) return bad(quoted(field) + " must be a host name (letters, digits, '-', '.') or an IP address");
    return std::nullopt;
}

// An empty page skips the slash test. "in/sms" passes that test, while "/in/sms" is refused
// because the stored path has no leading slash.
std::optional<ApiError> validate_page(std::string_view page, std::string_view field) {
    if (auto e = validate_text(page, field, MAX_SETTING_TEXT, true)) return e;
    if (page.find(' ') != std::string_view::npos) return bad(quoted(field) + " must not hold blanks");
    if (!page.empty() && page.front() == '/') return bad(quoted(field) + " is the path without its leading \"/\"");
    return std::nullopt;
}

// More than 5 characters means something must follow "/dev/". Refusing ".." anywhere keeps a path
// such as "/dev/../etc/x" from stepping out of the directory.
std::optional<ApiError> validate_device(std::string_view device, std::string_view field) {
    bool ok = device.size() > 5 && device.size() <= MAX_SETTING_TEXT && device.compare(0, 5, "/dev/") == 0 &&
              device.find("..") == std::string_view::npos;
    for (char c : device)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '-' || c == '.');
    if (!ok) return bad(quoted(field) + " must be a device path under /dev/");
    return std::nullopt;
}

// Every value has an answer even when its file or key is missing, so the GUI gets the full set of
// members each time. Strings go through text(), as the files may hold bytes that are not UTF-8.
std::string settings_json(const std::string& root) {
    const Paths p(root);
    JsonWriter w;
    w.begin_object().key("delivery").begin_object();
    w.key("mode").value(flag(p.http, s::DELIVERY_STATUS.key) ? "push" : "polling");
    w.key("protocol").value(settings_value(p.http, s::DELIVERY_PROTOCOL.key) == std::string("0") ? "tcp" : "http");
    // Read ahead of its own member because the default port depends on it: with no port line the
    // answer is 443 with TLS and 80 without.
    const bool tls = flag(p.target, s::TARGET_TLS);
    text(w, "hostname", value_or(p.target, s::TARGET_HOSTNAME, ""));
    w.key("port").value(number_or(p.target, s::TARGET_PORT, tls ? 443 : 80));
    text(w, "page", value_or(p.target, s::TARGET_DEFAULT_PAGE, ""));
    text(w, "username", value_or(p.target, s::TARGET_USERNAME, ""));
    // Only whether a password exists leaves the program, never its text; pin_set below does the
    // same for the PIN.
    w.key("password_set").value(!value_or(p.target, s::TARGET_PASSWORD, "").empty());
    w.key("tls").value(tls);
    // The opposite default to "tls": checking counts as on unless the file holds exactly the
    // disable word, so a missing line reads as true.
    w.key("tls_verify").value(settings_value(p.target, s::TARGET_TLS_VERIFY) != std::string(s::DISABLE));
    w.key("authentication").value(number_or(p.target, s::TARGET_AUTHENTICATION, 0) != 0);
    w.key("send_enc").value(number_or(p.target, s::TARGET_SEND_ENC, 0) != 0);
    w.key("send_msgindex").value(number_or(p.target, s::TARGET_SEND_MSGINDEX, 0) != 0);
    w.key("max_msgs").value(number_or(p.target, s::TARGET_MAX_MSGS, s::DEFAULT_MAX_MSGS));
    w.key("interval");
    // No stored timer is shown as null, which keeps it apart from a stored 0.
    if (const auto t = settings_value(p.http, s::DELIVERY_TIMEOUT.key); t && !t->empty())
        w.value(std::atol(t->substr(0, 12).c_str()));
    else
        w.null();
    w.end_object();

    w.key("modem").begin_object();
    text(w, "device", value_or(p.modem, s::MODEM_DEVICE, s::DEFAULT_MODEM_DEVICE));
    // Only the exact standard word counts; a missing or unknown value is shown as the appliance
    // profile. Pace and charset below fall back in the same way.
    w.key("profile").value(settings_value(p.modem, s::MODEM_PROFILE) == std::string(s::PROFILE_STANDARD)
                               ? s::PROFILE_STANDARD
                               : PROFILE_APPLIANCE);
    text(w, "sim_number", value_or(p.modem, s::MODEM_SIM_NUMBER, ""));
    w.key("pin_set").value(!value_or(p.pin, s::SIM_PIN_KEY, "").empty());
    w.end_object();

    w.key("sending").begin_object();
    w.key("pace").value(settings_value(p.api, s::SEND_PACE.key) == std::string(s::PACE_ANSWERS) ? s::PACE_ANSWERS
                                                                                                 : PACE_STATED);
    w.key("pdu").value(flag(p.api, s::PDU_STATUS.key));
    w.key("pdu_combine").value(flag(p.api, s::PDU_COMBINESEND.key));
    w.key("charset").value(settings_value(p.api, s::SEVENBIT_CHARSET.key) == std::string(s::CHARSET_3GPP)
                               ? s::CHARSET_3GPP
                               : "plain");
    w.end_object();
    w.key("log_level").value(number_or(p.general, s::LOG_LEVEL.key, s::DEFAULT_LOG_LEVEL));
    w.end_object();
    return w.text();
}

// The body is parsed before the section is looked at, so broken JSON for an unknown section gives
// 400 and not 404.
HttpResponse put_settings(const std::string& root, std::string_view section, std::string_view body,
                          const HubAsk& ask) {
    // Must live to the end of the function: object refers into it and f refers to object.
    const auto parsed = parse_json(body);
    if (const auto* e = std::get_if<JsonError>(&parsed)) return error_response({400, "invalid_json", e->message});
    const JsonValue& object = std::get<JsonValue>(parsed);
    if (object.kind != JsonKind::object) return error_response({400, "invalid_json", "the body must be a JSON object"});
    const Paths p(root);
    const Fields f(object);
    HttpResponse r;
    if (section == "delivery")
        r = put_delivery(p, f, ask);
    else if (section == "modem")
        r = put_modem(p, f);
    else if (section == "sending")
        r = put_sending(p, f);
    else if (section == "log")
        r = put_log(p, f);
    else
        return error_response({404, "not_found", "no such settings section"});
    // The put functions return 200 with an empty body, which is filled here from the files; an
    // error response keeps its own body.
    if (r.status == 200) r.body = settings_json(root);
    return r;
}

}  // namespace gw::apigate
