// Controller boot and discovery.
#pragma once

#include <functional>

#include "gateway/error.h"
#include "link/link.h"
#include "package/package.h"
#include "util/result.h"

namespace kestro {

// Tries the package's controller images in order until the boot loader
// accepts one ("found ctrl %s (%s)"). After "no ctrl found! Try updating
// boot first.": GatewayError::no_controller when a boot loader answered and
// took none of the images, boot_loader_silent when none answered a poll,
// controller_unreached when every try failed on the line. `on_reset` is called each time
// boot command 'r' has gone out: from then on the controller is in its boot
// loader (or on its way there).
Result<const Controller*, GatewayError> discover_controller(
    Link& link, const Package& pkg, const std::function<void()>& on_reset = {});

}  // namespace kestro
