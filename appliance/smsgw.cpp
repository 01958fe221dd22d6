// The appliance's programs in one binary: it runs as the program named by
// the last part of the path it is started under (a link per program), so
// the programs keep their paths, process names and command lines.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "apigate.h"
#include "inboxkeeper.h"
#include "main_client.h"
#include "mdmlink.h"
#include "msghub.h"
#include "program_args.h"
#include "status.h"

namespace {

struct Program {
    std::string_view name;
    int (*run)(int argc, char** argv);
};

constexpr Program PROGRAMS[] = {
    {"mdmlink", gw::mdmlink::mdmlink_main},         {"msghub", gw::msghub::msghub_main},
    {"inboxkeeper", gw::inboxkeeper::inboxkeeper_main}, {"postrelay", gw::postrelay::postrelay_main},
    {"apigate", gw::apigate::apigate_main},         {"gwctl", gw::gwctl::gwctl_main},
};

constexpr const char* USAGE =
    "Usage: a link to smsgw named after the program to run, with that program's arguments;\n"
    "the programs: mdmlink msghub inboxkeeper postrelay apigate gwctl\n";

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const char* slash = std::strrchr(path, '/');
    const std::string_view name = slash != nullptr ? slash + 1 : path;
    for (const Program& program : PROGRAMS)
        if (program.name == name) return program.run(argc, argv);
    std::fprintf(stderr, "smsgw: '%s' is not one of its programs\n", path);
    std::fputs(USAGE, stderr);
    return gw::USAGE_ERROR_STATUS;
}
