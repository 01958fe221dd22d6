#include "apigate.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "admin_auth.h"
#include "api_log.h"
#include "api_server.h"
#include "api_store.h"
#include "gui_session.h"
#include "program_args.h"
#include "psa/crypto.h"
#include "hub_link.h"
#include "routes.h"
#include "sysutil.h"
#include "tls_cert.h"

namespace gw::apigate {

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

void create_private_store() {
    // Created private before SQLite opens it: it holds the key and password hashes.
    const int fd = ::open(API_STORE_DB, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

bool open_store(ApiStore& store) {
    create_private_store();
    if (!store.open(API_STORE_DB)) {
        (void)std::fprintf(stderr, "apigate: cannot open %s: %s\n", API_STORE_DB, store.why().c_str());
        return false;
    }
    return true;
}

std::string format_time(std::time_t t) {
    std::tm tm{};
    char buf[32] = "-";
    if (gmtime_r(&t, &tm)) (void)std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The certificate the server presents: the administrator's, or one made
// here once. Its fingerprint goes to the log so clients can check it.
bool prepare_certificate(const ServerSettings& settings, std::string& why) {
    struct stat st{};
    const bool have_cert = ::stat(settings.cert.cert.c_str(), &st) == 0;
    const bool have_key = ::stat(settings.cert.key.c_str(), &st) == 0;
    if (!have_cert && !have_key) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        if (!make_self_signed(settings.cert, host, local_names(), why)) return false;
        API_TRACE(1, "Made a self-signed TLS certificate %s", settings.cert.cert.c_str());
    } else if (!have_cert || !have_key) {
        why = "only one of the certificate and the key exists (" + settings.cert.cert + ", " + settings.cert.key + ")";
        return false;
    }
    const std::string fingerprint = certificate_fingerprint(settings.cert.cert, why);
    if (fingerprint.empty()) return false;
    API_TRACE(1, "TLS certificate SHA-256 fingerprint: %s", fingerprint.c_str());
    (void)std::fprintf(stderr, "apigate: TLS certificate SHA-256 fingerprint: %s\n", fingerprint.c_str());
    return write_combined_pem(settings.cert, COMBINED_PEM, why);
}

}  // namespace

namespace {

int create_key(ApiStore& store, const std::string& name) {
    if (name.empty() || name.size() > 64 ||
        std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
        (void)std::fprintf(stderr, "apigate: a key name is 1 to 64 printable characters\n");
        return USAGE_ERROR_STATUS;
    }
    const auto key = store.create_key(name, std::time(nullptr));
    if (!key) {
        (void)std::fprintf(stderr, "apigate: cannot create the key: %s\n", store.why().c_str());
        return 1;
    }
    (void)std::fprintf(stderr, "apigate: key %s (%s) created; it is shown only now:\n", key->info.id.c_str(),
                 name.c_str());
    std::printf("%s\n", key->secret_key.c_str());
    return 0;
}

int revoke_key(ApiStore& store, const char* id) {
    if (!store.revoke_key(id)) {
        (void)std::fprintf(stderr, "apigate: no key %s\n", id);
        return 1;
    }
    std::printf("revoked %s\n", id);
    return 0;
}

}  // namespace

int key_command(int argc, char** argv) {
    const std::string_view sub = argc >= 3 ? argv[2] : "";
    ApiStore store;
    if ((sub == "create" && argc == 4) || (sub == "revoke" && argc == 4) || (sub == "list" && argc == 3)) {
        if (!open_store(store)) return 1;
    } else {
        (void)std::fprintf(stderr, "apigate: usage: apigate key create NAME | key list | key revoke ID\n");
        return USAGE_ERROR_STATUS;
    }
    if (sub == "create") return create_key(store, argv[3]);
    if (sub == "revoke") return revoke_key(store, argv[3]);
    for (const KeyInfo& k : store.list_keys())
        std::printf("%s\t%s\t%s\t%s\n", k.id.c_str(), format_time(k.created).c_str(), k.revoked ? "revoked" : "active",
                    k.name.c_str());
    return 0;
}

int admin_password_command(int argc, char** argv) {
    if (argc > 3) {
        (void)std::fprintf(stderr, "apigate: usage: apigate admin-password [NAME]\n");
        return USAGE_ERROR_STATUS;
    }
    const std::string name = argc == 3 ? argv[2] : DEFAULT_ADMIN;
    if (const auto problem = admin_name_problem(name)) {
        (void)std::fprintf(stderr, "apigate: %s\n", problem->c_str());
        return USAGE_ERROR_STATUS;
    }
    std::string why;
    const auto password = read_new_password(STDIN_FILENO, why);
    if (!password) {
        (void)std::fprintf(stderr, "apigate: %s\n", why.c_str());
        return 1;
    }
    create_private_store();
    AdminStore admins;
    if (!admins.open(API_STORE_DB)) {
        (void)std::fprintf(stderr, "apigate: cannot open %s: %s\n", API_STORE_DB, admins.why().c_str());
        return 1;
    }
    if (!admins.set_password(name, *password, std::time(nullptr))) {
        (void)std::fprintf(stderr, "apigate: cannot set the password: %s\n", admins.why().c_str());
        return 1;
    }
    std::printf("password of %s set; its sessions signed in before are ended\n", name.c_str());
    return 0;
}

int run_server() {
    log_init(Program::apigate);
    ServerSettings settings;
    std::string why;
    if (!read_server_settings("", settings, why)) {
        (void)std::fprintf(stderr, "apigate: %s: %s\n", API_SERVER_CONF, why.c_str());
        return 1;
    }
    if (settings.tls && psa_crypto_init() != PSA_SUCCESS) {
        (void)std::fprintf(stderr, "apigate: cannot start the crypto library\n");
        return 1;
    }
    if (settings.tls && !prepare_certificate(settings, why)) {
        report_startup_failure("apigate", "use the TLS certificate: " + why, 0);
        return 1;
    }
    if (!settings.tls) API_TRACE(1, "TLS is off: plain HTTP on %s", settings.listen.c_str());
    ApiStore store;
    if (!open_store(store)) return 1;
    Api api(store, "", HUB_PORT);
    if (!api.ready(why)) {
        report_startup_failure("apigate", why, errno);
        return 1;
    }
    AdminStore admins;
    if (!admins.open(API_STORE_DB)) {
        (void)std::fprintf(stderr, "apigate: cannot open %s: %s\n", API_STORE_DB, admins.why().c_str());
        return 1;
    }
    GuiAuth gui(admins, [] { return std::time(nullptr); });
    Gatekeeper gate(
        store, gui, [&api](const HttpRequest& r, const Principal& who) { return api.route(r, who); },
        [&api] { return api.health(); }, [] { return std::time(nullptr); });

    if (!install_signal(SIGTERM, on_stop) || !install_signal(SIGINT, on_stop)) {
        report_startup_failure("apigate", "install the signal handlers", errno);
        return 1;
    }
    (void)std::signal(SIGPIPE, SIG_IGN);

    HttpServer server;
    if (!server.start(settings, COMBINED_PEM, gate, why)) {
        report_startup_failure("apigate", "listen on " + settings.listen + " port " + std::to_string(settings.port) +
                                              ": " + why, 0);
        return 1;
    }
    API_TRACE(1, "Listening on %s port %d (%s)", settings.listen.c_str(), settings.port, settings.tls ? "HTTPS" : "HTTP");
    (void)std::fprintf(stderr, "apigate: listening on %s port %d (%s)\n", settings.listen.c_str(), settings.port,
                 settings.tls ? "HTTPS" : "HTTP");
    while (!stop_requested) {
        api.housekeeping(std::time(nullptr));
        for (int i = 0; i < 600 && !stop_requested; ++i) (void)::poll(nullptr, 0, 100);
    }
    server.stop();
    API_TRACE(1, "Stopped");
    return 0;
}

}  // namespace gw::apigate
