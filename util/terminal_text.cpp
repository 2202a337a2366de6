#include "util/terminal_text.h"

#include "util/hex_digits.h"

namespace kestro {

namespace {

bool printable_ascii(uint8_t c) {
    return c >= 0x20 && c < 0x7F;
}

void append_escape(std::string& out, uint8_t c) {
    const char e[4] = {'\\', 'x', upper_hex_digits[c >> 4], upper_hex_digits[c & 15]};
    out.append(e, sizeof e);
}

// The bytes of the UTF-8 character that `lead` begins; 0 for a byte that
// begins none (a continuation byte, C0 and C1 of overlong forms, F5 and up).
uint8_t utf8_length(uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `c` may stand at position `pos` (from 1) of the character that
// `lead` begins. The second byte's range leaves out overlong forms (E0, F0),
// surrogates (ED) and code points past U+10FFFF (F4).
bool continues(uint8_t lead, size_t pos, uint8_t c) {
    uint8_t low = 0x80, high = 0xBF;
    if (pos == 1) {
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    return c >= low && c <= high;
}

}  // namespace

void TerminalText::add(uint8_t c, std::string& out) {
    if (held_len_ > 0) {
        if (continues(held_[0], held_len_, c)) {
            held_[held_len_++] = c;
            if (held_len_ < length_) return;
            held_len_ = 0;
            // U+0080 to U+009F: the C1 controls in their UTF-8 form.
            if (held_[0] == 0xC2 && held_[1] <= 0x9F) {
                append_escape(out, held_[0]);
                append_escape(out, held_[1]);
            } else {
                out.append(reinterpret_cast<const char*>(held_), length_);
            }
            return;
        }
        finish(out);  // `c` begins something new
    }
    add_alone(c, out);
}

void TerminalText::add_alone(uint8_t c, std::string& out) {
    if (printable_ascii(c) || c == '\t' || (c == '\n' && ends_ != LineEnds::escaped) ||
        (c == '\r' && ends_ == LineEnds::cr_lf)) {
        out += static_cast<char>(c);
        return;
    }
    if (const uint8_t length = utf8_length(c); length > 0) {
        held_[0] = c;
        held_len_ = 1;
        length_ = length;
        return;
    }
    append_escape(out, c);
}

void TerminalText::add(std::string_view bytes, std::string& out) {
    size_t i = 0;
    while (i < bytes.size()) {
        if (held_len_ == 0) {
            // Printable ASCII, most of any text, in one append.
            size_t end = i;
            while (end < bytes.size() && printable_ascii(static_cast<uint8_t>(bytes[end]))) end++;
            out.append(bytes.data() + i, end - i);
            i = end;
            if (i == bytes.size()) break;
        }
        add(static_cast<uint8_t>(bytes[i++]), out);
    }
}

void TerminalText::finish(std::string& out) {
    for (uint8_t k = 0; k < held_len_; k++) append_escape(out, held_[k]);
    held_len_ = 0;
}

void append_for_terminal(std::string& out, std::string_view text, LineEnds ends) {
    TerminalText t(ends);
    t.add(text, out);
    t.finish(out);
}

std::string for_terminal(std::string_view text, LineEnds ends) {
    std::string out;
    append_for_terminal(out, text, ends);
    return out;
}

}  // namespace kestro
