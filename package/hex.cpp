#include "package/hex.h"
// PLACEHOLDER: replaced by the real implementation.

int hex_read_nibble(const char**, uint8_t*) { return -1; }
int hex_read_u8(const char**, uint8_t*) { return -1; }
int hex_read_u16(const char**, uint16_t*) { return -1; }
int hex_read_u32(const char**, uint32_t*) { return -1; }
int hex_read_var(const char**, uint32_t*) { return -1; }
int util_unescape(const char*, uint8_t**) { return -1; }
