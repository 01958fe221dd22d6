// One HTTP exchange as the API sees it, apart from the server library, so
// the routing, the key check and the limits can be tested without sockets.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_types.h"

namespace gw::apigate {

struct HttpRequest {
    std::string method;
    std::string path;   // as sent, still percent-encoded
    std::string query;  // after '?', still encoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool body_too_large = false;  // the server stopped reading at MAX_BODY
    std::string client;           // the peer's address
};

struct HttpResponse {
    int status = 200;
    std::string body;  // JSON unless content_type says otherwise
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json; charset=utf-8";
    std::string cache_control = "no-store";
};

// Who a request is from, as the gate checked it: an API key (id: the key's
// id) or a signed-in GUI session (id: the admin's name).
struct Principal {
    enum class Kind { key, session };
    Kind kind = Kind::key;
    std::string id;
    // What the store keys messages and idempotency answers by: a key's id
    // (8 hex digits) or "gui:" and the admin's name, so the two never meet.
    std::string tag() const { return kind == Kind::key ? id : "gui:" + id; }
};

HttpResponse json_response(int status, std::string body);
HttpResponse error_response(const ApiError& error);
std::string error_body(const ApiError& error);

// "%41b" -> "Ab"; false on a broken escape or an encoded NUL. A "+" stays
// a plus: phone numbers start with one.
bool percent_decode(const std::string& in, std::string& out);
// The decoded value of one query parameter; nullopt when absent, an error
// when it is given twice or cannot be decoded.
std::optional<std::string> query_value(const std::string& query, const std::string& name, ApiError* error);
// Every parameter name in the query (to refuse unknown ones).
std::vector<std::string> query_names(const std::string& query);
// A 400 naming the first query parameter not in `allowed`, so a misspelt
// filter never silently lists everything.
std::optional<ApiError> only_params(const HttpRequest& r, std::initializer_list<std::string_view> allowed);

// Failed key checks per client address: after `max_failures` within
// `window` seconds the address is refused until the window has passed.
// Bounded: the oldest address is forgotten first.
class FailureLimiter {
public:
    FailureLimiter(int max_failures, std::time_t window, std::size_t max_clients = 4096);
    // Seconds to wait, or 0 when the client may try.
    std::time_t blocked_for(const std::string& client, std::time_t now);
    void failed(const std::string& client, std::time_t now);
    void succeeded(const std::string& client);

private:
    struct Entry {
        int failures = 0;
        std::time_t first = 0;
        unsigned long long seen = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    int max_failures_;
    std::time_t window_;
    std::size_t max_clients_;
    unsigned long long tick_ = 0;
};

}  // namespace gw::apigate
