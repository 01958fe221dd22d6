/*
 * Signs admins in to the web GUI by password and keeps their sessions in memory, so a restart
 * signs everyone out. GuiAuth::handle picks the endpoint; login checks the password with
 * AdminStore and has SessionTable make a cookie token and a CSRF token. Later requests go through
 * live_token, which looks the cookie up in the table and compares the session's password stamp
 * with the store's current one. The table guards its entries with its own mutex, and its private
 * helpers expect the caller to hold it.
 */
#include "gui_session.h"

#include "api_log.h"
#include "api_store.h"
#include "json_reader.h"
#include "json_writer.h"

namespace gw::apigate {

namespace {

// Counts only values that pass token_shaped, so unrelated cookies don't use up the limit. It
// bounds the table scans one request can cause.
constexpr std::size_t MAX_COOKIE_CANDIDATES = 4;

// Accepts only the exact length and the base64url alphabet without padding. SESSION_TOKEN_CHARS
// must therefore equal the encoded length of SESSION_TOKEN_BYTES, or the tokens issued here would
// be dropped when they come back.
bool token_shaped(const std::string& v) {
    if (v.size() != SESSION_TOKEN_CHARS) return false;
    for (unsigned char c : v)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The lengths are compared first because same_bytes takes one length for both buffers.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return same_bytes(reinterpret_cast<const unsigned char*>(a.data()), reinterpret_cast<const unsigned char*>(b.data()),
                      a.size());
}

// Empty when the random source fails; callers must then give up rather than use a weak token.
std::optional<std::string> random_token() {
    unsigned char raw[SESSION_TOKEN_BYTES];
    if (!random_bytes(raw, sizeof raw)) return std::nullopt;
    return base64url(raw, sizeof raw);
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// HttpOnly keeps the token from page scripts, and SameSite=Strict keeps it off requests started by
// other sites. Without Max-Age the browser holds it for its own session; the real time limits are
// enforced in forget_expired.
std::string session_cookie_header(const std::string& token) {
    return std::string(SESSION_COOKIE) + "=" + token + "; Path=/; HttpOnly; Secure; SameSite=Strict";
}

// Name and Path must match session_cookie_header, or the browser would keep the old cookie beside
// this one.
std::string cleared_cookie_header() {
    return std::string(SESSION_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict";
}

// The CSRF token travels in the body because the page has to read it and send it back as a header,
// which it can't do with an HttpOnly cookie.
HttpResponse session_answer(const std::string& user, const std::string& csrf) {
    JsonWriter w;
    w.begin_object().key("user").value(user).key("csrf").value(csrf).end_object();
    return json_response(200, w.text());
}

HttpResponse not_signed_in() { return error_response({401, "unauthorized", "not signed in"}); }

}  // namespace

// A browser may send several cookies of the same name, for instance set for different paths, so
// all plausible values are returned in header order and the caller tries each.
std::vector<std::string> session_cookies(const std::string& header) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // With "a=1;" pos ends up equal to the size, 4; that last pass sees an empty pair, finds no
    // '=' and stops.
    while (pos <= header.size() && out.size() < MAX_COOKIE_CANDIDATES) {
        const std::size_t semi = header.find(';', pos);
        const std::string pair = header.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos && trim(pair.substr(0, eq)) == SESSION_COOKIE) {
            std::string value = trim(pair.substr(eq + 1));
            // The size check keeps a lone quote, which is both front and back, from being cut to a
            // negative length.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (token_shaped(value)) out.push_back(value);
        }
        if (semi == std::string::npos) break;
        pos = semi + 1;
    }
    return out;
}

SessionTable::SessionTable(std::function<std::time_t()> clock, std::size_t max_sessions)
    : clock_(std::move(clock)), max_(max_sessions) {}

// Returns entries_.size() for no match. The scan goes on after a match, so its length doesn't tell
// where the token sits.
std::size_t SessionTable::find(const std::string& token) const {
    std::size_t found = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (same_text(entries_[i].token, token)) found = i;
    return found;
}

// Drops sessions idle too long, those past their total lifetime however busy, and those created in
// the future, which happens when the clock is set back and would otherwise stretch their life.
void SessionTable::forget_expired(std::time_t now) {
    std::erase_if(entries_, [&](const Entry& e) {
        return now - e.last >= SESSION_IDLE || now - e.created >= SESSION_LIFETIME || now < e.created;
    });
}

// changed is the password stamp that live_token later compares. Both tokens are drawn before the
// lock, so a failure leaves the table untouched.
std::optional<SessionTable::Created> SessionTable::create(const std::string& user, std::time_t changed) {
    auto token = random_token();
    auto csrf = random_token();
    if (!token || !csrf) return std::nullopt;
    std::lock_guard lock(mutex_);
    const std::time_t now = clock_();
    forget_expired(now);
    // When full, the session created first goes, even if it was used a moment ago. With a maximum
    // of 2 and creation times 10 and 20, the one from 10 makes room.
    while (!entries_.empty() && entries_.size() >= max_) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->created < oldest->created) oldest = it;
        entries_.erase(oldest);
    }
    entries_.push_back({*token, {user, *csrf, changed}, now, now});
    return Created{*token, *csrf};
}

// Expired entries go before the lookup, so a late request can't revive one. The caller gets a copy
// that stays valid after the lock is released.
std::optional<Session> SessionTable::use(const std::string& token) {
    std::lock_guard lock(mutex_);
    forget_expired(clock_());
    const std::size_t i = find(token);
    if (i == entries_.size()) return std::nullopt;
    // Only the idle limit is renewed; created stays, so the lifetime still runs out.
    entries_[i].last = clock_();
    return entries_[i].session;
}

void SessionTable::end(const std::string& token) {
    std::lock_guard lock(mutex_);
    const std::size_t i = find(token);
    if (i != entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::size_t SessionTable::size() {
    std::lock_guard lock(mutex_);
    forget_expired(clock_());
    return entries_.size();
}

GuiAuth::GuiAuth(AdminStore& admins, std::function<std::time_t()> clock)
    : admins_(admins), clock_(clock), sessions_(clock), failures_(MAX_FAILED_LOGINS, FAILED_LOGIN_WINDOW) {
    admins_.prepare();
}

// Returns the first cookie token with a live session, and fills session unless it is null. A dead
// candidate is skipped, so a stale cookie can't hide a good one behind it.
std::optional<std::string> GuiAuth::live_token(const HttpRequest& request, Session* session) {
    const auto it = request.headers.find("cookie");
    if (it == request.headers.end()) return std::nullopt;
    for (const std::string& token : session_cookies(it->second)) {
        const auto s = sessions_.use(token);
        if (!s) continue;
        // A new password (or a removed account) ends the sessions before it.
        const auto changed = admins_.changed(s->user);
        // Tests for any difference, not for a later time, so a password changed after the clock
        // was set back also ends the session.
        if (!changed || *changed != s->changed) {
            sessions_.end(token);
            API_TRACE(3, "GUI session of %s ended: its password changed", s->user.c_str());
            continue;
        }
        if (session) *session = *s;
        return token;
    }
    return std::nullopt;
}

std::optional<Session> GuiAuth::session_of(const HttpRequest& request) {
    Session s;
    if (!live_token(request, &s)) return std::nullopt;
    return s;
}

bool GuiAuth::csrf_ok(const HttpRequest& request, const Session& session) {
    const auto it = request.headers.find(CSRF_HEADER);
    return it != request.headers.end() && same_text(it->second, session.csrf);
}

HttpResponse GuiAuth::handle(const HttpRequest& request) {
    if (request.path == "/gui/login") {
        if (request.method != "POST") return error_response({405, "method_not_allowed", "use POST"});
        return login(request);
    }
    if (request.path == "/gui/logout") {
        if (request.method != "POST") return error_response({405, "method_not_allowed", "use POST"});
        return logout(request);
    }
    if (request.path == "/gui/session") {
        if (request.method != "GET" && request.method != "HEAD") return error_response({405, "method_not_allowed", "use GET"});
        return current(request);
    }
    return error_response({404, "not_found", "no such endpoint"});
}

// The checks run from cheap to costly, and a blocked client is turned away before its password is
// looked at. Malformed requests return early and don't count as failed sign-ins.
HttpResponse GuiAuth::login(const HttpRequest& request) {
    const std::time_t now = clock_();
    if (const std::time_t wait = failures_.blocked_for(request.client, now); wait > 0) {
        HttpResponse r = error_response({429, "rate_limited", "too many failed sign-ins; try again later"});
        r.headers.emplace_back("Retry-After", std::to_string(wait));
        return r;
    }
    if (request.body_too_large) return error_response({413, "body_too_large", "the request body is too large"});
    // JSON only: a form of another site cannot send it without asking first.
    const auto type = request.headers.find("content-type");
    // Parameters are cut off first, so "application/json; charset=utf-8" passes.
    if (type == request.headers.end() || type->second.substr(0, type->second.find(';')) != "application/json")
        return error_response({415, "unsupported_media_type", "send the body as application/json"});
    const auto parsed = parse_json(request.body);
    const JsonValue* doc = std::get_if<JsonValue>(&parsed);
    if (!doc || doc->kind != JsonKind::object)
        return error_response({400, "invalid_json", "the body must be a JSON object {\"user\", \"password\"}"});
    for (const JsonMember& m : doc->members)
        if (m.key != "user" && m.key != "password")
            return error_response({400, "unknown_field", "unknown field " + m.key});
    const JsonValue* user = doc->find("user");
    const JsonValue* password = doc->find("password");
    if (!user || !password) return error_response({400, "missing_field", "\"user\" and \"password\" are needed"});
    if (user->kind != JsonKind::string || password->kind != JsonKind::string)
        return error_response({400, "wrong_type", "\"user\" and \"password\" are strings"});

    // The stamp comes from the same call that checked the password, so a change made just after it
    // still ends the new session.
    const auto changed = admins_.verify(user->text, password->text);
    if (!changed) {
        failures_.failed(request.client, now);
        API_TRACE(3, "GUI sign-in refused for %s", request.client.c_str());
        if (!admins_.any())
            return error_response({401, "no_admin", "no admin password is set: run apigate admin-password"});
        return error_response({401, "unauthorized", "wrong user name or password"});
    }
    failures_.succeeded(request.client);
    // A session this browser still had is replaced, never reused.
    if (const auto old = live_token(request, nullptr)) sessions_.end(*old);
    // The new session carries the stamp from verify. Creation fails only when no random token
    // could be made, and by then the old session is already gone.
    const auto created = sessions_.create(user->text, *changed);
    if (!created) return error_response({500, "internal_error", "cannot make a session"});
    API_TRACE(3, "GUI sign-in of %s from %s", user->text.c_str(), request.client.c_str());
    HttpResponse r = session_answer(user->text, created->csrf);
    r.headers.emplace_back("Set-Cookie", session_cookie_header(created->token));
    return r;
}

// Needs the CSRF header as well as the cookie, so the cookie alone can't sign the user out.
HttpResponse GuiAuth::logout(const HttpRequest& request) {
    Session s;
    const auto token = live_token(request, &s);
    if (!token) return not_signed_in();
    if (!csrf_ok(request, s)) return error_response({403, "csrf", "the X-CSRF-Token header is missing or wrong"});
    sessions_.end(*token);
    HttpResponse r = json_response(200, R"({"signed_out":true})");
    r.headers.emplace_back("Set-Cookie", cleared_cookie_header());
    return r;
}

// Lets a reloaded page recover its user and CSRF token from the cookie. Asking counts as use and
// renews the idle limit.
HttpResponse GuiAuth::current(const HttpRequest& request) {
    Session s;
    if (!live_token(request, &s)) return not_signed_in();
    return session_answer(s.user, s.csrf);
}

}  // namespace gw::apigate
