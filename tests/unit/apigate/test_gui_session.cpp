/*
 * Tests the browser sign-in of the API gate from the inside out: first the parsing of the Cookie
 * header, then the session table alone, then whole requests through the gate. Each gate test gets
 * its own database file, a clock moved by hand and a handler that records who was let through, so
 * a pass is told from a refusal by more than the status. An admin password must be set before a
 * sign-in can succeed. The sign-in yields a cookie token and a CSRF token, which later requests
 * send back.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin_auth.h"
#include "api_server.h"
#include "temp_dir.h"
#include "api_store.h"
#include "cheap_hash.h"
#include "gui_session.h"

namespace gw::apigate {
namespace {

using gw::test::TempDir;

// Names are compared with case, an absent header gives an empty string, and of several with the
// same name the last one wins.
std::string header(const HttpResponse& r, const std::string& name) {
    std::string found;
    for (const auto& [n, v] : r.headers)
        if (n == name) found = v;
    return found;
}

// The name must match whole and in lower case, while blanks around name and value and a pair of
// quotes around the value are dropped. A value that fails is skipped, so a junk cookie does not
// hide a good one of the same name after it.
TEST(SessionCookie, OnlyTokenShapedGwSessionValuesOfAHostileHeader) {
    const std::string t(43, 'A');
    // 26 letters, 10 digits, '-', '_' and ABCDE make exactly 43 characters, the length a token
    // must have.
    const std::string u = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
    using V = std::vector<std::string>;
    struct Case { std::string header; V want; };
    // Length is tried from both sides: t + "A" has 44 characters and t.substr(1) has 42. Adding
    // "." or "=" to the 42 brings them back to 43, so those two cases fail on the character alone.
    // A token followed by CR LF is refused whole and not cut at the line end.
    for (const Case& c : {
             Case{"gw_session=" + t, V{t}},
             Case{"theme=dark; gw_session=" + t + "; lang=de", V{t}},
             Case{"a=1;gw_session=" + t + ";b=2", V{t}},
             Case{"  gw_session = " + t + "  ", V{t}},
             Case{"gw_session=\"" + t + "\"", V{t}},
             Case{"gw_session=junk; gw_session=" + u, V{u}},
             Case{"gw_session=" + t + "; gw_session=" + u, V{t, u}},
             Case{"xgw_session=" + t, V{}},
             Case{"gw_session_old=" + t, V{}},
             Case{"GW_SESSION=" + t, V{}},
             Case{"gw_session=" + t + "A", V{}},
             Case{"gw_session=" + t.substr(1), V{}},
             Case{"gw_session=" + t.substr(1) + ".", V{}},
             Case{"gw_session=" + t.substr(1) + "=", V{}},
             Case{"gw_session=", V{}},
             Case{"gw_session", V{}},
             Case{";;;=;==;gw_session;=" + t, V{}},
             Case{"other=gw_session=" + t, V{}},
             Case{"gw_session=" + t + "\r\nSet-Cookie: x", V{}},
             Case{"", V{}},
         })
        EXPECT_EQ(session_cookies(c.header), c.want) << c.header;
    std::string flood;
    // 100 well-formed cookies go in and at most 4 values may come out, which bounds how many
    // tokens one header can put up for lookup.
    for (int i = 0; i < 100; ++i) flood += "gw_session=" + t + "; ";
    EXPECT_LE(session_cookies(flood).size(), 4u);
}

// The table reads the time through the function it is given and holds at most 3 sessions here. All
// steps share one table, so a and b have run out before the size is checked.
TEST(SessionTable, IdleAndAbsoluteTimeOutsBoundAndEnd) {
    std::time_t now = 10000;
    SessionTable table([&] { return now; }, 3);
    const auto a = table.create("admin", 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->token.size(), SESSION_TOKEN_CHARS);
    EXPECT_EQ(a->csrf.size(), SESSION_TOKEN_CHARS);
    // The two must differ, because the page is given the CSRF token but must not learn the
    // cookie's.
    EXPECT_NE(a->token, a->csrf);
    EXPECT_EQ(table.use(a->token)->csrf, a->csrf);
    EXPECT_EQ(table.use(std::string(43, 'A')), std::nullopt);

    // Used every 29 minutes it lives on, but never past 12 hours.
    const std::time_t start = now;
    // With a lifetime of 43200 seconds and steps of 1740, the loop makes 24 steps and stops at
    // start + 41760. The jump to the limit is then 1440 seconds, shorter than the steps that just
    // passed, so the refusal comes from the lifetime and not from idling.
    while (now + 29 * 60 < start + SESSION_LIFETIME) {
        now += 29 * 60;
        ASSERT_TRUE(table.use(a->token)) << now - start;
    }
    now = start + SESSION_LIFETIME;
    EXPECT_EQ(table.use(a->token), std::nullopt);

    const auto b = table.create("admin", 1);
    // One second short of the idle limit the use succeeds and restarts the idle count. The next
    // wait is a full SESSION_IDLE from that use, and reaching the limit exactly is enough to end
    // the session.
    now += SESSION_IDLE - 1;
    EXPECT_TRUE(table.use(b->token));
    now += SESSION_IDLE;
    EXPECT_EQ(table.use(b->token), std::nullopt);

    // Full: the oldest goes.
    const auto c1 = table.create("admin", 1);
    // The clock moves between the sign-ins so that c1 is plainly the oldest; with equal times, age
    // would not settle which one has to go.
    ++now;
    const auto c2 = table.create("admin", 1);
    ++now;
    const auto c3 = table.create("admin", 1);
    ++now;
    const auto c4 = table.create("admin", 1);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.use(c1->token), std::nullopt);
    EXPECT_TRUE(table.use(c2->token) && table.use(c3->token) && table.use(c4->token));
    table.end(c3->token);
    EXPECT_EQ(table.use(c3->token), std::nullopt);
    EXPECT_TRUE(table.use(c2->token));
}

// The gate with a signed-in admin: API keys, sessions, CSRF.
class GuiGateTest : public ::testing::Test {
protected:
    TempDir dir;
    ApiStore store;
    AdminStore admins{CHEAP};
    std::time_t now = 100000;
    // Both are built in SetUp once the stores are open, gui first because the gate is given *gui.
    // Members are destroyed in reverse order, so the gate goes before gui and gui before the
    // stores.
    std::optional<GuiAuth> gui;
    std::optional<Gatekeeper> gate;
    std::string key;
    // Set when the gate passes a request on to the handler. It keeps its value until a test resets
    // it.
    std::optional<Principal> routed;

    void SetUp() override {
        // Keys and admins live in one database file, which a test can open a second time to play
        // another process.
        const std::string db = (dir.path() / "api.db").string();
        ASSERT_TRUE(store.open(db));
        ASSERT_TRUE(admins.open(db));
        key = store.create_key("test", 1)->secret_key;
        gui.emplace(admins, [this] { return now; });
        gate.emplace(
            store, *gui,
            [this](const HttpRequest&, const Principal& who) {
                // The handler answers 200 whatever the path, so any other status on an API path
                // comes from the gate.
                routed = who;
                return json_response(200, "{}");
            },
            [] { return json_response(200, R"({"status":"up"})"); }, [this] { return now; });
    }

    HttpRequest request(const std::string& method, const std::string& path,
                        std::map<std::string, std::string> headers = {}, const std::string& client = "192.0.2.1") {
        HttpRequest r;
        r.method = method;
        r.path = path;
        r.headers = std::move(headers);
        r.client = client;
        return r;
    }
    HttpResponse login(const std::string& user, const std::string& password, const std::string& client = "192.0.2.1") {
        HttpRequest r = request("POST", "/gui/login", {{"content-type", "application/json"}}, client);
        // The strings are pasted into the JSON without escaping, so user and password must not
        // hold quotes or backslashes.
        r.body = R"({"user":")" + user + R"(","password":")" + password + R"("})";
        return gate->handle(r);
    }
    // The cookie value of a successful sign-in, and its CSRF token.
    std::pair<std::string, std::string> signed_in() {
        const HttpResponse r = login("admin", "right-password");
        // Callers must have set "right-password" for admin. This is an EXPECT because ASSERT
        // macros need a function that returns void.
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string cookie = header(r, "Set-Cookie");
        // "gw_session=" takes 11 characters and the token the next 43. Without a Set-Cookie header
        // the string is empty, and substr(11) throws, which fails the test.
        const std::string token = cookie.substr(11, 43);
        const std::string csrf_key = R"("csrf":")";
        const std::size_t at = r.body.find(csrf_key);
        return {token, at == std::string::npos ? "" : r.body.substr(at + csrf_key.size(), 43)};
    }
};

TEST_F(GuiGateTest, SignInGivesAStrictCookieAndTheSessionItsCsrfToken) {
    EXPECT_EQ(login("admin", "whatever-password").status, 401);  // no admin yet
    // With no admin stored, the refusal names the command that sets the password.
    EXPECT_NE(login("admin", "whatever-password").body.find("apigate admin-password"), std::string::npos);
    ASSERT_TRUE(admins.set_password("admin", "right-password", now));

    const HttpResponse ok = login("admin", "right-password");
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string cookie = header(ok, "Set-Cookie");
    const std::string attributes = "; Path=/; HttpOnly; Secure; SameSite=Strict";
    // The exact length shows that nothing else was added to the cookie. The attributes start at 11
    // + 43 = 54.
    ASSERT_EQ(cookie.size(), 11u + 43 + attributes.size()) << cookie;
    EXPECT_EQ(cookie.substr(0, 11), "gw_session=");
    EXPECT_EQ(cookie.substr(54), attributes);
    const std::string token = cookie.substr(11, 43);
    EXPECT_EQ(session_cookies("gw_session=" + token).size(), 1u);
    EXPECT_EQ(ok.body.find(token), std::string::npos);  // the page's script never sees it

    const HttpResponse s = gate->handle(request("GET", "/gui/session", {{"cookie", "gw_session=" + token}}));
    EXPECT_EQ(s.status, 200);
    // The session request repeats the body of the sign-in, so a reloaded page gets the same CSRF
    // token back.
    EXPECT_EQ(s.body, ok.body);  // {"user":"admin","csrf":...}
    EXPECT_EQ(gate->handle(request("GET", "/gui/session")).status, 401);
    EXPECT_EQ(gate->handle(request("GET", "/gui/session", {{"cookie", "gw_session=" + std::string(43, 'x')}})).status,
              401);

    // Refusals of the login request itself.
    HttpRequest form = request("POST", "/gui/login", {{"content-type", "application/x-www-form-urlencoded"}});
    form.body = "user=admin&password=right-password";
    // The credentials are right and the content type alone is refused. An HTML form on another
    // site can send this type without a preflight, unlike application/json.
    EXPECT_EQ(gate->handle(form).status, 415);
    // The last body holds the right credentials and one extra field, so unknown fields are refused
    // and not ignored.
    for (const char* body : {"", "[]", R"({"user":"admin"})", R"({"user":"admin","password":1})",
                             R"({"user":"admin","password":"right-password","x":1})"}) {
        HttpRequest r = request("POST", "/gui/login", {{"content-type", "application/json"}});
        r.body = body;
        EXPECT_EQ(gate->handle(r).status, 400) << body;
    }
    EXPECT_EQ(gate->handle(request("GET", "/gui/login")).status, 405);
    EXPECT_EQ(gate->handle(request("GET", "/gui/other")).status, 404);
}

TEST_F(GuiGateTest, FailedSignInsAreLimitedPerAddress) {
    ASSERT_TRUE(admins.set_password("admin", "right-password", now));
    for (int i = 0; i < MAX_FAILED_LOGINS; ++i) {
        // Even rounds try nobody and odd ones admin, so the failures add up by address and not by
        // user name.
        EXPECT_EQ(login(i % 2 ? "admin" : "nobody", "wrong-password").status, 401) << i;
        now += 10;
    }
    const HttpResponse blocked = login("admin", "right-password");  // even the right one now
    EXPECT_EQ(blocked.status, 429);
    // The first failure lies 10 * MAX_FAILED_LOGINS seconds back, so that much of the window has
    // already passed.
    EXPECT_EQ(header(blocked, "Retry-After"), std::to_string(FAILED_LOGIN_WINDOW - 10 * MAX_FAILED_LOGINS));
    EXPECT_EQ(login("admin", "right-password", "192.0.2.2").status, 200);
    now += FAILED_LOGIN_WINDOW;
    EXPECT_EQ(login("admin", "right-password").status, 200);
}

TEST_F(GuiGateTest, ApiTakesAKeyOrASessionWithItsCsrfTokenForChanges) {
    ASSERT_TRUE(admins.set_password("admin", "right-password", now));
    const auto [token, csrf] = signed_in();
    // signed_in() returns an empty token when the reply holds none; stopping here keeps the table
    // below from testing with one.
    ASSERT_EQ(csrf.size(), 43u);
    const std::string session = "theme=dark; gw_session=" + token;
    using H = std::map<std::string, std::string>;
    enum Who { nobody, by_key, by_session };
    // who is the principal the handler must have seen, with nobody meaning it was not reached. An
    // empty code leaves the body unchecked.
    struct Case { std::string method, path; H headers; int status; Who who; std::string code; };
    // Identity comes before CSRF: a CSRF token without a cookie gives 401, a live session without
    // its token 403. GET and HEAD pass on the cookie alone. Neither the cookie's own value nor the
    // right token with one character added will do. Under /api/v1/gui/ a valid key gets 403, since
    // those paths are for sessions.
    const Case cases[] = {
        {"GET", "/api/v1/messages", {}, 401, nobody, "unauthorized"},
        {"GET", "/api/v1/messages", {{"x-api-key", key}}, 200, by_key, ""},
        {"POST", "/api/v1/messages", {{"x-api-key", key}}, 200, by_key, ""},  // keys need no CSRF token
        {"GET", "/api/v1/messages", {{"cookie", session}}, 200, by_session, ""},
        {"HEAD", "/api/v1/messages", {{"cookie", session}}, 200, by_session, ""},
        {"POST", "/api/v1/messages", {{"cookie", session}}, 403, nobody, "csrf"},
        {"POST", "/api/v1/messages", {{"cookie", session}, {"x-csrf-token", ""}}, 403, nobody, "csrf"},
        {"POST", "/api/v1/messages", {{"cookie", session}, {"x-csrf-token", token}}, 403, nobody, "csrf"},
        {"POST", "/api/v1/messages", {{"cookie", session}, {"x-csrf-token", csrf + "x"}}, 403, nobody, "csrf"},
        {"POST", "/api/v1/messages", {{"cookie", session}, {"x-csrf-token", csrf}}, 200, by_session, ""},
        {"PUT", "/api/v1/contacts", {{"cookie", session}}, 403, nobody, "csrf"},
        {"DELETE", "/api/v1/groups/x", {{"cookie", session}, {"x-csrf-token", csrf}}, 200, by_session, ""},
        {"GET", "/api/v1/messages", {{"cookie", "gw_session=" + std::string(43, 'A')}}, 401, nobody, "unauthorized"},
        {"GET", "/api/v1/messages", {{"x-csrf-token", csrf}}, 401, nobody, "unauthorized"},
        // A key, when given, decides: a wrong one is not saved by the cookie.
        {"GET", "/api/v1/messages", {{"x-api-key", key + "x"}, {"cookie", session}}, 401, nobody, "unauthorized"},
        {"GET", "/api/v1/gui/dashboard", {{"x-api-key", key}}, 403, nobody, "forbidden"},
        {"GET", "/api/v1/gui/dashboard", {{"authorization", "Bearer " + key}}, 403, nobody, "forbidden"},
        {"GET", "/api/v1/gui/dashboard", {}, 401, nobody, "unauthorized"},
        {"GET", "/api/v1/gui/dashboard", {{"cookie", session}}, 200, by_session, ""},
        {"POST", "/api/v1/gui/inbox/clear", {{"cookie", session}}, 403, nobody, "csrf"},
        {"POST", "/api/v1/gui/inbox/clear", {{"cookie", session}, {"x-csrf-token", csrf}}, 200, by_session, ""},
    };
    for (const Case& c : cases) {
        // Without the reset, the principal of an earlier case could pass for this one's.
        routed.reset();
        const HttpResponse r = gate->handle(request(c.method, c.path, c.headers));
        const std::string what = c.method + " " + c.path + " " + (c.headers.empty() ? "-" : c.headers.begin()->first);
        EXPECT_EQ(r.status, c.status) << what << " " << r.body;
        if (!c.code.empty()) {
            EXPECT_NE(r.body.find(R"("code":")" + c.code + "\""), std::string::npos) << what << r.body;
        }
        EXPECT_EQ(routed.has_value(), c.who != nobody) << what;
        if (routed && c.who == by_key) {
            EXPECT_EQ(routed->kind, Principal::Kind::key) << what;
            // The tag is eight characters of the key, taken after its first three.
            EXPECT_EQ(routed->tag(), key.substr(3, 8)) << what;
        }
        if (routed && c.who == by_session) {
            EXPECT_EQ(routed->kind, Principal::Kind::session) << what;
            EXPECT_EQ(routed->tag(), "gui:admin") << what;
        }
    }
}

TEST_F(GuiGateTest, StaleSessionCookiesDoNotLockOutTheAddress) {
    // A browser whose session ended keeps asking; the address stays usable for keys.
    for (int i = 0; i < 2 * MAX_FAILED_KEYS; ++i)
        EXPECT_EQ(gate->handle(request("GET", "/api/v1/messages", {{"cookie", "gw_session=" + std::string(43, 'A')}}))
                      .status,
                  401);
    // If the refusals above counted as failed keys, twice the limit at one clock time would have
    // blocked this address.
    EXPECT_EQ(gate->handle(request("GET", "/api/v1/messages", {{"x-api-key", key}})).status, 200);
}

TEST_F(GuiGateTest, LogoutNeedsTheCsrfTokenAndEndsTheSession) {
    ASSERT_TRUE(admins.set_password("admin", "right-password", now));
    const auto [token, csrf] = signed_in();
    const std::string cookie = "gw_session=" + token;
    EXPECT_EQ(gate->handle(request("POST", "/gui/logout", {{"cookie", cookie}})).status, 403);
    // The refused logout must leave the session alive.
    EXPECT_EQ(gate->handle(request("GET", "/gui/session", {{"cookie", cookie}})).status, 200);
    const HttpResponse out = gate->handle(request("POST", "/gui/logout", {{"cookie", cookie}, {"x-csrf-token", csrf}}));
    EXPECT_EQ(out.status, 200);
    // A browser replaces a cookie when name and path match, so Path=/ is repeated here and
    // Max-Age=0 then deletes it.
    EXPECT_EQ(header(out, "Set-Cookie"), "gw_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
    EXPECT_EQ(gate->handle(request("GET", "/gui/session", {{"cookie", cookie}})).status, 401);
    EXPECT_EQ(gate->handle(request("GET", "/api/v1/messages", {{"cookie", cookie}})).status, 401);
    // The CSRF token is the right one, but with the session gone the answer is 401 and not 403.
    EXPECT_EQ(gate->handle(request("POST", "/gui/logout", {{"cookie", cookie}, {"x-csrf-token", csrf}})).status, 401);
}

TEST_F(GuiGateTest, ANewPasswordEndsTheSessionsBeforeIt) {
    ASSERT_TRUE(admins.set_password("admin", "right-password", now));
    const auto [old_token, old_csrf] = signed_in();
    // Neither the time nor the password differs, so a session has to be tied to something that
    // changes with each set_password call.
    ASSERT_TRUE(admins.set_password("admin", "right-password", now));  // same second, same password even
    const auto [token, csrf] = signed_in();
    EXPECT_EQ(gate->handle(request("GET", "/gui/session", {{"cookie", "gw_session=" + old_token}})).status, 401);
    EXPECT_EQ(gate->handle(request("GET", "/api/v1/messages", {{"cookie", "gw_session=" + old_token}})).status, 401);
    EXPECT_EQ(gate->handle(request("GET", "/gui/session", {{"cookie", "gw_session=" + token}})).status, 200);
    // Another process changes it: the server sees the row at the next request.
    AdminStore other(CHEAP);
    // This second store changes the row without telling admins, so the gate has to look at the
    // database again.
    ASSERT_TRUE(other.open((dir.path() / "api.db").string()));
    ASSERT_TRUE(other.set_password("admin", "another-password", now));
    EXPECT_EQ(gate->handle(request("GET", "/gui/session", {{"cookie", "gw_session=" + token}})).status, 401);
}

TEST_F(GuiGateTest, SessionsTimeOutThroughTheClock) {
    ASSERT_TRUE(admins.set_password("admin", "right-password", now));
    const auto [token, csrf] = signed_in();
    const auto ask = [&] { return gate->handle(request("GET", "/api/v1/messages", {{"cookie", "gw_session=" + token}})).status; };
    // An API request counts as use: this one restarts the idle count, and the next comes a full
    // SESSION_IDLE later.
    now += SESSION_IDLE - 1;
    EXPECT_EQ(ask(), 200);
    now += SESSION_IDLE;
    EXPECT_EQ(ask(), 401);
}

}  // namespace
}  // namespace gw::apigate
