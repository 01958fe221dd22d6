#include "inboxkeeper.h"

#include "logging.h"

namespace gw::inboxkeeper {

int inboxkeeper_main(int, char**) {
    reset_log_state();
    log_init(Program::inboxkeeper);
    TRACE(1, "inbox store starting");
    return 0;
}

}  // namespace gw::inboxkeeper
