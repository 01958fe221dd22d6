/*
 * Runs the HTTP and HTTPS front end on civetweb and decides who may reach the API. Settings are
 * read and checked first; start() then hands civetweb the callbacks and a pointer to the Impl,
 * which holds the gate. For a request, begin_request copies what civetweb parsed into an
 * HttpRequest, passes it to Gatekeeper::handle and writes the answer with send(). The gate sends
 * the path to the health check, the API, the GUI handler or the GUI's files, and API calls must
 * first pass a failure limit and a key or session check. Errors civetweb raises itself skip the
 * gate and go through http_error.
 */
#include "api_server.h"

#include <arpa/inet.h>
#include <cctype>
#include <civetweb.h>
#include <cstring>
#include <mutex>

#include "api_log.h"
#include "gui_assets.h"
#include "settings.h"

namespace gw::apigate {

namespace {

// Accepts plain decimal digits only, so "-1", "+5" and " 5" fail while "007" gives 7. Nine digits
// at most keep v at or below 999999999, which fits an int, so the loop cannot overflow. out is
// written only on success.
bool parse_int(const std::string& text, int min, int max, int& out) {
    if (text.empty() || text.size() > 9) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max) return false;
    out = v;
    return true;
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127; hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives the key text or an empty string, which api() takes as no key given. An X-API-Key header
// wins over Authorization even when it is empty. The scheme matches in any case: "BEARER abc"
// gives "abc", while a bare "Bearer " (7 characters) gives nothing.
std::string presented_key(const HttpRequest& request) {
    if (const auto it = request.headers.find("x-api-key"); it != request.headers.end()) return it->second;
    if (const auto it = request.headers.find("authorization"); it != request.headers.end()) {
        const std::string& v = it->second;
        if (v.size() > 7 && lower(v.substr(0, 7)) == "bearer ") return v.substr(7);
    }
    return {};
}

}  // namespace

// Fills out from the configuration below root, leaving the caller's value where a setting is
// absent, except for port and listen, which are set here. On a bad value it returns false with the
// reason in why; out may then be partly changed and should not be used.
bool read_server_settings(const std::string& root, ServerSettings& out, std::string& why) {
    const std::string path = root + API_SERVER_CONF;
    const auto get = [&](const settings::Setting& s) { return settings::read(path.c_str(), s.key); };
    if (const auto tls = get(API_TLS)) {
        if (*tls == "disable") out.tls = false;
        else if (*tls != "enable") {
            why = "tls must be enable or disable";
            return false;
        }
    }
    // Both defaults depend on the final tls value, so they are set after it is read and before the
    // port and listen settings can override them.
    out.port = out.tls ? DEFAULT_TLS_PORT : DEFAULT_PLAIN_PORT;
    // Without TLS only this host may connect unless the listen address says otherwise.
    out.listen = out.tls ? "0.0.0.0" : "127.0.0.1";
    if (const auto v = get(API_LISTEN)) {
        // 16 bytes hold an IPv6 address, the larger of the two forms. The result is dropped; only
        // the syntax check matters. Host names fail here, and so does an IPv6 address in brackets,
        // which start() adds itself.
        unsigned char raw[16];
        if (inet_pton(AF_INET, v->c_str(), raw) != 1 && inet_pton(AF_INET6, v->c_str(), raw) != 1) {
            why = "listen must be an IPv4 or IPv6 address";
            return false;
        }
        out.listen = *v;
    }
    if (const auto v = get(API_PORT); v && !parse_int(*v, 1, 65535, out.port)) {
        why = "port must be a number from 1 to 65535";
        return false;
    }
    if (const auto v = get(API_CERT_FILE)) out.cert.cert = *v;
    if (const auto v = get(API_KEY_FILE)) out.cert.key = *v;
    if (const auto v = get(API_MAX_CONNECTIONS); v && !parse_int(*v, 1, 64, out.threads)) {
        why = "max-connections must be a number from 1 to 64";
        return false;
    }
    if (const auto v = get(API_REQUEST_TIMEOUT); v) {
        int seconds = 0;
        if (!parse_int(*v, 1, 300, seconds)) {
            why = "request-timeout must be a number of seconds from 1 to 300";
            return false;
        }
        // At most 300 * 1000 = 300000, well within an int.
        out.request_timeout_ms = seconds * 1000;
    }
    return true;
}

Gatekeeper::Gatekeeper(ApiStore& store, GuiAuth& gui, Routes routes, Health health,
                       std::function<std::time_t()> clock)
    : store_(store), gui_(gui), routes_(std::move(routes)), health_(std::move(health)), clock_(std::move(clock)),
      failures_(MAX_FAILED_KEYS, FAILED_KEY_WINDOW) {}

// The one way out of answer(), so refusals and early returns get the security headers as well.
HttpResponse Gatekeeper::handle(const HttpRequest& request) {
    HttpResponse r = answer(request);
    add_security_headers(r);
    return r;
}

// The order matters: health is matched before the API prefix, so it needs no key and is not held
// back by the failure limit. What matches no prefix is looked up among the GUI's files.
HttpResponse Gatekeeper::answer(const HttpRequest& request) {
    if (request.path == "/api/v1/health") {
        if (request.method != "GET" && request.method != "HEAD")
            return error_response({405, "method_not_allowed", "use GET"});
        return health_();
    }
    if (request.path == "/api" || request.path.starts_with(API_PREFIX)) return api(request);
    if (request.path.starts_with(GUI_PREFIX)) return gui_.handle(request);
    return gui_file_response(request);
}

// Checks run from the failure limit to the credentials to the body size, and routes_ sees only
// requests that passed them all, together with who sent them.
HttpResponse Gatekeeper::api(const HttpRequest& request) {
    const std::time_t now = clock_();
    // Comes before any key is looked at, so a blocked client is refused even with a valid key or
    // session. The count goes by client address, which callers behind one address share.
    if (const std::time_t wait = failures_.blocked_for(request.client, now); wait > 0) {
        HttpResponse r = error_response({429, "rate_limited", "too many failed key checks; try again later"});
        r.headers.emplace_back("Retry-After", std::to_string(wait));
        return r;
    }
    const bool gui_only = request.path.starts_with(GUI_API_PREFIX);
    Principal who;
    // A key, when one is given, decides; else the session cookie.
    if (const std::string key = presented_key(request); !key.empty()) {
        // A wrong key ends the request here, even when a valid session cookie came with it.
        const auto key_id = store_.check_key(key);
        if (!key_id) {
            failures_.failed(request.client, now);
            // The log names the client but not the key it tried.
            API_TRACE(3, "API key refused for %s", request.client.c_str());
            HttpResponse r = error_response({401, "unauthorized", "a valid API key is needed (X-API-Key header)"});
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
        // Reported before the GUI-only test: the key was valid, so a 403 for the wrong endpoint
        // does not count as a failed check.
        failures_.succeeded(request.client);
        if (gui_only) return error_response({403, "forbidden", "this endpoint is for the signed-in web GUI only"});
        who = {Principal::Kind::key, *key_id};
    } else if (const auto session = gui_.session_of(request)) {
        // A browser sends the cookie with any site's request; only the page
        // itself knows the token.
        if (request.method != "GET" && request.method != "HEAD" && !GuiAuth::csrf_ok(request, *session))
            return error_response({403, "csrf", "the X-CSRF-Token header is missing or wrong"});
        who = {Principal::Kind::session, session->user};
    } else {
        // A stale cookie is a browser whose session ended, not a guess.
        if (request.headers.find("cookie") == request.headers.end() ||
            session_cookies(request.headers.at("cookie")).empty())
            failures_.failed(request.client, now);
        API_TRACE(3, "API key refused for %s", request.client.c_str());
        HttpResponse r = error_response({401, "unauthorized", "a valid API key is needed (X-API-Key header)"});
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
    }
    // Tested after the credentials, so a caller without them gets 401 and not 413. The body is
    // incomplete in this case and must not reach the routes.
    if (request.body_too_large) return error_response({413, "body_too_large", "the request body is too large"});
    return routes_(request, who);
}

struct HttpServer::Impl {
    mg_context* ctx = nullptr;
    Gatekeeper* gate = nullptr;
    std::size_t max_body = MAX_BODY;

    // Called by civetweb on its worker threads, for several connections at once. Returning a
    // non-zero status tells civetweb that the request has been answered; 0 would make it go on to
    // handle the request itself.
    static int begin_request(mg_connection* conn) {
        auto* self = static_cast<Impl*>(mg_get_user_data(mg_get_context(conn)));
        const mg_request_info* ri = mg_get_request_info(conn);
        HttpRequest req;
        req.method = ri->request_method ? ri->request_method : "";
        // The raw form is used and decode_url is off in start(), so percent escapes are still in
        // the path that the gate compares with its prefixes.
        const std::string uri = ri->local_uri_raw ? ri->local_uri_raw : (ri->request_uri ? ri->request_uri : "");
        req.path = uri;
        req.query = ri->query_string ? ri->query_string : "";
        req.client = ri->remote_addr;
        // Names are stored in lower case because the lookups in the gate use lower case. When a
        // header is repeated, the last value stays.
        for (int i = 0; i < ri->num_headers; ++i)
            req.headers[lower(ri->http_headers[i].name)] = ri->http_headers[i].value ? ri->http_headers[i].value : "";

        // Never more than one body's worth: the rest is refused unread.
        if (ri->content_length > static_cast<long long>(self->max_body)) {
            req.body_too_large = true;
        } else {
            char buf[4096];
            int n;
            // A chunked request has no known length (content_length is -1), so it passes the test
            // above and the limit has to be kept while reading.
            while ((n = mg_read(conn, buf, sizeof buf)) > 0) {
                // Tested before the append, so the body never grows past max_body; one of exactly
                // max_body bytes is still accepted.
                if (req.body.size() + static_cast<std::size_t>(n) > self->max_body) {
                    req.body_too_large = true;
                    break;
                }
                req.body.append(buf, static_cast<std::size_t>(n));
            }
        }
        HttpResponse res = self->gate->handle(req);
        // Part of the body was left unread, so the client is told not to send another request on
        // this connection.
        if (req.body_too_large) res.headers.emplace_back("Connection", "close");
        send(conn, req.method == "HEAD", res);
        API_TRACE(4, "%s %s -> %d", req.method.c_str(), req.path.c_str(), res.status);
        return res.status;
    }

    // For HEAD, Content-Length still gives the size the body would have, but no body follows. The
    // -1 arguments let civetweb measure the strings itself.
    static void send(mg_connection* conn, bool head_only, const HttpResponse& res) {
        mg_response_header_start(conn, res.status);
        // The answer's own type unless a header names one (the GUI's CSV export).
        bool typed = false;
        for (const auto& h : res.headers) typed = typed || lower(h.first) == "content-type";
        if (!typed) mg_response_header_add(conn, "Content-Type", res.content_type.c_str(), -1);
        mg_response_header_add(conn, "Cache-Control", res.cache_control.c_str(), -1);
        const std::string length = std::to_string(res.body.size());
        mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
        for (const auto& [name, value] : res.headers) mg_response_header_add(conn, name.c_str(), value.c_str(), -1);
        mg_response_header_send(conn);
        if (!head_only && !res.body.empty()) mg_write(conn, res.body.data(), res.body.size());
    }

    // What the library refuses before a request reaches us (a malformed
    // request line, headers too large) still gets a JSON error body.
    static int http_error(mg_connection* conn, int status, const char*) {
        // The default serves 400 and whatever the cases below do not name; each case keeps the
        // status civetweb chose.
        ApiError e{status, "bad_request", "the request is not valid HTTP"};
        if (status == 413 || status == 431) e = {status, "headers_too_large", "the request headers are too large"};
        else if (status == 408) e = {status, "timeout", "the request took too long"};
        else if (status == 404) e = {status, "not_found", "no such endpoint"};
        else if (status == 405) e = {status, "method_not_allowed", "method not allowed"};
        else if (status >= 500) e = {status, "internal_error", "the server could not answer"};
        HttpResponse res = error_response(e);
        // This answer does not pass Gatekeeper::handle, so the headers are added here.
        add_security_headers(res);
        res.headers.emplace_back("Connection", "close");
        send(conn, false, res);
        // Zero tells civetweb that the error was answered; any other value makes it send its own
        // error page too.
        return 0;
    }

    static int log_message(const mg_connection*, const char* message) {
        API_TRACE(3, "HTTP server: %s", message);
        // Non-zero marks the message as handled, so civetweb does not log it a second time.
        return 1;
    }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
// Stops the worker threads before impl_ is freed, since they hold a pointer to it.
HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const ServerSettings& settings, const std::string& certificate_pem, Gatekeeper& gate,
                       std::string& why) {
    // Set before mg_start2, because a request can arrive before that call returns. The gate is not
    // owned and must outlive the running server.
    impl_->gate = &gate;
    const bool v6 = settings.listen.find(':') != std::string::npos;
    const std::string ports = (v6 ? "[" + settings.listen + "]" : settings.listen) + ":" +
                              std::to_string(settings.port) + (settings.tls ? "s" : "");
    const std::string threads = std::to_string(settings.threads);
    const std::string timeout = std::to_string(settings.request_timeout_ms);
    const std::string keep_alive = std::to_string(settings.keep_alive_timeout_ms);
    const std::string header = std::to_string(settings.max_header);
    // Name and value pairs, closed by the null pointer added below. They point into the strings
    // above, which must live until mg_start2 returns.
    std::vector<const char*> options = {"listening_ports", ports.c_str(),
                                        "num_threads", threads.c_str(),
                                        "request_timeout_ms", timeout.c_str(),
                                        "enable_keep_alive", "yes",
                                        "keep_alive_timeout_ms", keep_alive.c_str(),
                                        "max_request_size", header.c_str(),
                                        "decode_url", "no",
                                        "listen_backlog", "64",
                                        "connection_queue", "32",
                                        "tcp_nodelay", "1",
                                        "enable_auth_domain_check", "no"};
    if (settings.tls) {
        options.push_back("ssl_certificate");
        options.push_back(certificate_pem.c_str());
    }
    options.push_back(nullptr);
    mg_callbacks callbacks{};
    callbacks.begin_request = &Impl::begin_request;
    callbacks.log_message = &Impl::log_message;
    callbacks.http_error = &Impl::http_error;
    mg_init_library(settings.tls ? MG_FEATURES_TLS : 0);
    mg_init_data init{};
    init.callbacks = &callbacks;
    // begin_request gets this pointer back through mg_get_user_data; the Impl is on the heap, so
    // its address stays fixed while the server runs.
    init.user_data = impl_.get();
    init.configuration_options = options.data();
    mg_error_data error{};
    char text[256] = {};
    error.text = text;
    error.text_buffer_size = sizeof text;
    impl_->ctx = mg_start2(&init, &error);
    if (!impl_->ctx) {
        why = text[0] ? text : "the HTTP server did not start";
        return false;
    }
    return true;
}

// mg_stop waits for the worker threads to end, so it must not be called from a request handler.
// Clearing ctx makes a second call, such as the destructor's, do nothing.
void HttpServer::stop() {
    if (impl_ && impl_->ctx) {
        mg_stop(impl_->ctx);
        impl_->ctx = nullptr;
    }
}

}  // namespace gw::apigate
