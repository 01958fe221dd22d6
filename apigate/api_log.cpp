/*
 * Holds the one mutex that serialises trace lines, built on first use.
 */
#include "api_log.h"

namespace gw::apigate {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace gw::apigate
