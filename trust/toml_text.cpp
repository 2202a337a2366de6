#include "trust/toml_text.h"

#include <algorithm>
#include <vector>

namespace kestro {

namespace {

enum class Mode { outside, comment, basic, literal, multi_basic, multi_literal };

// How many times `c` stands in a row from text[i] on, counted up to 6: no
// run of quotes means more than that.
size_t run_of(std::string_view text, size_t i, char c) {
    size_t n = 0;
    while (n < 6 && i + n < text.size() && text[i + n] == c) ++n;
    return n;
}

}  // namespace

// Strings end as toml++ ends them. A line feed ends a comment, and a
// one-line string where toml++ stops with an error. The depth counted is
// that of the text as written: a table header sets the depth of the table
// its keys stand in; a key's dotted parts, an array and an inline table add
// to it. After the first fault that toml++ finds in a text, the count may
// be off, but toml++ reads no further.
TomlTextScan scan_toml_text(std::string_view text) {
    TomlTextScan scan;
    size_t line = 1;
    Mode mode = Mode::outside;
    bool escaped = false;  // in a basic string, after a backslash
    // An open array or inline table: its depth, and that of the table or
    // array it stands in.
    struct Open {
        bool inline_table;
        int depth;
        int outer;
    };
    std::vector<Open> open;  // the innermost last; toml_nesting_limit at most
    int table_depth = 0;     // of the last [table] header
    bool header = false;     // within the brackets of a [table] header
    bool line_start = true;  // outside every bracket, only blanks so far on the line
    bool key = true;         // a key is read (else a value)
    int parts = 1;           // of the key or the header so far
    int depth = 0;           // of the table or array a value stands in
    // Opens an array or inline table; false when it is one level too deep.
    const auto open_one = [&](bool inline_table) {
        if (depth + 1 > toml_nesting_limit) return false;
        open.push_back({inline_table, depth + 1, depth});
        depth++;
        return true;
    };
    // The string's quote at text[i]: a one-line string ends; a multi-line
    // one at three quotes or more, of which up to two more are its text.
    const auto end_quotes = [&](size_t& i) {
        if (mode == Mode::basic || mode == Mode::literal) {
            mode = Mode::outside;
            return;
        }
        const size_t n = run_of(text, i, text[i]);
        if (n >= 3) mode = Mode::outside;
        i += std::min<size_t>(n, 5) - 1;
    };
    // The depth of the table that the key being read stands in.
    const auto key_table = [&] { return open.empty() ? table_depth : open.back().depth; };
    const auto close_one = [&] {
        depth = open.back().outer;
        open.pop_back();
        key = false;
    };

    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) > 0x7F && mode != Mode::comment && !scan.non_ascii)
            scan.non_ascii = line;
        if (c == '\n') ++line;
        switch (mode) {
            case Mode::outside:
                break;
            case Mode::comment:
                if (c != '\n') continue;
                mode = Mode::outside;
                break;
            case Mode::basic:
            case Mode::multi_basic:
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    end_quotes(i);
                } else if (c == '\n' && mode == Mode::basic) {
                    mode = Mode::outside;
                    break;
                }
                continue;
            case Mode::literal:
            case Mode::multi_literal:
                if (c == '\'') {
                    end_quotes(i);
                } else if (c == '\n' && mode == Mode::literal) {
                    mode = Mode::outside;
                    break;
                }
                continue;
        }
        // Outside strings and comments, or the line feed that ended one.
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
                continue;
            case '\n':
                if (open.empty()) {
                    key = true;
                    parts = 1;
                    header = false;
                    line_start = true;
                }
                continue;
            case '#':
                mode = Mode::comment;
                break;
            case '"':
            case '\'': {
                const bool multi = run_of(text, i, c) >= 3;
                if (c == '"')
                    mode = multi ? Mode::multi_basic : Mode::basic;
                else
                    mode = multi ? Mode::multi_literal : Mode::literal;
                escaped = false;
                if (multi) i += 2;
                break;
            }
            case '[':
                if (line_start) {  // [table] or [[array of tables]]
                    header = true;
                    parts = 1;
                    if (i + 1 < text.size() && text[i + 1] == '[') ++i;
                } else if (!key && !open_one(false)) {
                    scan.too_deep = line;
                    return scan;
                }
                break;
            case ']':
                if (header) {
                    header = false;
                    table_depth = parts;
                    if (i + 1 < text.size() && text[i + 1] == ']') ++i;
                } else if (!open.empty() && !open.back().inline_table) {
                    close_one();
                }
                break;
            case '{':
                if (!key) {
                    if (!open_one(true)) {
                        scan.too_deep = line;
                        return scan;
                    }
                    key = true;
                    parts = 1;
                }
                break;
            case '}':
                if (!open.empty() && open.back().inline_table) close_one();
                break;
            case ',':
                if (!open.empty() && open.back().inline_table) {
                    key = true;
                    parts = 1;
                }
                break;
            case '=':
                if (key && !header) {
                    key = false;
                    depth = key_table() + parts - 1;
                }
                break;
            case '.':
                // A dot in a value belongs to a number or a time.
                if (header || key) {
                    ++parts;
                    if ((header ? parts : key_table() + parts - 1) > toml_nesting_limit) {
                        scan.too_deep = line;
                        return scan;
                    }
                }
                break;
            default:
                break;
        }
        line_start = false;
    }
    return scan;
}

std::string toml_too_deep_reason() {
    return "more than " + std::to_string(toml_nesting_limit) +
           " levels of tables and arrays nested in each other";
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
