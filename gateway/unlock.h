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

// GatewayError::unlock_failed after "initial communication broken, giving up."
Result<void, GatewayError> console_unlock(Link& link, const AccessCodes& codes);

}  // namespace kestro
