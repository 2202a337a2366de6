// The serial line's settings as the command line, the policy file and the
// fleet's inventory name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro {

// Hardware flow control on the serial side. XON/XOFF is never offered: the
// XMODEM blocks are binary and hold those bytes.
enum class FlowControl { rtscts, none };

// A standard serial speed in baud (1200 up to the highest the kernel names), or none.
std::optional<uint32_t> parse_baud(std::string_view text);
std::optional<uint32_t> standard_baud(int64_t value);
// "rtscts" or "none".
std::optional<FlowControl> parse_flow(std::string_view text);
std::string_view flow_name(FlowControl flow);

}  // namespace kestro
