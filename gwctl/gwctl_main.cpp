#include <cstdio>
#include <string>
#include <string_view>

#include "program_args.h"
#include "status.h"

namespace {

constexpr const char* USAGE =
    "Usage: gwctl status [--json] [--log FILE]\n"
    "       gwctl --help | --version\n"
    "Shows the gateway's state: msghub and the modem driver, the modem (SIM, signal),\n"
    "messages sent and received, jobs waiting, the inbox, delivery and the last errors\n"
    "in the system log. Nothing is changed; the driver is asked (SIGUSR1) to rewrite\n"
    "its statistics file. \"unknown\" (JSON: null) is what the gateway does not keep.\n"
    "\n"
    "  --json      the same as one JSON object\n"
    "  --log FILE  read the log from FILE: syslog text, or JSON lines with \"ident\" and\n"
    "              \"text\"; without it /var/log/syslog, then journalctl\n"
    "\n"
    "Exit status: 0 healthy; 1 msghub not running; 2 wrong arguments; 3 the driver\n"
    "not running (or stopped for dial-out); 4 the modem not ready; 5 the SIM not\n"
    "ready. With several problems the first in this order decides.\n"
    "\n"
    "JSON keys (stable):\n"
    "  healthy, exit_code, problems[]\n"
    "  msghub: running, pid\n"
    "  driver: running, pid, device, dialout, modem_ready\n"
    "  modem: sim, sim_ready, signal_rssi (0-31, 99 unknown), registration (null:\n"
    "         not kept), statistics_fresh\n"
    "  messages: sent_total, failed_since_start, received_since_start (event-log\n"
    "            entries since the driver's last start; null when the log read\n"
    "            does not reach back to it),\n"
    "            sent_per_minute, failed_per_minute (null), received_per_minute,\n"
    "            jobs_to_driver, jobs_to_lb\n"
    "  jobs_waiting: total, priority_1, priority_2, priority_3\n"
    "  inbox: running, stored, unread\n"
    "  delivery: enabled, setting, client_running, undelivered, last_success,\n"
    "            last_failure\n"
    "  log: source (null: no log), last_errors[]\n";

int refuse(const char* what, const char* arg) {
    (void)std::fprintf(stderr, "gwctl: %s '%s' (see 'gwctl --help')\n", what, arg);
    return gw::gwctl::EXIT_USAGE;
}

}  // namespace

namespace gw::gwctl {

int gwctl_main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "--version"))
        return *gw::standard_arguments(argc, argv, "gwctl", USAGE);
    if (argc < 2) {
        (void)std::fprintf(stderr, "gwctl: missing command (see 'gwctl --help')\n");
        return gw::gwctl::EXIT_USAGE;
    }
    if (argv[1][0] == '-') return refuse("unknown option", argv[1]);
    if (std::string_view(argv[1]) != "status") return refuse("unknown command", argv[1]);
    gw::gwctl::Options options;
    bool json = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--json") {
            json = true;
        } else if (arg == "--log") {
            if (i + 1 >= argc) {
                (void)std::fprintf(stderr, "gwctl: --log needs a file (see 'gwctl --help')\n");
                return gw::gwctl::EXIT_USAGE;
            }
            options.log_file = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return refuse("unknown option", argv[i]);
        } else {
            return refuse("unexpected argument", argv[i]);
        }
    }
    const gw::gwctl::Status status = gw::gwctl::gather_status(options, gw::gwctl::system_probe());
    const std::string out = json ? gw::gwctl::format_json(status) : gw::gwctl::format_text(status);
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    return status.exit_code;
}

}  // namespace gw::gwctl
