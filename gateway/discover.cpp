// Controller boot and discovery: stop the controller, reset it into its boot
// loader, poll the boot loader until it identifies itself, and load a
// controller image into it by XMODEM. The package's controller images are
// tried in order; the first one the boot loader accepts is the controller.
#include "gateway/discover.h"

#include <string_view>

#include "gateway/command.h"
#include "link/quiet_wait.h"
#include "util/clock.h"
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
    link.report().error(ErrorKind::gateway, Cause::link_lost, "read v %i\n", -1);
    return PollAnswer::read_error;
}

// The wait for the boot loader: once a second from the first second on, the
// time waited and how long the poll may still go on (a live line on a
// terminal). The polls left are counted at the pace of the polls so far (a
// pause and a quiet read time-out each, about 400 ms).
class PollWaitLine {
   public:
    explicit PollWaitLine(Link& link) : link_(link), start_ms_(link.clock().now_ms()) {}
    ~PollWaitLine() {
        if (shown_s_ > 0) link_.report().live_end();
    }
    PollWaitLine(const PollWaitLine&) = delete;
    PollWaitLine& operator=(const PollWaitLine&) = delete;

    void after_poll(int poll) {
        int32_t elapsed = link_.clock().elapsed_ms(start_ms_);
        int32_t waited_s = elapsed / 1000;
        if (waited_s <= shown_s_) return;
        shown_s_ = waited_s;
        int64_t left_ms = static_cast<int64_t>(elapsed) * (boot_poll_limit - poll) / poll;
        link_.report().report(
            event::BootWait{static_cast<int>(waited_s), static_cast<int>((left_ms + 999) / 1000)});
    }

   private:
    Link& link_;
    int32_t start_ms_;
    int32_t shown_s_ = 0;
};

enum class PollEnd { boot_text, timed_out, failed };

// Polls with 'v' until the boot loader names itself.
PollEnd poll_boot_loader(Link& link) {
    link.report().info("poll boot ver\n");
    PollWaitLine wait_line(link);
    for (int poll = 1;; poll++) {
        link.clock().sleep_ms(200);
        if (!send_command(link, Command::version_poll)) return PollEnd::failed;
        PollAnswer answer = read_boot_text(link);
        if (answer == PollAnswer::read_error) return PollEnd::failed;
        if (answer == PollAnswer::boot_text) return PollEnd::boot_text;
        if (poll == boot_poll_limit) {
            link.report().error(ErrorKind::gateway, Cause::boot_loader_silent,
                                "boot ver timeout\n");
            return PollEnd::timed_out;
        }
        wait_line.after_poll(poll);
    }
}

// After 'u' the boot loader may send a NAK at once, before the XMODEM sender
// listens. Everything up to that NAK (the rest of the boot text line
// included) is discarded; a quiet link ends the wait as well.
bool wait_early_nak(Link& link) {
    QuietWait wait(link, "wait for the early NAK");
    switch (wait.until([](uint8_t c) { return c == xm::NAK; })) {
        case QuietWait::End::found:
            link.report().info("got early nak\n");
            return true;
        case QuietWait::End::quiet:
            return true;
        case QuietWait::End::read_error:
            break;
    }
    link.report().error(ErrorKind::gateway, Cause::link_lost, "read early nak %i\n", -1);
    return false;
}

bool write_checked(Link& link, std::span<const uint8_t> bytes, const char* what) {
    IoResult r = link.write(bytes);
    if (r && *r >= bytes.size()) return true;
    link.report().error(ErrorKind::gateway, Cause::link_lost, "write %s %i / %i\n", what,
                        io_code(r), static_cast<int>(bytes.size()));
    return false;
}

// How a try with one controller record ended.
enum class TryEnd {
    accepted,
    boot_silent,  // the boot loader answered none of the polls
    failed,       // before the boot poll, or at the poll's link
    boot_failed,  // the boot loader answered; a later step or the image failed
};

// One try with one controller record.
TryEnd try_ctrl(Link& link, const Controller& ctrl, const std::function<void()>& on_reset) {
    link.report().phase(event::Phase::Step::controller, ctrl.name);
    link.report().info("--- Try ctrl %.*s\n", static_cast<int>(ctrl.name.size()), ctrl.name.data());
    if (!drain_input(link)) return TryEnd::failed;

    link.clock().sleep_ms(1100);
    if (!write_checked(link, stop_bytes, "stop")) return TryEnd::failed;
    link.clock().sleep_ms(1000);
    if (!write_checked(
            link, std::span(reinterpret_cast<const uint8_t*>(reset_text.data()), reset_text.size()),
            "reset"))
        return TryEnd::failed;
    link.clock().sleep_ms(200);
    if (!send_command(link, Command::reset)) return TryEnd::failed;
    if (on_reset) on_reset();

    switch (poll_boot_loader(link)) {
        case PollEnd::boot_text:
            break;
        case PollEnd::timed_out:
            return TryEnd::boot_silent;
        case PollEnd::failed:
            return TryEnd::failed;
    }
    link.report().info("got boot ver\n");

    link.clock().sleep_ms(200);
    link.before_transfer();  // flash and upload start the boot loader's XMODEM receiver
    if (!send_command(link, Command::flash)) return TryEnd::boot_failed;
    if (!send_command(link, Command::upload)) return TryEnd::boot_failed;
    if (!wait_early_nak(link)) return TryEnd::boot_failed;

    Result<void, xm::Error> sent = xm::send(link, ctrl.image, ctrl.name);
    if (!sent) {
        // The boot loader is cancelled already (xm::send does that on failure).
        link.report().error(ErrorKind::gateway, Cause::controller_images_refused,
                            "send failed: %i\n", xm::code(sent.error()));
        link.clock().sleep_ms(1200);
    } else {
        link.clock().sleep_ms(400);
    }
    // Whatever the boot loader or the starting controller says is discarded.
    if (!drain_input(link)) return TryEnd::boot_failed;
    return sent ? TryEnd::accepted : TryEnd::boot_failed;
}

// What keeps a gateway's boot loader silent. The console takes wrong access
// codes without a word and then ignores everything, the boot commands
// included, so the polls run out just as on a dead line.
constexpr std::string_view silent_boot_causes =
    "  - wrong access codes: the console stays silent after a wrong code"
    " (KESTRO_ACCESS_CODE_1, KESTRO_ACCESS_CODE_2)\n"
    "  - the cable, the port or the baud rate (115200 baud, 8N1, RTS/CTS)\n"
    "  - the gateway's power (switched off, or still starting up)\n"
    "  - another session holding the console (a terminal program, a device server"
    " client, another kestro_up)\n";

// While the next controller image is tried after the first silent try: the
// likely causes at once, not only at the give-up minutes later.
void hint_silent_boot_loader(Reporter& report) {
    MessageText text = format_message(
        "The boot loader did not answer the poll; trying the next controller image."
        " Likely causes:\n%.*s",
        static_cast<int>(silent_boot_causes.size()), silent_boot_causes.data());
    report.message(Level::info, ErrorKind::none, text.view());
}

// After "no ctrl found!" when no boot loader ever answered.
void explain_silent_boot_loader(Reporter& report) {
    MessageText text =
        format_message("The boot loader never answered the poll. Likely causes:\n%.*s",
                       static_cast<int>(silent_boot_causes.size()), silent_boot_causes.data());
    report.message(Level::notice, ErrorKind::gateway, text.view());
}

}  // namespace

Result<const Controller*, GatewayError> discover_controller(Link& link, const Package& pkg,
                                                            const std::function<void()>& on_reset) {
    bool boot_answered = false;
    bool boot_silent = false;
    bool line_failed = false;
    for (size_t i = 0; i < pkg.controllers.size(); i++) {
        const Controller& ctrl = pkg.controllers[i];
        switch (try_ctrl(link, ctrl, on_reset)) {
            case TryEnd::accepted:
                link.report().phase(event::Phase::Step::controller_found, ctrl.name);
                link.report().info("found ctrl %.*s (%s)\n", static_cast<int>(ctrl.name.size()),
                                   ctrl.name.data(), pkg.node_of(ctrl).c_name());
                return &ctrl;
            case TryEnd::boot_silent:
                // The first silent try names the likely causes while the
                // next images are tried; a boot loader that answered
                // before rules them out.
                if (!boot_silent && !boot_answered && i + 1 < pkg.controllers.size())
                    hint_silent_boot_loader(link.report());
                boot_silent = true;
                break;
            case TryEnd::boot_failed:
                boot_answered = true;
                break;
            case TryEnd::failed:
                line_failed = true;
                break;
        }
    }
    // Why none was found: a boot loader that answered once rules the
    // silent-line causes out.
    GatewayError why = GatewayError::no_controller;
    if (!boot_answered && boot_silent)
        why = GatewayError::boot_loader_silent;
    else if (!boot_answered && line_failed)
        why = GatewayError::controller_unreached;
    link.report().error(ErrorKind::gateway, cause_of(why),
                        "no ctrl found! Try updating boot first.\n");
    if (why == GatewayError::boot_loader_silent) explain_silent_boot_loader(link.report());
    return fail(why);
}

}  // namespace kestro
