// The commands that end a run: reset the controller, or start its firmware.
#pragma once

#include "link/link.h"

namespace kestro {

// "--- Exit via reset": 1200 ms, boot command 'r', 400 ms. False after
// "reset failed, ctrl still active!".
bool reset_controller(Link& link);

// "--- Start firmware": 600 ms, boot command 's', 400 ms. False after
// "start failed, ctrl still active!" and "errors encountered while updating!".
bool start_firmware(Link& link);

}  // namespace kestro
