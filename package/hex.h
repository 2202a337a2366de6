// Fixed-width hexadecimal readers (upper-case digits only) over a moving cursor,
// and the backslash escape decoder.
#pragma once

#include <cstdint>

int hex_read_nibble(const char** cur, uint8_t* out);
int hex_read_u8(const char** cur, uint8_t* out);
int hex_read_u16(const char** cur, uint16_t* out);
int hex_read_u32(const char** cur, uint32_t* out);
int hex_read_var(const char** cur, uint32_t* out);

// Decodes \t, \\ and \xHH. Returns the byte count (the buffer is NUL-terminated
// and owned by the caller, released with util_free), or -1..-3 after a message.
int util_unescape(const char* text, uint8_t** out);
