#include <cstdio>
#include <string_view>

#include "apigate.h"
#include "program_args.h"

namespace {

constexpr const char* USAGE =
    "Usage: apigate                    run the HTTP API server\n"
    "       apigate key create NAME    make an API key (printed once; only its hash is kept)\n"
    "       apigate key list           list the keys: id, name, created, revoked\n"
    "       apigate key revoke ID      revoke a key at once\n"
    "       apigate admin-password [NAME]\n"
    "                                  set the web GUI password of NAME (default admin) from\n"
    "                                  the first line of stdin (asked twice on a terminal);\n"
    "                                  at least 8 characters; ends that admin's sessions\n"
    "       apigate --help | --version\n"
    "Settings: /var/config/api_server_conf (tls, listen, port, tls-cert-file, tls-key-file,\n"
    "max-connections, request-timeout). Keys and passwords: /var/config/apigate.db.\n";

}  // namespace

namespace gw::apigate {

int apigate_main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "key") return key_command(argc, argv);
    if (argc >= 2 && std::string_view(argv[1]) == "admin-password") return admin_password_command(argc, argv);
    if (const auto done = gw::standard_arguments(argc, argv, "apigate", USAGE)) return *done;
    return run_server();
}

}  // namespace gw::apigate
