// Fixed-width hexadecimal readers and the backslash escape decoder.
#include "package/hex.h"

#include <cstdlib>
#include <cstring>

#include "util/msg.h"
#include "util/util.h"

namespace {

// Upper-case digits only: a lower-case letter is not a digit here.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int hex_read_nibble(const char** cur, uint8_t* out) {
    int v = hex_digit_value(**cur);
    if (v < 0) return -1;
    ++*cur;
    *out = static_cast<uint8_t>(v);
    return 0;
}

int hex_read_u8(const char** cur, uint8_t* out) {
    uint8_t hi, lo;
    if (hex_read_nibble(cur, &hi) < 0 || hex_read_nibble(cur, &lo) < 0) return -1;
    *out = static_cast<uint8_t>(hi << 4 | lo);
    return 0;
}

int hex_read_u16(const char** cur, uint16_t* out) {
    uint8_t hi, lo;
    if (hex_read_u8(cur, &hi) < 0 || hex_read_u8(cur, &lo) < 0) return -1;
    *out = static_cast<uint16_t>(hi << 8 | lo);
    return 0;
}

int hex_read_u32(const char** cur, uint32_t* out) {
    uint16_t hi, lo;
    if (hex_read_u16(cur, &hi) < 0 || hex_read_u16(cur, &lo) < 0) return -1;
    *out = static_cast<uint32_t>(hi) << 16 | lo;
    return 0;
}

int hex_read_var(const char** cur, uint32_t* out) {
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        char c = **cur;
        if (c == '\0' || c == '\r' || c == '\n') break;
        int v = hex_digit_value(c);
        if (v < 0) return -1;
        value = value << 4 | static_cast<uint32_t>(v);
        ++*cur;
    }
    *out = value;
    return 0;
}

int util_unescape(const char* text, uint8_t** out) {
    size_t size = strlen(text) + 1;
    auto* buf = static_cast<uint8_t*>(malloc(size));
    if (!buf) {
        msg_error("malloc %i for '%s'!\n", static_cast<int>(size), text);
        return -1;
    }
    int n = 0;
    for (const char* p = text; *p;) {
        if (*p != '\\') {
            buf[n++] = static_cast<uint8_t>(*p++);
            continue;
        }
        char esc = p[1];
        if (esc == 't') {
            buf[n++] = '\t';
            p += 2;
        } else if (esc == '\\') {
            buf[n++] = '\\';
            p += 2;
        } else if (esc == 'x') {
            p += 2;
            if (hex_read_u8(&p, &buf[n]) < 0) {
                msg_error("parsing hex\n");
                util_free(buf);
                return -3;
            }
            ++n;
        } else {
            msg_error("unhandled escape %c!\n", esc);
            util_free(buf);
            return -2;
        }
    }
    buf[n] = 0;
    *out = buf;
    return n;
}
