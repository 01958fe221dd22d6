#include "msghub.h"

#include "logging.h"

namespace gw::msghub {

int msghub_main(int, char**) {
    reset_log_state();
    log_init(Program::msghub);
    TRACE(1, "server starting");
    return 0;
}

}  // namespace gw::msghub
