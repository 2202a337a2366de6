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

const char* toml_type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a floating-point number";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            return "a date or time";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

}  // namespace kestro
