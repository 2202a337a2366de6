// Fixed-width hexadecimal readers (upper-case digits only) that consume
// their digits from the front of a text, and the backslash escape decoder.
#pragma once

#include <cstdint>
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
    unknown_escape,  // "unhandled escape %c!"
    bad_hex,         // "parsing hex"
};

// Decodes \t, \\ and \xHH (reported on failure).
Result<std::vector<uint8_t>, EscapeError> unescape(std::string_view text);

}  // namespace kestro
