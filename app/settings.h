// Settings from the environment.
#pragma once

#include <optional>

#include "gateway/unlock.h"
#include "util/report.h"

namespace kestro {

// The console access codes: KESTRO_ACCESS_CODE_1 and KESTRO_ACCESS_CODE_2,
// with the gateway's factory codes when a variable is unset. None after
// "access code %s must be four decimal digits" (the value is never shown).
std::optional<AccessCodes> access_codes_from_env(Reporter& report);

}  // namespace kestro
