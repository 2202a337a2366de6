/*
 * Checks serial settings given as text. A baud string must be plain decimal digits equal to one of
 * the rates listed here, and flow control must be one of two words; flow_name gives the word back.
 */
#include "util/serial_line.h"

namespace kestro {

namespace {

// The rates termios names, from 1200 baud up.
constexpr uint32_t standard_rates[] = {
    1200,   1800,   2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,
    500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

}  // namespace

std::optional<uint32_t> standard_baud(int64_t value) {
    for (uint32_t rate : standard_rates)
        if (rate == value) return rate;
    return std::nullopt;
}

std::optional<uint32_t> parse_baud(std::string_view text) {
    // The highest listed rate has seven digits, and the limit keeps value * 10 within uint32_t (at
    // most 9999999). Leading zeros pass: "09600" reads as 9600.
    if (text.empty() || text.size() > 7) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return standard_baud(value);
}

std::optional<FlowControl> parse_flow(std::string_view text) {
    if (text == "rtscts") return FlowControl::rtscts;
    if (text == "none") return FlowControl::none;
    return std::nullopt;
}

std::string_view flow_name(FlowControl flow) {
    // Any value other than none reads as "rtscts".
    return flow == FlowControl::none ? "none" : "rtscts";
}

}  // namespace kestro
