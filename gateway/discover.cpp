// Controller boot and discovery: stop the controller, reset it into its boot
// loader, poll the boot loader until it identifies itself, and load a
// controller image into it by XMODEM. The package's controller images are
// tried in order; the first one the boot loader accepts is the controller.
#include "gateway/discover.h"

#include <string_view>

#include "gateway/command.h"
#include "link/quiet_wait.h"
#include "util/clock.h"
#include "util/msg.h"
#include "util/text_match.h"
#include "xmodem/xmodem.h"

namespace kestro {

namespace {

constexpr uint8_t stop_bytes[3] = {0x01, 0x01, 0x01};
constexpr std::string_view reset_text = "resetall 5 wait reset\r";
constexpr std::string_view boot_text = "ZEB boot";
constexpr int boot_poll_limit = 499;

enum class PollAnswer { boot_text, quiet, read_error };

// One poll's answer: reads until the boot text has been seen, the link is
// quiet for a read time-out, or a read fails (reported).
PollAnswer read_boot_text(Link& link) {
    TextMatch match{boot_text};  // starts afresh with every poll
    QuietWait wait(link, "boot poll");
    switch (wait.until([&](uint8_t c) { return match.feed(c); })) {
        case QuietWait::End::found:
            return PollAnswer::boot_text;
        case QuietWait::End::quiet:
            return PollAnswer::quiet;
        case QuietWait::End::read_error:
            break;
    }
    msg_error("read v %i\n", -1);
    return PollAnswer::read_error;
}

// Polls with 'v' until the boot loader names itself: true when it did.
bool poll_boot_loader(Link& link) {
    msg_info("poll boot ver\n");
    for (int poll = 1;; poll++) {
        sleep_ms(200);
        if (!send_command(link, Command::version_poll)) return false;
        PollAnswer answer = read_boot_text(link);
        if (answer == PollAnswer::read_error) return false;
        if (answer == PollAnswer::boot_text) return true;
        if (poll == boot_poll_limit) {
            msg_error("boot ver timeout\n");
            return false;
        }
    }
}

// After 'u' the boot loader may send a NAK at once, before the XMODEM sender
// listens. Everything up to that NAK (the rest of the boot text line
// included) is discarded; a quiet link ends the wait as well.
bool wait_early_nak(Link& link) {
    QuietWait wait(link, "wait for the early NAK");
    switch (wait.until([](uint8_t c) { return c == xm::NAK; })) {
        case QuietWait::End::found:
            msg_info("got early nak\n");
            return true;
        case QuietWait::End::quiet:
            return true;
        case QuietWait::End::read_error:
            break;
    }
    msg_error("read early nak %i\n", -1);
    return false;
}

bool write_checked(Link& link, std::span<const uint8_t> bytes, const char* what) {
    IoResult r = link.write(bytes);
    if (r && *r >= bytes.size()) return true;
    msg_error("write %s %i / %i\n", what, io_code(r), static_cast<int>(bytes.size()));
    return false;
}

// One try with one controller record; true when its image was accepted.
bool try_ctrl(Link& link, const Controller& ctrl, const std::function<void()>& on_reset) {
    msg_info("--- Try ctrl %.*s\n", static_cast<int>(ctrl.name.size()), ctrl.name.data());
    if (!drain_input(link)) return false;

    sleep_ms(1100);
    if (!write_checked(link, stop_bytes, "stop")) return false;
    sleep_ms(1000);
    if (!write_checked(
            link, std::span(reinterpret_cast<const uint8_t*>(reset_text.data()), reset_text.size()),
            "reset"))
        return false;
    sleep_ms(200);
    if (!send_command(link, Command::reset)) return false;
    if (on_reset) on_reset();

    if (!poll_boot_loader(link)) return false;
    msg_info("got boot ver\n");

    sleep_ms(200);
    if (!send_command(link, Command::flash)) return false;
    if (!send_command(link, Command::upload)) return false;
    if (!wait_early_nak(link)) return false;

    Result<void, xm::Error> sent = xm::send(link, ctrl.image);
    if (!sent) {
        msg_error("send failed: %i\n", xm::code(sent.error()));
        Result<void, xm::Error> c = xm::cancel(link);
        if (!c) msg_error("cancel failed: %i\n", xm::code(c.error()));
        sleep_ms(1200);
    } else {
        sleep_ms(400);
    }
    // Whatever the boot loader or the starting controller says is discarded.
    if (!drain_input(link)) return false;
    return sent.ok();
}

}  // namespace

Result<const Controller*, GatewayError> discover_controller(Link& link, const Package& pkg,
                                                            const std::function<void()>& on_reset) {
    for (const Controller& ctrl : pkg.controllers) {
        if (try_ctrl(link, ctrl, on_reset)) {
            msg_info("found ctrl %.*s (%s)\n", static_cast<int>(ctrl.name.size()), ctrl.name.data(),
                     pkg.node_of(ctrl).c_name());
            return &ctrl;
        }
    }
    msg_error("no ctrl found! Try updating boot first.\n");
    return fail(GatewayError::no_controller);
}

}  // namespace kestro
