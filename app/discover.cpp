// Controller boot and discovery: stop the controller, reset it into its boot
// loader, poll the boot loader until it identifies itself, and load a
// controller image into it by XMODEM. The package's controller images are
// tried in order; the first one the boot loader accepts is the controller.
#include <string_view>

#include "app/session.h"
#include "gateway/command.h"
#include "phys/phys.h"
#include "util/msg.h"
#include "util/text_match.h"
#include "util/util.h"
#include "xmodem/xmodem.h"

namespace {

constexpr uint8_t stop_bytes[3] = {0x01, 0x01, 0x01};
constexpr std::string_view reset_text = "resetall 5 wait reset\r";
constexpr std::string_view boot_text = "ZEB boot";
constexpr int boot_poll_limit = 499;

// One poll's answer: reads until the boot text has been seen (1), the link is
// quiet for a read time-out (0) or a read fails (negative, reported).
int read_boot_text(int handle) {
    text_match match{boot_text};  // starts afresh with every poll
    for (;;) {
        uint8_t c;
        int r = phys_read(handle, &c, 1);
        if (r < 0) {
            msg_error("read v %i\n", r);
            return r;
        }
        if (r == 0) return 0;
        if (match.feed(c)) return 1;
    }
}

// Polls with 'v' until the boot loader names itself: true when it did.
bool poll_boot_loader(int handle) {
    msg_info("poll boot ver\n");
    for (int poll = 1;; poll++) {
        util_sleep_ms(200);
        if (gw_send_command(handle, GW_CMD_VERSION_POLL, nullptr, 0) < 0) return false;
        int r = read_boot_text(handle);
        if (r < 0) return false;
        if (r > 0) return true;
        if (poll == boot_poll_limit) {
            msg_error("boot ver timeout\n");
            return false;
        }
    }
}

// After 'u' the boot loader may send a NAK at once, before the XMODEM sender
// listens. Everything up to that NAK (the rest of the boot text line
// included) is discarded; a quiet link ends the wait as well.
bool wait_early_nak(int handle) {
    for (;;) {
        uint8_t c;
        int r = phys_read(handle, &c, 1);
        if (r < 0) {
            msg_error("read early nak %i\n", r);
            return false;
        }
        if (r == 0) return true;
        if (c == XM_NAK) {
            msg_info("got early nak\n");
            return true;
        }
    }
}

// One try with one controller record; true when its image was accepted.
bool try_ctrl(int handle, const ctrl_entry* ctrl) {
    msg_info("--- Try ctrl %s\n", ctrl->name);
    if (gw_drain_input(handle) < 0) return false;

    util_sleep_ms(1100);
    int r = phys_write(handle, stop_bytes, sizeof stop_bytes);
    if (r < static_cast<int>(sizeof stop_bytes)) {
        msg_error("write stop %i / %i\n", r, static_cast<int>(sizeof stop_bytes));
        return false;
    }
    util_sleep_ms(1000);
    r = phys_write(handle, reinterpret_cast<const uint8_t*>(reset_text.data()),
                   static_cast<int>(reset_text.size()));
    if (r < static_cast<int>(reset_text.size())) {
        msg_error("write reset %i / %i\n", r, static_cast<int>(reset_text.size()));
        return false;
    }
    util_sleep_ms(200);
    if (gw_send_command(handle, GW_CMD_RESET, nullptr, 0) < 0) return false;

    if (!poll_boot_loader(handle)) return false;
    msg_info("got boot ver\n");

    util_sleep_ms(200);
    if (gw_send_command(handle, GW_CMD_FLASH, nullptr, 0) < 0) return false;
    if (gw_send_command(handle, GW_CMD_UPLOAD, nullptr, 0) < 0) return false;
    if (!wait_early_nak(handle)) return false;

    int sent = xm_send(ctrl->image, ctrl->image_len);
    if (sent < 0) {
        msg_error("send failed: %i\n", sent);
        int c = xm_cancel();
        if (c < 0) msg_error("cancel failed: %i\n", c);
        util_sleep_ms(1200);
    } else {
        util_sleep_ms(400);
    }
    // Whatever the boot loader or the starting controller says is discarded.
    if (gw_drain_input(handle) < 0) return false;
    return sent == 0;
}

}  // namespace

int ctrl_discover(int handle, update_package* pkg) {
    for (const list_cell* cell = pkg->ctrls ? pkg->ctrls->next : nullptr; cell; cell = cell->next) {
        const auto* ctrl = static_cast<const ctrl_entry*>(cell->item);
        if (try_ctrl(handle, ctrl)) {
            msg_info("found ctrl %s (%s)\n", ctrl->name, ctrl->node->name);
            return 0;
        }
    }
    msg_error("no ctrl found! Try updating boot first.\n");
    return -2;
}
