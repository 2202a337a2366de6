#include "trust/toml_text.h"

namespace kestro {

std::optional<size_t> line_of_non_ascii(std::string_view text) {
    size_t line = 1;
    bool comment = false;  // this line is a comment line
    bool start = true;     // only blanks so far on this line
    for (char c : text) {
        if (c == '\n') {
            line++;
            comment = false;
            start = true;
            continue;
        }
        if (start && c != ' ' && c != '\t') {
            start = false;
            comment = c == '#';
        }
        if (static_cast<unsigned char>(c) > 0x7F && !comment) return line;
    }
    return std::nullopt;
}

}  // namespace kestro
