// Fixed-width hexadecimal readers (upper-case digits only) that consume
// their digits from the front of a text, and the backslash escape decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestro {

// Each reader takes exactly its digits from the front of `cur` and returns
// true; on a missing or invalid digit it returns false (cur may have moved).
bool hex_read_nibble(std::string_view& cur, uint8_t& out);
bool hex_read_u8(std::string_view& cur, uint8_t& out);
bool hex_read_u16(std::string_view& cur, uint16_t& out);
bool hex_read_u32(std::string_view& cur, uint32_t& out);
// Up to 8 digits, ending at the end of the text, a NUL, '\r' or '\n'.
bool hex_read_var(std::string_view& cur, uint32_t& out);

enum class EscapeError {
    unknown_escape,  // a backslash before anything but t, \ or x
    bad_hex,         // \x without two upper-case hex digits after it
};

// Why a text could not be decoded.
struct EscapeFailure {
    EscapeError kind = EscapeError::unknown_escape;
    // unknown_escape: the character after the backslash; '\0' also when the
    // backslash ends the text.
    char escape = '\0';

    // The message, without a prefix: "unhandled escape n!" or "parsing hex".
    // An escape that is no printable ASCII is shown as \xNN.
    std::string message() const;
};

// Decodes \t, \\ and \xHH.
Result<std::vector<uint8_t>, EscapeFailure> unescape(std::string_view text);

}  // namespace kestro
