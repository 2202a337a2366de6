#include "gateway/control.h"

#include "gateway/command.h"
#include "util/clock.h"
#include "util/msg.h"

namespace kestro {

bool reset_controller(Link& link) {
    msg_info("--- Exit via reset\n");
    sleep_ms(1200);
    bool ok = send_command(link, Command::reset).ok();
    sleep_ms(400);
    if (!ok) msg_error("reset failed, ctrl still active!\n");
    return ok;
}

bool start_firmware(Link& link) {
    msg_info("--- Start firmware\n");
    sleep_ms(600);
    bool ok = send_command(link, Command::start).ok();
    sleep_ms(400);
    if (ok) return true;
    msg_error("start failed, ctrl still active!\n");
    msg_warn("errors encountered while updating!\n");
    return false;
}

}  // namespace kestro
