// Fixed-width hexadecimal readers and the backslash escape decoder.
#include "package/hex.h"

namespace kestro {

namespace {

// Upper-case digits only: a lower-case letter is not a digit here.
int hex_digit_value(char c) {
    // Only '0' to '9' and 'A' to 'F' count; any other character gives -1, which every reader below
    // takes as failure.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// On empty text or a non-digit, cur and out are left as they were; only a valid digit is consumed.
bool hex_read_nibble(std::string_view& cur, uint8_t& out) {
    if (cur.empty()) return false;
    int v = hex_digit_value(cur.front());
    if (v < 0) return false;
    cur.remove_prefix(1);
    out = static_cast<uint8_t>(v);
    return true;
}

bool hex_read_u8(std::string_view& cur, uint8_t& out) {
    uint8_t hi, lo;
    // When the high digit reads and the low one does not, cur has already moved: from "A" the
    // digit is consumed and false returned.
    if (!hex_read_nibble(cur, hi) || !hex_read_nibble(cur, lo)) return false;
    // For "3F": hi 3, lo 15, giving 0x3F.
    out = static_cast<uint8_t>(hi << 4 | lo);
    return true;
}

bool hex_read_u16(std::string_view& cur, uint16_t& out) {
    uint8_t hi, lo;
    if (!hex_read_u8(cur, hi) || !hex_read_u8(cur, lo)) return false;
    out = static_cast<uint16_t>(hi << 8 | lo);
    return true;
}

bool hex_read_u32(std::string_view& cur, uint32_t& out) {
    uint16_t hi, lo;
    if (!hex_read_u16(cur, hi) || !hex_read_u16(cur, lo)) return false;
    // The high half is widened before the shift so it lands in bits 16 to 31: "1234ABCD" gives
    // 0x1234ABCD.
    out = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
}

bool hex_read_var(std::string_view& cur, uint32_t& out) {
    uint32_t value = 0;
    // A ninth digit stays in cur; an empty text or a leading terminator yields 0 and true. From
    // "1F\n", out is 0x1F and cur is left at the newline.
    for (int i = 0; i < 8 && !cur.empty(); ++i) {
        char c = cur.front();
        if (c == '\0' || c == '\r' || c == '\n') break;
        int v = hex_digit_value(c);
        if (v < 0) return false;
        value = value << 4 | static_cast<uint32_t>(v);
        cur.remove_prefix(1);
    }
    out = value;
    return true;
}

std::string EscapeFailure::message() const {
    if (kind == EscapeError::bad_hex) return "parsing hex";
    constexpr std::string_view digits = "0123456789ABCDEF";
    // Unsigned, so a byte above 0x7F indexes digits correctly: a tab (0x09) shows as \x09.
    const auto c = static_cast<unsigned char>(escape);
    std::string text = "unhandled escape ";
    if (c >= 0x20 && c < 0x7F) {
        text += escape;
    } else {
        text += "\\x";
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text + "!";
}

Result<std::vector<uint8_t>, EscapeFailure> unescape(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (text.front() != '\\') {
            out.push_back(static_cast<uint8_t>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        // A backslash that ends the text gives '\0', which falls to the unknown-escape branch.
        char esc = text.size() > 1 ? text[1] : '\0';
        if (esc == 't') {
            out.push_back('\t');
            text.remove_prefix(2);
        } else if (esc == '\\') {
            out.push_back('\\');
            text.remove_prefix(2);
        } else if (esc == 'x') {
            text.remove_prefix(2);
            uint8_t b;
            if (!hex_read_u8(text, b)) return fail(EscapeFailure{EscapeError::bad_hex});
            out.push_back(b);
        } else {
            return fail(EscapeFailure{EscapeError::unknown_escape, esc});
        }
    }
    return out;
}

}  // namespace kestro
