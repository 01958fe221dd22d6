#include "main_client.h"

#include "logging.h"

namespace gw::postrelay {

int postrelay_main(int, char**) {
    reset_log_state();
    log_init(Program::postrelay);
    TRACE(1, "delivery client starting");
    return 0;
}

}  // namespace gw::postrelay
