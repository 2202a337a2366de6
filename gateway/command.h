// Boot command frames: "BOOT_GW_COMMAND:" + one letter + optional payload.
#pragma once

#include <cstdint>
#include <span>

#include "gateway/error.h"
#include "link/link.h"
#include "util/result.h"

namespace kestro {

inline constexpr int command_frame_max = 64;
inline constexpr int command_prefix_len = 16;

// Command letters understood by the controller's boot loader and firmware.
enum class Command : char {
    reset = 'r',
    version_poll = 'v',
    flash = 'F',
    upload = 'u',
    protocol = 'P',
    inventory = 'A',
    node_update = 'Y',
    node_version = 'V',
    start = 's',
};

// GatewayError::command_write after "write cmd '%c' %i / %i" when the whole
// frame did not go out.
Result<void, GatewayError> send_command(Link& link, Command letter,
                                        std::span<const uint8_t> payload = {});

// Discards input until the link is quiet for one read time-out; false after
// "flush %i" when a read failed.
bool drain_input(Link& link);

}  // namespace kestro
