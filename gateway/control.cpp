/*
 * Ends a run with the reset or the start boot command, each between fixed pauses on the link's
 * clock; a failed write is reported and returns false.
 */
#include "gateway/control.h"

#include "gateway/command.h"
#include "util/clock.h"

namespace kestro {

bool reset_controller(Link& link) {
    link.report().phase(event::Phase::Step::reset);
    link.report().info("--- Exit via reset\n");
    link.clock().sleep_ms(1200);
    bool ok = send_command(link, Command::reset).ok();
    // This pause runs even after a failed write, so a reset takes 1600 ms either way.
    link.clock().sleep_ms(400);
    if (!ok)
        link.report().error(ErrorKind::gateway, Cause::link_lost,
                            "reset failed, ctrl still active!\n");
    return ok;
}

bool start_firmware(Link& link) {
    link.report().phase(event::Phase::Step::start);
    link.report().info("--- Start firmware\n");
    link.clock().sleep_ms(600);
    bool ok = send_command(link, Command::start).ok();
    link.clock().sleep_ms(400);
    if (ok) return true;
    link.report().error(ErrorKind::gateway, Cause::link_lost, "start failed, ctrl still active!\n");
    link.report().warn(ErrorKind::gateway, Cause::link_lost,
                       "errors encountered while updating!\n");
    return false;
}

}  // namespace kestro
