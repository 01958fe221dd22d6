// Argon2id at a cost the tests can afford: enough for the logic. The real
// cost is checked once, where the stored hash is.
#pragma once

#include "admin_auth.h"

namespace gw::apigate {
inline constexpr HashCost CHEAP{1, 8, 1};
}  // namespace gw::apigate
