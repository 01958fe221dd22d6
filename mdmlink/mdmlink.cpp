#include "mdmlink.h"

#include <cstdio>

#include "logging.h"

namespace gw::mdmlink {

int mdmlink_main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <serial device>\n", argc > 0 ? argv[0] : "mdmlink");
        return 1;
    }
    reset_log_state();
    log_init(Program::mdmlink, argv[1]);
    TRACE(1, "modem driver starting");
    return 0;
}

}  // namespace gw::mdmlink
