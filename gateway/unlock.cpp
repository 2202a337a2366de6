// Console unlock: the gateway's console wants two access codes before it
// lets the boot protocol through. While another user interface holds the
// device, the console says "device is in use" somewhere in its output; the
// unlock watches for that text and gives up when it sees it.
#include "gateway/unlock.h"

#include <string_view>

#include "gateway/command.h"
#include "link/quiet_wait.h"
#include "util/clock.h"
#include "util/text_match.h"

namespace kestro {

namespace {

constexpr std::string_view busy_text = "device is in use";
// What closes the console once the codes are through.
constexpr uint8_t console_end[2] = {0x01, 0x03};

enum class ScanEnd { quiet, read_error, busy };

// Reads one byte at a time until a read brings nothing (time-out) or fails,
// or the busy text has been seen.
ScanEnd scan_console(Link& link, TextMatch& matcher, bool echo) {
    QuietWait wait(link, "console unlock");
    auto end = wait.until([&](uint8_t c) {
        if (echo) link.report().echo(c);
        return matcher.feed(c);
    });
    switch (end) {
        case QuietWait::End::found:
            return ScanEnd::busy;
        case QuietWait::End::quiet:
            return ScanEnd::quiet;
        case QuietWait::End::read_error:
            break;
    }
    return ScanEnd::read_error;
}

// Writes a code and its carriage return as one 5-byte write.
bool send_code(Link& link, const std::array<char, 4>& code) {
    uint8_t line[5] = {static_cast<uint8_t>(code[0]), static_cast<uint8_t>(code[1]),
                       static_cast<uint8_t>(code[2]), static_cast<uint8_t>(code[3]), '\r'};
    IoResult r = link.write(line);
    return r && *r >= sizeof line;
}

// The give-up of the unlock: a busy console, or a dialogue that broke.
Failure<GatewayError> unlock_failed(Link& link, GatewayError why = GatewayError::unlock_failed) {
    link.report().error(ErrorKind::gateway, cause_of(why),
                        "initial communication broken, giving up.\n");
    return fail(why);
}

}  // namespace

Result<void, GatewayError> console_unlock(Link& link, const AccessCodes& codes) {
    // The match position carries over from one scan to the next.
    TextMatch matcher{busy_text};
    link.report().phase(event::Phase::Step::unlock);

    if (!send_code(link, codes.first)) return unlock_failed(link);
    if (scan_console(link, matcher, false) == ScanEnd::busy) {
        link.report().info("Device is in use. Please close active UI and wait a minute.!!!\n");
        return unlock_failed(link, GatewayError::console_busy);
    }
    link.clock().sleep_ms(100);

    if (!send_code(link, codes.second)) return unlock_failed(link);
    if (scan_console(link, matcher, false) == ScanEnd::busy) {
        link.report().info("Device is in use. Please close active UI and wait a minute.\n");
        return unlock_failed(link, GatewayError::console_busy);
    }
    // What the console says after the second code is shown to the operator.
    ScanEnd third = scan_console(link, matcher, true);
    if (third == ScanEnd::busy) {
        link.report().info("Device is in use\n");
        return unlock_failed(link, GatewayError::console_busy);
    }
    link.clock().sleep_ms(100);

    IoResult r = link.write(console_end);
    if (!r || *r < sizeof console_end) return unlock_failed(link);
    if (!drain_input(link)) return unlock_failed(link);
    // A read error that ended the third scan fails the unlock, but only after
    // the console has been closed and drained.
    if (third == ScanEnd::read_error) return unlock_failed(link);
    return {};
}

}  // namespace kestro
