#include "gateway/command.h"

#include <cstring>

#include "link/quiet_wait.h"
#include "util/msg.h"

namespace kestro {

Result<void, GatewayError> send_command(Link& link, Command letter,
                                        std::span<const uint8_t> payload) {
    static constexpr char prefix[] = "BOOT_GW_COMMAND:";
    static_assert(sizeof prefix - 1 == command_prefix_len);
    const char c = static_cast<char>(letter);
    const int len = command_prefix_len + 1 + static_cast<int>(payload.size());
    if (len > command_frame_max) {
        // The frame holds at most 47 payload bytes; no command sends more than 8.
        msg_error("write cmd '%c' %i / %i\n", c, -1, len);
        return fail(GatewayError::command_write);
    }
    uint8_t frame[command_frame_max];
    memcpy(frame, prefix, command_prefix_len);
    frame[command_prefix_len] = static_cast<uint8_t>(c);
    if (!payload.empty()) memcpy(frame + command_prefix_len + 1, payload.data(), payload.size());
    IoResult written = link.write(std::span<const uint8_t>(frame, static_cast<size_t>(len)));
    if (!written || *written < static_cast<size_t>(len)) {
        msg_error("write cmd '%c' %i / %i\n", c, io_code(written), len);
        return fail(GatewayError::command_write);
    }
    return {};
}

bool drain_input(Link& link) {
    QuietWait wait(link, "input drain");
    for (;;) {
        uint8_t c;
        IoResult r = wait.read_byte(c);
        if (!r) {
            msg_error("flush %i\n", -1);
            return false;
        }
        if (*r == 0) return true;
        // Pending console or boot loader output: discarded.
    }
}

}  // namespace kestro
