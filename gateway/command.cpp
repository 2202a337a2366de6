/*
 * Builds each boot command frame (prefix, letter, optional payload) in a 64-byte stack buffer and
 * writes it in one call; drain_input discards input until the link is quiet. Failures are reported
 * with the link-lost cause.
 */
#include "gateway/command.h"

#include <cstring>

#include "link/quiet_wait.h"

namespace kestro {

namespace {

constexpr char prefix[] = "BOOT_GW_COMMAND:";
static_assert(sizeof prefix - 1 == command_prefix_len);

}  // namespace

Result<void, GatewayError> send_command(Link& link, Command letter,
                                        std::span<const uint8_t> payload) {
    const char c = static_cast<char>(letter);
    const int len = command_prefix_len + 1 + static_cast<int>(payload.size());
    // Refused before the buffer is filled, so the copy below never overruns it; the report shows
    // -1 as the bytes written.
    if (len > command_frame_max) {
        // The frame holds at most 47 payload bytes; no command sends more than 8.
        link.report().error(ErrorKind::gateway, Cause::link_lost, "write cmd '%c' %i / %i\n", c, -1,
                            len);
        return fail(GatewayError::command_write);
    }
    uint8_t frame[command_frame_max];
    memcpy(frame, prefix, command_prefix_len);
    frame[command_prefix_len] = static_cast<uint8_t>(c);
    if (!payload.empty()) memcpy(frame + command_prefix_len + 1, payload.data(), payload.size());
    IoResult written = link.write(std::span<const uint8_t>(frame, static_cast<size_t>(len)));
    // A short write fails too: 'v' alone has len 17, so a write that takes 16 bytes is an error.
    if (!written || *written < static_cast<size_t>(len)) {
        link.report().error(ErrorKind::gateway, Cause::link_lost, "write cmd '%c' %i / %i\n", c,
                            io_code(written), len);
        return fail(GatewayError::command_write);
    }
    return {};
}

bool drain_input(Link& link) {
    // Pending console or boot loader output: discarded.
    QuietWait wait(link, "input drain");
    // The predicate never matches, so the wait ends only when the link is quiet or a read fails.
    if (wait.until([](uint8_t) { return false; }) == QuietWait::End::quiet) return true;
    link.report().error(ErrorKind::gateway, Cause::link_lost, "flush %i\n", -1);
    return false;
}

}  // namespace kestro
