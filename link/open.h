// Choosing and opening the link of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "link/link.h"
#include "util/serial_line.h"

namespace kestro {

enum class LinkKind {
    serial = 1,
    telnet = 2,
    rfc2217 = 3,  // telnet with the Com Port Control option: the server's serial side is set
};

// The serial line's settings: 8 data bits, no parity and one stop bit always.
struct LineSettings {
    uint32_t baud = 115200;
    FlowControl flow = FlowControl::rtscts;
};

struct LinkSettings {
    LinkKind kind = LinkKind::serial;
    // The device path or the telnet address (link/address.h); none keeps the serial link's
    // built-in "/dev/ttyUSB0" (the telnet link has no default address).
    std::optional<std::string_view> name;
    // The telnet link's read time-out until the first transfer (-1: 200 ms);
    // the serial link starts at 200 ms whatever is given.
    int read_timeout_ms = -1;
    // How long and how much a wait for a quiet line may take.
    WaitLimits wait_limits;
    // The serial link's, or the device server's serial side for RFC 2217;
    // a plain telnet link has none to set.
    LineSettings line;
};

// Opens the link; LinkError::open after the link's own messages.
Result<std::unique_ptr<Link>, LinkError> open_link(const LinkSettings& settings, Reporter& report,
                                                   Clock& clock);

}  // namespace kestro
