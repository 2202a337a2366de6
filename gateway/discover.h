// Controller boot and discovery.
#pragma once

#include "gateway/error.h"
#include "link/link.h"
#include "package/package.h"
#include "util/result.h"

namespace kestro {

// Tries the package's controller images in order until the boot loader
// accepts one ("found ctrl %s (%s)"); GatewayError::no_controller after
// "no ctrl found! Try updating boot first."
Result<const Controller*, GatewayError> discover_controller(Link& link, const Package& pkg);

}  // namespace kestro
