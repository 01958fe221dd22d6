#include "program_args.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#ifndef GW_VERSION
#error "the build defines GW_VERSION"
#endif

namespace gw {

const char* program_version() { return GW_VERSION; }

std::optional<int> standard_arguments(int argc, char** argv, const char* name, const char* usage, int operands) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        (void)std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s %s\n", name, program_version());
        return 0;
    }
    int plain = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.size() > 1 && arg[0] == '-') {
            (void)std::fprintf(stderr, "%s: unknown option '%s' (see '%s --help')\n", name, argv[i], name);
            return USAGE_ERROR_STATUS;
        }
        if (++plain > operands) {
            (void)std::fprintf(stderr, "%s: unexpected argument '%s' (see '%s --help')\n", name, argv[i], name);
            return USAGE_ERROR_STATUS;
        }
    }
    return std::nullopt;
}

void report_startup_failure(const char* name, const std::string& what, int err) {
    const bool root_would_help = (err == EACCES || err == EPERM) && ::geteuid() != 0;
    if (err == 0)
        (void)std::fprintf(stderr, "%s: cannot %s\n", name, what.c_str());
    else
        (void)std::fprintf(stderr, "%s: %scannot %s: %s\n", name, root_would_help ? "needs root: " : "", what.c_str(),
                     std::strerror(err));
    (void)std::fflush(stderr);
}

}  // namespace gw
