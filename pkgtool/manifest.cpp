/*
 * Turns a TOML build manifest into Manifest records and back again. read_manifest checks the
 * nesting, lets toml++ parse, reads format and comment, hands each [[node]], [[controller]] and
 * [[configuration]] table to Reader helpers, then cross-checks names with check_references. Every
 * problem is appended to the caller's vector as "path:line" plus a reason, and the Manifest is
 * returned even when problems were found, so callers must look at the vector. manifest_text writes
 * records in the key layout read_manifest expects, quoting each text with toml_string, which needs
 * valid UTF-8 as is_utf8 tests it.
 */
#include "pkgtool/manifest.h"

#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>

#include "package/parser.h"
#include "trust/toml_text.h"

namespace kestro::pkgtool {

namespace {

// The longest version text a node record can hold, in bytes; the message in read_nodes states the
// same 64.
constexpr size_t version_text_max = 64;

// The line where toml++ says the node begins, used to place every problem about it.
size_t line_of(const toml::node& n) {
    return n.source().begin.line;
}

// node_name_len must cover the whole string: a valid name followed by anything else is refused.
bool is_node_name(std::string_view s) {
    int len = node_name_len(s);
    return len >= 0 && static_cast<size_t>(len) == s.size();
}

std::string in_quotes(std::string_view s) {
    return "'" + std::string(s) + "'";
}

// What a name or version text holds that a record cannot carry; empty when
// nothing. A ',' ends these texts in the record, a line feed ends the
// record. A NUL byte is carried (the updater reads the text up to it), so
// that a package extracted to a manifest builds back to the same bytes.
std::string text_fault(std::string_view s) {
    // A line feed is reported before a ',' when a text holds both.
    if (s.find('\n') != std::string_view::npos) return "holds a line feed";
    if (s.find(',') != std::string_view::npos) return "holds a ','";
    return {};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly `width` hex digits of either case: "1A" with width 2 gives 0x1A (26), while "1A" with
// width 8, or "1G", gives none. Eight digits fill at most 32 bits, so the value cannot overflow.
std::optional<uint32_t> hex_number(std::string_view s, size_t width) {
    if (s.size() != width) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

// Reads the values of the manifest's tables and collects the problems.
class Reader {
   public:
    // Keeps references to the path and the problem list: both must outlive the Reader, as they do
    // in read_manifest.
    Reader(const std::string& path, std::vector<ManifestProblem>& problems)
        : path_(path), problems_(problems) {}

    // The third field is false for every problem found here; run_build reads it to choose
    // exit_file.
    void problem(size_t line, std::string reason) {
        problems_.push_back({path_ + ":" + std::to_string(line), std::move(reason), false});
    }

    // Reports the keys of `t` that are not in `known`.
    void unknown_keys(const toml::table& t, std::initializer_list<std::string_view> known,
                      const std::string& what) {
        // Each unknown key gets its own problem at its own line with the full list of known keys,
        // e.g. "node 'GWCa': unknown key 'adress' (the keys are kind, name, ...)".
        for (auto&& [key, value] : t) {
            bool found = false;
            for (std::string_view k : known) found = found || key.str() == k;
            if (found) continue;
            std::string list;
            for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            problem(line_of(value),
                    what + "unknown key " + in_quotes(key.str()) + " (the keys are " + list + ")");
        }
    }

    // The string under `key`, or nullptr after a problem (a missing key is
    // one when `required`).
    const std::string* string_at(const toml::table& t, std::string_view key,
                                 const std::string& what, bool required = true) {
        // A missing key is placed at the table's line, a value of the wrong type at the value's
        // own line.
        const toml::node* n = t.get(key);
        if (!n) {
            if (required) problem(line_of(t), what + "no " + in_quotes(key));
            return nullptr;
        }
        if (const auto* s = n->as_string()) return &s->get();
        problem(line_of(*n),
                what + in_quotes(key) + " must be a string, not " + toml_type_name(*n));
        return nullptr;
    }

    // The tables of `[[key]]`, or none after a problem.
    std::vector<const toml::table*> tables_at(const toml::table& root, std::string_view key) {
        std::vector<const toml::table*> tables;
        const toml::node* n = root.get(key);
        // An absent array is not a problem here: a manifest may lack any of the three record kinds
        // as far as this reader is concerned.
        if (!n) return tables;
        const toml::array* a = n->as_array();
        // A plain [node] table or an array of other values is refused with a hint to write
        // [[node]].
        if (!a || !a->is_array_of_tables()) {
            problem(line_of(*n), in_quotes(key) +
                                     " must be an array of tables: write each record as [[" +
                                     std::string(key) + "]]");
            return tables;
        }
        // as_table does not come back null here: the array was checked to hold only tables.
        for (const toml::node& e : *a) tables.push_back(e.as_table());
        return tables;
    }

   private:
    const std::string& path_;
    std::vector<ManifestProblem>& problems_;
};

// The format decides the width of the hex addresses, which is why it is read before the nodes; an
// invalid format still lets each node be checked.
void read_nodes(Reader& r, const toml::table& root, std::optional<uint8_t> format, Manifest& m) {
    const std::vector<const toml::table*> tables = r.tables_at(root, "node");
    for (size_t i = 0; i < tables.size(); ++i) {
        const toml::table& t = *tables[i];
        ManifestNode node;
        node.line = line_of(t);
        // Problems name a node by its position until its name is known valid, then by name.
        std::string what = "node " + std::to_string(i + 1) + ": ";
        if (const std::string* name = r.string_at(t, "name", what)) {
            if (is_node_name(*name)) {
                node.name = *name;
                what = "node " + in_quotes(*name) + ": ";
            } else {
                r.problem(line_of(*t.get("name")),
                          what + "name " + in_quotes(*name) +
                              " is not a node name (three upper-case letters, then a lower-case "
                              "letter, or an upper-case letter or digit and a lower-case letter)");
            }
        }
        // Unknown keys are checked after the name so their messages can use it.
        r.unknown_keys(t, {"kind", "name", "address", "sub_address", "version", "image"}, what);
        if (const std::string* kind = r.string_at(t, "kind", what)) {
            // Only the three kinds are taken, stored as their one character; any other kind leaves
            // node.kind as ManifestNode sets it.
            if (*kind == "A" || *kind == "B" || *kind == "n")
                node.kind = kind->front();
            else
                r.problem(line_of(*t.get("kind")),
                          what + "kind " + in_quotes(*kind) + " is not \"A\", \"B\" or \"n\"");
        }
        // Address and sub-address are read the same way through pointers into node; the pointer
        // also picks "address" or "sub-address" for the message.
        struct Number {
            const char* key;
            uint32_t* value;
        } numbers[] = {{"address", &node.addr}, {"sub_address", &node.sub_addr}};
        for (const Number& num : numbers) {
            const std::string* text = r.string_at(t, num.key, what);
            if (!text) continue;
            // With no valid format either width is taken; the format is reported.
            std::optional<uint32_t> value =
                format ? hex_number(*text, *format == 1 ? 8 : 2)
                       : (text->size() == 8 ? hex_number(*text, 8) : hex_number(*text, 2));
            if (value) {
                *num.value = *value;
            } else {
                // With format 1, "01" is refused as not eight hex digits (format 1); with no valid
                // format, "0001" is not two or eight.
                const std::string digits =
                    !format ? "two or eight" : (*format == 1 ? "eight" : "two");
                const std::string field = num.value == &node.addr ? "address " : "sub-address ";
                r.problem(line_of(*t.get(num.key)),
                          what + field + in_quotes(*text) + " is not " + digits + " hex digits" +
                              (format ? " (format " + std::to_string(*format) + ")" : ""));
            }
        }
        // A version is kept only when it has no ',' or line feed and is at most 64 bytes;
        // otherwise the node's version stays empty and the problem is reported.
        if (const std::string* version = r.string_at(t, "version", what)) {
            std::string fault = text_fault(*version);
            if (!fault.empty())
                r.problem(line_of(*t.get("version")), what + "version text " + fault);
            else if (version->size() > version_text_max)
                r.problem(line_of(*t.get("version")), what + "version text is " +
                                                          std::to_string(version->size()) +
                                                          " bytes long; a record holds 64 at most");
            else
                node.version = *version;
        }
        if (const std::string* image = r.string_at(t, "image", what)) {
            // An empty image is reported but still stored, so the record keeps its place.
            if (image->empty()) r.problem(line_of(*t.get("image")), what + "image names no file");
            node.image = *image;
        }
        m.nodes.push_back(std::move(node));
    }
}

// A controller's name is kept only without ',' or line feed; its node is stored as written and
// checked later by check_references.
void read_controllers(Reader& r, const toml::table& root, Manifest& m) {
    const std::vector<const toml::table*> tables = r.tables_at(root, "controller");
    for (size_t i = 0; i < tables.size(); ++i) {
        const toml::table& t = *tables[i];
        ManifestController ctrl;
        ctrl.line = line_of(t);
        std::string what = "controller " + std::to_string(i + 1) + ": ";
        if (const std::string* name = r.string_at(t, "name", what)) {
            std::string fault = text_fault(*name);
            if (fault.empty()) {
                ctrl.name = *name;
                what = "controller " + in_quotes(*name) + ": ";
            } else {
                r.problem(line_of(*t.get("name")), what + "name " + fault);
            }
        }
        r.unknown_keys(t, {"name", "node", "image"}, what);
        if (const std::string* node = r.string_at(t, "node", what)) ctrl.node = *node;
        if (const std::string* image = r.string_at(t, "image", what)) {
            if (image->empty()) r.problem(line_of(*t.get("image")), what + "image names no file");
            ctrl.image = *image;
        }
        m.controllers.push_back(std::move(ctrl));
    }
}

// A configuration needs a non-empty 'nodes' array; each element that is not a string is its own
// problem, and the strings are kept.
void read_configurations(Reader& r, const toml::table& root, Manifest& m) {
    const std::vector<const toml::table*> tables = r.tables_at(root, "configuration");
    for (size_t i = 0; i < tables.size(); ++i) {
        const toml::table& t = *tables[i];
        ManifestConfiguration config;
        config.line = line_of(t);
        std::string what = "configuration " + std::to_string(i + 1) + ": ";
        if (const std::string* name = r.string_at(t, "name", what)) {
            std::string fault = text_fault(*name);
            if (fault.empty()) {
                config.name = *name;
                what = "configuration " + in_quotes(*name) + ": ";
            } else {
                r.problem(line_of(*t.get("name")), what + "name " + fault);
            }
        }
        r.unknown_keys(t, {"name", "nodes"}, what);
        const toml::node* nodes = t.get("nodes");
        if (!nodes) {
            r.problem(config.line, what + "no 'nodes'");
        } else if (const toml::array* a = nodes->as_array(); !a || a->empty()) {
            r.problem(line_of(*nodes), what + "'nodes' must be an array of one or more node names");
        } else {
            for (const toml::node& e : *a) {
                if (const auto* s = e.as_string())
                    config.nodes.push_back(s->get());
                else
                    r.problem(line_of(e), what + "'nodes' holds " + toml_type_name(e) +
                                              " where a node name belongs");
            }
        }
        m.configurations.push_back(std::move(config));
    }
}

// What the records say about each other: unique names, controllers of nodes
// of kind A, configurations of nodes the manifest has.
void check_references(Reader& r, const Manifest& m) {
    // Nodes whose name was refused have an empty name and are left out, so a bad name is not also
    // reported as a duplicate.
    std::map<std::string, const ManifestNode*> nodes;
    for (const ManifestNode& n : m.nodes) {
        if (n.name.empty()) continue;
        auto [it, added] = nodes.try_emplace(n.name, &n);
        if (!added)
            r.problem(n.line, "node " + in_quotes(n.name) +
                                  ": the name is taken by the node on line " +
                                  std::to_string(it->second->line));
    }
    std::map<std::string, size_t> names;
    for (const ManifestController& c : m.controllers) {
        const std::string what = "controller " + in_quotes(c.name) + ": ";
        // The first record keeps the name; each later one is reported with the line of the first.
        if (auto [it, added] = names.try_emplace(c.name, c.line); !added)
            r.problem(c.line, what + "the name is taken by the controller on line " +
                                  std::to_string(it->second));
        // A controller without a usable node string was already reported by string_at.
        if (c.node.empty()) continue;
        auto node = nodes.find(c.node);
        if (node == nodes.end())
            r.problem(c.line, what + "node " + in_quotes(c.node) + " is not in the manifest");
        else if (node->second->kind != 'A')
            r.problem(c.line, what + "node " + in_quotes(c.node) + " is of kind '" +
                                  node->second->kind +
                                  "'; a controller belongs to a node of kind 'A'");
    }
    names.clear();
    for (const ManifestConfiguration& c : m.configurations) {
        const std::string what = "configuration " + in_quotes(c.name) + ": ";
        if (auto [it, added] = names.try_emplace(c.name, c.line); !added)
            r.problem(c.line, what + "the name is taken by the configuration on line " +
                                  std::to_string(it->second));
        // seen only gets names that exist, so an unknown name listed twice is reported twice as
        // not in the manifest, never as named twice.
        std::set<std::string> seen;
        for (const std::string& n : c.nodes) {
            if (!nodes.count(n))
                r.problem(c.line, what + "node " + in_quotes(n) + " is not in the manifest");
            else if (!seen.insert(n).second)
                r.problem(c.line, what + "node " + in_quotes(n) + " is named twice");
        }
    }
}

// A TOML basic string holding exactly `s` (valid UTF-8).
std::string toml_string(std::string_view s) {
    // Quotes, backslashes and the control characters with short escapes get those escapes; bytes
    // from 0x80 up pass through unchanged, which is why the text must be valid UTF-8.
    std::string out = "\"";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char b[8];
                    snprintf(b, sizeof b, "\\u%04X", c);
                    out += b;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace

Manifest read_manifest(std::string_view text, const std::string& path,
                       std::vector<ManifestProblem>& problems) {
    Manifest m;
    // Only the nesting is looked at before toml++ reads the text: names and
    // versions may be UTF-8, and toml++ judges characters outside ASCII
    // elsewhere itself (see trust/toml_text.h).
    if (const auto too_deep = scan_toml_text(text).too_deep) {
        // The nesting check runs before toml++ parses; a manifest nested too deep gives one
        // problem and an empty Manifest.
        problems.push_back({path + ":" + std::to_string(*too_deep), toml_too_deep_reason(), false});
        return m;
    }
    toml::table root;
    try {
        // A syntax error stops everything with one problem at the line toml++ names; no record is
        // read.
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        problems.push_back({path + ":" + std::to_string(e.source().begin.line),
                            "not a TOML file: " + std::string(e.description()), false});
        return m;
    }
    Reader r(path, problems);
    // Top-level keys other than these five are reported, with no prefix.
    r.unknown_keys(root, {"format", "comment", "node", "controller", "configuration"}, "");

    std::optional<uint8_t> format;
    if (const toml::node* f = root.get("format"); !f) {
        r.problem(1, "no 'format' (0, 1 or 2)");
    } else if (const auto* i = f->as_integer(); !i || i->get() < 0 || i->get() > 2) {
        r.problem(line_of(*f), "'format' must be 0, 1 or 2");
    } else {
        format = static_cast<uint8_t>(i->get());
        m.format = *format;
    }

    if (const toml::node* c = root.get("comment")) {
        const toml::array* a = c->as_array();
        if (!a) {
            r.problem(line_of(*c), "'comment' must be an array of lines");
        } else {
            // Each line must be a string without a line feed; bad lines are reported one by one
            // and left out of m.comment.
            for (const toml::node& e : *a) {
                const auto* s = e.as_string();
                if (!s)
                    r.problem(line_of(e), "'comment' holds " + std::string(toml_type_name(e)) +
                                              " where a line belongs");
                else if (s->get().find('\n') != std::string::npos)
                    r.problem(line_of(e), "a 'comment' line holds a line feed");
                else
                    m.comment.push_back(s->get());
            }
        }
    }

    // All records are read before they are cross-checked, so a controller or configuration may
    // name a node written after it.
    read_nodes(r, root, format, m);
    read_controllers(r, root, m);
    read_configurations(r, root, m);
    check_references(r, m);
    return m;
}

// Eight upper-case hex digits for format 1, two for the others: 0x1A gives "0000001A" or "1A".
std::string address_text(uint32_t value, uint8_t format) {
    char b[16];
    snprintf(b, sizeof b, format == 1 ? "%08X" : "%02X", value);
    return b;
}

// Writes the keys read_manifest knows, in its layout, so reading the text back gives the same
// records; an empty title writes no heading line.
std::string manifest_text(const Manifest& m, std::string_view title) {
    std::string out;
    if (!title.empty()) out += "# " + std::string(title) + "\n";
    out += "format = " + std::to_string(m.format) + "\n";
    if (!m.comment.empty()) {
        out += "comment = [\n";
        // Each comment line goes on its own line with a trailing comma, which TOML allows in
        // arrays.
        for (const std::string& line : m.comment) out += "    " + toml_string(line) + ",\n";
        out += "]\n";
    }
    for (const ManifestNode& n : m.nodes) {
        out += "\n[[node]]\n";
        // The kind is written as a one-character string, as read_nodes expects.
        out += "kind = " + toml_string(std::string(1, n.kind)) + "\n";
        out += "name = " + toml_string(n.name) + "\n";
        out += "address = " + toml_string(address_text(n.addr, m.format)) + "\n";
        out += "sub_address = " + toml_string(address_text(n.sub_addr, m.format)) + "\n";
        out += "version = " + toml_string(n.version) + "\n";
        out += "image = " + toml_string(n.image) + "\n";
    }
    for (const ManifestController& c : m.controllers) {
        out += "\n[[controller]]\n";
        out += "name = " + toml_string(c.name) + "\n";
        out += "node = " + toml_string(c.node) + "\n";
        out += "image = " + toml_string(c.image) + "\n";
    }
    for (const ManifestConfiguration& c : m.configurations) {
        out += "\n[[configuration]]\n";
        out += "name = " + toml_string(c.name) + "\n";
        out += "nodes = [";
        for (size_t i = 0; i < c.nodes.size(); ++i)
            out += (i ? ", " : "") + toml_string(c.nodes[i]);
        out += "]\n";
    }
    return out;
}

// Accepts only well-formed UTF-8: lead bytes C2 to F4, the right number of continuation bytes, no
// overlong forms, surrogates or values past U+10FFFF. The empty string passes.
bool is_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t more;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte plus `more` continuation bytes must fit: with 2 bytes left and more = 2
        // the text ends too early.
        if (text.size() - i <= more) return false;
        for (size_t k = 1; k <= more; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // For C3 A9, cp starts at 0x03, then 0x03 << 6 | 0x29 = 0xE9, that is U+00E9.
            cp = cp << 6 | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

}  // namespace kestro::pkgtool
