/*
 * Builds the JSON answers, reads percent-encoded query strings and counts failures per client.
 * query_value and query_names split the raw query at '&' and '=' first and decode the pieces
 * afterwards, so an encoded separator stays part of its name or value. FailureLimiter stands apart
 * from these: a caller asks blocked_for before a check and reports the outcome through failed or
 * succeeded, and one mutex guards the map they share.
 */
#include "api_http.h"

#include "json_writer.h"
#include "textutil.h"

namespace gw::apigate {

HttpResponse json_response(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

std::string error_body(const ApiError& error) {
    JsonWriter w;
    w.begin_object().key("error").begin_object().key("code").value(error.code).key("message").value(error.message)
        .end_object().end_object();
    return w.text();
}

HttpResponse error_response(const ApiError& error) { return json_response(error.http_status, error_body(error)); }

bool percent_decode(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
            // passes and gives 4 * 16 + 1 = 65, an 'A'.
            if (i + 2 >= in.size()) return false;
            const int hi = hex_digit(in[i + 1]);
            const int lo = hex_digit(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            const char c = static_cast<char>(hi * 16 + lo);
            if (c == '\0') return false;
            out.push_back(c);
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return true;
}

// A nullopt alone does not tell absent from refused: the caller must look at error, which stays
// untouched when the parameter is merely absent. A bare name without '=' counts as given, with an
// empty value.
std::optional<std::string> query_value(const std::string& query, const std::string& name, ApiError* error) {
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        const std::size_t amp = query.find('&', pos);
        const std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        const std::size_t eq = pair.find('=');
        std::string key;
        if (!pair.empty() && percent_decode(pair.substr(0, eq), key) && key == name) {
            std::string value;
            if (found || !percent_decode(eq == std::string::npos ? std::string() : pair.substr(eq + 1), value)) {
                if (error) *error = {400, "invalid_query", "the parameter " + name + " is given twice or badly encoded"};
                return std::nullopt;
            }
            found = value;
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return found;
}

std::vector<std::string> query_names(const std::string& query) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < query.size()) {
        const std::size_t amp = query.find('&', pos);
        const std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        std::string key;
        if (!pair.empty()) {
            // A name that cannot be decoded still gets an entry, so only_params refuses it instead
            // of passing over it.
            if (!percent_decode(pair.substr(0, pair.find('=')), key)) key = "%";
            names.push_back(key);
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return names;
}

std::optional<ApiError> only_params(const HttpRequest& r, std::initializer_list<std::string_view> allowed) {
    for (const std::string& name : query_names(r.query)) {
        bool ok = false;
        for (std::string_view a : allowed) ok = ok || name == a;
        if (!ok) return ApiError{400, "unknown_parameter", "unknown query parameter " + name};
    }
    return std::nullopt;
}

FailureLimiter::FailureLimiter(int max_failures, std::time_t window, std::size_t max_clients)
    : max_failures_(max_failures), window_(window), max_clients_(max_clients) {}

std::time_t FailureLimiter::blocked_for(const std::string& client, std::time_t now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(client);
    if (it == entries_.end()) return 0;
    if (now - it->second.first >= window_) {
        entries_.erase(it);
        return 0;
    }
    // The window runs from the first failure and later ones do not extend it: with a window of 60
    // and a first failure at 100, a client over the limit at 130 waits 60 - 30 = 30 seconds.
    return it->second.failures >= max_failures_ ? window_ - (now - it->second.first) : 0;
}

void FailureLimiter::failed(const std::string& client, std::time_t now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(client);
    if (it != entries_.end() && now - it->second.first >= window_) {
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        if (entries_.size() >= max_clients_) {
            auto oldest = entries_.begin();
            // Looks for the entry whose latest failure lies furthest back. The order comes from
            // tick_ and not from the clock, as several failures can fall within one second.
            for (auto e = entries_.begin(); e != entries_.end(); ++e)
                if (e->second.seen < oldest->second.seen) oldest = e;
            entries_.erase(oldest);
        }
        it = entries_.emplace(client, Entry{0, now, 0}).first;
    }
    it->second.failures += 1;
    it->second.seen = ++tick_;
}

void FailureLimiter::succeeded(const std::string& client) {
    std::lock_guard lock(mutex_);
    entries_.erase(client);
}

}  // namespace gw::apigate
