// Sign-in to the web GUI: sessions kept in the server's memory, named by a
// cookie, each with its own CSRF token; the login, logout and session
// endpoints under /gui/.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin_auth.h"
#include "api_http.h"

namespace gw::apigate {

inline constexpr const char* SESSION_COOKIE = "gw_session";
inline constexpr const char* CSRF_HEADER = "x-csrf-token";  // as the request map holds it
inline constexpr std::size_t MAX_SESSIONS = 32;
inline constexpr std::time_t SESSION_IDLE = 30 * 60;        // seconds without a request
inline constexpr std::time_t SESSION_LIFETIME = 12 * 3600;  // seconds after the sign-in
inline constexpr std::size_t SESSION_TOKEN_BYTES = 32;
inline constexpr std::size_t SESSION_TOKEN_CHARS = 43;  // base64url of the bytes
inline constexpr int MAX_FAILED_LOGINS = 5;             // per client address and window
inline constexpr std::time_t FAILED_LOGIN_WINDOW = 300;  // seconds

// Every gw_session value of a Cookie header that has the shape of a token
// (at most a few): a browser may send several, and other cookies beside.
std::vector<std::string> session_cookies(const std::string& header);

struct Session {
    std::string user;
    std::string csrf;
    std::time_t changed = 0;  // the account's password time at the sign-in
};

class SessionTable {
public:
    explicit SessionTable(std::function<std::time_t()> clock, std::size_t max_sessions = MAX_SESSIONS);

    struct Created {
        std::string token;
        std::string csrf;
    };
    // A new session; the oldest goes when the table is full.
    std::optional<Created> create(const std::string& user, std::time_t changed);
    // The live session token names, now counted as used; a timed-out one
    // is forgotten.
    std::optional<Session> use(const std::string& token);
    void end(const std::string& token);
    std::size_t size();

private:
    struct Entry {
        std::string token;
        Session session;
        std::time_t created = 0;
        std::time_t last = 0;
    };
    // Compares with every entry in constant time; entries_.size() when none.
    std::size_t find(const std::string& token) const;
    void forget_expired(std::time_t now);

    std::function<std::time_t()> clock_;
    std::size_t max_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The /gui/ endpoints and the session check the gate asks for.
class GuiAuth {
public:
    GuiAuth(AdminStore& admins, std::function<std::time_t()> clock);

    // POST /gui/login, POST /gui/logout, GET /gui/session.
    HttpResponse handle(const HttpRequest& request);
    // The live session the request's cookie names; one whose password has
    // changed since its sign-in is ended.
    std::optional<Session> session_of(const HttpRequest& request);
    // Whether the request carries the session's CSRF token.
    static bool csrf_ok(const HttpRequest& request, const Session& session);
    SessionTable& sessions() { return sessions_; }

private:
    HttpResponse login(const HttpRequest& request);
    HttpResponse logout(const HttpRequest& request);
    HttpResponse current(const HttpRequest& request);
    std::optional<std::string> live_token(const HttpRequest& request, Session* session);

    AdminStore& admins_;
    std::function<std::time_t()> clock_;
    SessionTable sessions_;
    FailureLimiter failures_;
};

}  // namespace gw::apigate
