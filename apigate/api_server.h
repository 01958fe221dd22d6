// The listener: settings, TLS, the HTTP library, the key check and the
// failure limit in front of the API's routes.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api_http.h"
#include "api_store.h"
#include "gui_session.h"
#include "settings.h"
#include "tls_cert.h"

namespace gw::apigate {

inline constexpr const char* API_SERVER_CONF = "/var/config/api_server_conf";
inline constexpr settings::Setting API_TLS{API_SERVER_CONF, "tls", "enable"};  // "disable": plain HTTP
inline constexpr settings::Setting API_LISTEN{API_SERVER_CONF, "listen", nullptr};
inline constexpr settings::Setting API_PORT{API_SERVER_CONF, "port", nullptr};
inline constexpr settings::Setting API_CERT_FILE{API_SERVER_CONF, "tls-cert-file", nullptr};
inline constexpr settings::Setting API_KEY_FILE{API_SERVER_CONF, "tls-key-file", nullptr};
inline constexpr settings::Setting API_MAX_CONNECTIONS{API_SERVER_CONF, "max-connections", "8"};
inline constexpr settings::Setting API_REQUEST_TIMEOUT{API_SERVER_CONF, "request-timeout", "10"};  // seconds
// The log the GUI's event list and status view read (a syslog text file or
// a JSON-lines capture); missing: /var/log/syslog, then the journal.
inline constexpr settings::Setting API_EVENT_LOG{API_SERVER_CONF, "event-log", nullptr};
inline constexpr const char* DEFAULT_CERT_FILE = "/var/config/api_server_cert.pem";
inline constexpr const char* DEFAULT_KEY_FILE = "/var/config/api_server_key.pem";
inline constexpr const char* COMBINED_PEM = "/var/run/apigate_tls.pem";
inline constexpr int DEFAULT_TLS_PORT = 8443;
inline constexpr int DEFAULT_PLAIN_PORT = 8080;
inline constexpr int MAX_FAILED_KEYS = 10;            // per client address and window
inline constexpr std::time_t FAILED_KEY_WINDOW = 60;  // seconds

struct ServerSettings {
    bool tls = true;
    std::string listen;  // address; default 0.0.0.0 with TLS, 127.0.0.1 without
    int port = DEFAULT_TLS_PORT;
    CertFiles cert{DEFAULT_CERT_FILE, DEFAULT_KEY_FILE};
    int threads = 8;                  // connections served at once
    int request_timeout_ms = 10000;   // per request, and for a TLS handshake
    int keep_alive_timeout_ms = 5000;
    std::size_t max_header = 8192;
};

// Reads the settings file (`root` + its path); false with why for a value
// it cannot use.
bool read_server_settings(const std::string& root, ServerSettings& out, std::string& why);

// What the routes get: the request and who it is from.
using Routes = std::function<HttpResponse(const HttpRequest&, const Principal&)>;
using Health = std::function<HttpResponse()>;

inline constexpr std::string_view API_PREFIX = "/api/";
inline constexpr std::string_view GUI_API_PREFIX = "/api/v1/gui/";  // for sessions only
inline constexpr std::string_view GUI_PREFIX = "/gui/";

// In front of everything: /api/ needs an API key or a GUI session (with
// its CSRF token for a change), under the failure limit; health needs
// neither; /gui/ signs in and out; the rest is the GUI's files. Every
// answer gets the security headers.
class Gatekeeper {
public:
    Gatekeeper(ApiStore& store, GuiAuth& gui, Routes routes, Health health, std::function<std::time_t()> clock);
    HttpResponse handle(const HttpRequest& request);

private:
    HttpResponse answer(const HttpRequest& request);
    HttpResponse api(const HttpRequest& request);

    ApiStore& store_;
    GuiAuth& gui_;
    Routes routes_;
    Health health_;
    std::function<std::time_t()> clock_;
    FailureLimiter failures_;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts listening; false with why.
    bool start(const ServerSettings& settings, const std::string& certificate_pem, Gatekeeper& gate,
               std::string& why);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gw::apigate
