// Console unlock: two access codes, the busy-text watch, the closing bytes.
#pragma once

#include <array>

#include "gateway/error.h"
#include "link/link.h"
#include "util/result.h"

namespace kestro {

struct AccessCodes {
    std::array<char, 4> first;
    std::array<char, 4> second;
};

// After "initial communication broken, giving up.": GatewayError::console_busy
// when the console's busy text came, unlock_failed when a code could not be
// written or a read failed.
Result<void, GatewayError> console_unlock(Link& link, const AccessCodes& codes);

}  // namespace kestro
