// The update package parser.
//
// The whole file sits in one buffer. The parser walks it once and lets the
// records point into it; images stay where they are. Images are binary: a
// line may hold any byte but the line feed, NUL bytes included, so
// everything inside a line is bounded by the line end found with memchr.
// Texts that the gateway and the console treat as C strings (names, version
// texts) end at a NUL byte, should one stand in them.
//
// A bad line yields a Fault: a static text naming the field at fault. The
// reason text and the line number are made from it only when a problem is
// reported, so a good package costs nothing for them.
#include "package/parser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "package/hex.h"
#include "util/hex_digits.h"

namespace kestro {

namespace {

constexpr size_t header_size = 9;
constexpr size_t header_text_size = 8;  // "[dax_vN]"
constexpr size_t version_text_max = 64;
constexpr size_t shown_field_max = 40;  // bytes of a field shown in a reason

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_blank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A text up to its first NUL byte, if it holds one.
std::string_view up_to_nul(std::string_view s) {
    const void* nul = memchr(s.data(), '\0', s.size());
    return nul ? s.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - s.data())) : s;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Takes `c` from the front of cur.
bool take(std::string_view& cur, char c) {
    if (cur.empty() || cur.front() != c) return false;
    cur.remove_prefix(1);
    return true;
}

// The field at the front of cur: up to its ',' or the end of the line.
std::string_view field_of(std::string_view cur) {
    return cur.substr(0, cur.find(','));
}

bool is_node_name(std::string_view s) {
    int len = node_name_len(s);
    return len >= 0 && static_cast<size_t>(len) == s.size();
}

// What a fault says beyond its text.
enum class Hint : uint8_t {
    none,
    missing_node,  // `field` names a node that is not above the line
    taken,         // `field` is the name of the record at `other`
    after_image,   // the line follows the image record at `other`
};

// Why a line is invalid: `what` holds at most one "{}", which stands for
// `field` as the file has it.
struct Fault {
    const char* what = nullptr;  // nullptr: the line is good
    std::string_view field;
    Hint hint = Hint::none;
    size_t other = 0;  // offset of the record the hint refers to

    explicit operator bool() const { return what != nullptr; }
};

Fault fault(const char* what, std::string_view field = {}) {
    return {what, field, Hint::none, 0};
}

// Offsets of the records in the buffer, from the views into it.
size_t offset_in(const Package& pkg, const void* p) {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) - pkg.bytes.data());
}

size_t number_width(const Package& pkg) {
    return pkg.format_version == 1 ? 8 : 2;
}

size_t node_begin(const Package& pkg, const Node& n) {
    // "A:" name ',' address ',' sub-address ',' come before the version text.
    return offset_in(pkg, n.target_version.data()) - (2 + n.name_len + 1) -
           2 * (number_width(pkg) + 1);
}

size_t node_end(const Package& pkg, const Node& n) {
    return offset_in(pkg, n.image.data()) + n.image.size();
}

// Takes a node name and its ',' from the front of cur.
Fault take_name(std::string_view& cur, std::string_view& name, const char* ends_after,
                const char* not_a_name) {
    int len = node_name_len(cur);
    if (len >= 0 && static_cast<size_t>(len) < cur.size() && cur[static_cast<size_t>(len)] == ',') {
        name = cur.substr(0, static_cast<size_t>(len));
        cur.remove_prefix(static_cast<size_t>(len) + 1);
        return {};
    }
    std::string_view f = field_of(cur);
    if (is_node_name(f)) return fault(ends_after);  // a good name with no ',' after it
    return fault(not_a_name, f);
}

// Takes a number of two hex digits (eight when `wide`) and its ',' from the
// front of cur.
Fault take_number(std::string_view& cur, bool wide, uint32_t& out, const char* ends_after,
                  const char* not_hex) {
    const std::string_view start = cur;
    bool digits;
    if (wide) {
        digits = hex_read_u32(cur, out);
    } else {
        uint8_t v = 0;
        digits = hex_read_u8(cur, v);
        out = v;
    }
    if (digits && take(cur, ',')) return {};
    std::string_view f = field_of(start);
    if (digits && f.size() == (wide ? 8u : 2u)) return fault(ends_after);
    return fault(not_hex, f);
}

// 'A', 'B', 'n': name, address, sub-address, version text, image.
Fault parse_node(std::string_view line, Package& pkg) {
    if (line.size() < 2 || line[1] != ':') return fault("node record: no ':' after the letter");
    std::string_view cur = line.substr(2);
    std::string_view name;
    if (Fault f = take_name(cur, name, "node record: the line ends after the name",
                            "node record: name '{}' is not a node name (like ABCd or ABC1d)"))
        return f;
    Node node;
    node.kind = line[0];
    node.set_name(name);

    const bool wide = pkg.format_version == 1;
    if (Fault f = take_number(cur, wide, node.addr, "node record: the line ends after the address",
                              wide ? "node record: address '{}' is not eight upper-case hex digits"
                                   : "node record: address '{}' is not two upper-case hex digits"))
        return f;
    if (Fault f = take_number(
            cur, wide, node.sub_addr, "node record: the line ends after the sub-address",
            wide ? "node record: sub-address '{}' is not eight upper-case hex digits"
                 : "node record: sub-address '{}' is not two upper-case hex digits"))
        return f;

    // The version text holds at most 64 characters before its ','.
    size_t comma = cur.substr(0, version_text_max + 1).find(',');
    if (comma == std::string_view::npos) {
        if (cur.find(',') != std::string_view::npos)
            return fault("node record: version text '{}' is longer than 64 characters",
                         field_of(cur));
        return fault("node record: no ',' after the version text '{}' (the image follows it)", cur);
    }
    node.target_version = up_to_nul(cur.substr(0, comma));
    node.image = bytes_of(cur.substr(comma + 1));
    if (!pkg.add_node(node)) {
        const Node* first = pkg.find_node(name);
        return {"node record: name '{}' is taken by the node", name, Hint::taken,
                node_begin(pkg, *first)};
    }
    return {};
}

// 'Q': controller name, the node of kind 'A' it belongs to, image.
Fault parse_ctrl(std::string_view line, Package& pkg) {
    if (line.size() < 2 || line[1] != ':')
        return fault("controller record: no ':' after the letter");
    std::string_view rest = line.substr(2);
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos)
        return fault(
            "controller record: no ',' after the controller name '{}' (its node follows it)", rest);
    Controller ctrl;
    ctrl.name = up_to_nul(rest.substr(0, comma));

    std::string_view cur = rest.substr(comma + 1);
    std::string_view node_name;
    if (Fault f =
            take_name(cur, node_name,
                      "controller record: the line ends after the node name (its image follows it)",
                      "controller record: node name '{}' is not a node name (like ABCd or ABC1d)"))
        return f;
    int32_t node = pkg.node_index(node_name);
    if (node < 0)
        return {"controller record: no node '{}' above this line", node_name, Hint::missing_node,
                0};
    switch (pkg.nodes[static_cast<size_t>(node)].kind) {
        case 'A':
            break;
        case 'B':
            return fault(
                "controller record: node '{}' is of kind 'B'; a controller belongs to a node of "
                "kind 'A'",
                node_name);
        default:
            return fault(
                "controller record: node '{}' is of kind 'n'; a controller belongs to a node of "
                "kind 'A'",
                node_name);
    }
    ctrl.node = static_cast<uint32_t>(node);
    ctrl.image = bytes_of(cur);
    if (!pkg.add_controller(ctrl)) {
        auto first = std::find_if(pkg.controllers.begin(), pkg.controllers.end(),
                                  [&](const Controller& c) { return c.name == ctrl.name; });
        return {"controller record: name '{}' is taken by the controller", ctrl.name, Hint::taken,
                offset_in(pkg, first->name.data()) - 2};
    }
    return {};
}

// 'q': configuration name, then one or more node names separated by single ','.
Fault parse_config(std::string_view line, Package& pkg) {
    if (line.size() < 2 || line[1] != ':')
        return fault("configuration record: no ':' after the letter");
    std::string_view rest = line.substr(2);
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos)
        return fault(
            "configuration record: no ',' after the configuration name '{}' (its nodes follow it)",
            rest);
    Configuration config;
    config.name = up_to_nul(rest.substr(0, comma));

    for (std::string_view cur = rest.substr(comma + 1);;) {
        int name_len = node_name_len(cur);
        std::string_view after =
            name_len < 0 ? std::string_view() : cur.substr(static_cast<size_t>(name_len));
        if (name_len < 0 || (!after.empty() && after.front() != ',')) {
            std::string_view f = field_of(cur);
            if (!f.empty())
                return fault(
                    "configuration record: node name '{}' is not a node name (like ABCd or "
                    "ABC1d)",
                    f);
            return fault(cur.empty() ? "configuration record: no node name after the last ','"
                                     : "configuration record: no node name between two ','");
        }
        std::string_view name = cur.substr(0, static_cast<size_t>(name_len));
        cur = after;
        bool last = cur.empty();
        if (!last) cur.remove_prefix(1);  // the ','
        int32_t node = pkg.node_index(name);
        if (node < 0)
            return {"configuration record: no node '{}' above this line", name, Hint::missing_node,
                    0};
        for (uint32_t member : config.nodes)
            if (member == static_cast<uint32_t>(node))
                return fault("configuration record: node '{}' is named twice", name);
        config.nodes.push_back(static_cast<uint32_t>(node));
        if (last) break;
    }
    if (!pkg.add_configuration(std::move(config))) {
        std::string_view name = up_to_nul(rest.substr(0, comma));
        auto first = std::find_if(pkg.configurations.begin(), pkg.configurations.end(),
                                  [&](const Configuration& c) { return c.name == name; });
        return {"configuration record: name '{}' is taken by the configuration", name, Hint::taken,
                offset_in(pkg, first->name.data()) - 2};
    }
    return {};
}

// ------------------------------------------------------------- the header

struct Header {
    HeaderFault kind = HeaderFault::none;
    Fault fault;
};

Header read_header(Package& pkg) {
    const uint8_t* data = pkg.bytes.data();
    const size_t size = pkg.bytes.size();
    std::string_view text(reinterpret_cast<const char*>(data), std::min(size, header_text_size));
    if (size <= 8 || memcmp(data, "[dax_v", 6) != 0 || data[7] != ']') {
        const char* what;
        if (size == 0)
            what = "header: the file is empty";
        else if (text.substr(0, 6) !=
                 std::string_view("[dax_v").substr(0, std::min(size, size_t{6})))
            what = "header: the file starts with '{}', not with '[dax_v'";
        else if (size < header_text_size)
            what = "header: the file ends inside its header '{}'";
        else if (data[7] != ']')
            what = "header: '{}' does not end with ']'";
        else
            what = "header: nothing follows '{}': the header needs its line end";
        return {HeaderFault::form, fault(what, text)};
    }
    if (!is_digit(static_cast<char>(data[6])))
        return {HeaderFault::digit, fault("header: format '{}' is not a digit", text.substr(6, 1))};
    if (data[6] - '0' > 2)
        return {HeaderFault::version,
                fault("header: format {} is not supported (0, 1 and 2 are)", text.substr(6, 1))};
    pkg.format_version = static_cast<uint8_t>(data[6] - '0');
    return {};
}

// ------------------------------------------------------------ the records

// Walks the lines after the header. Each bad line goes to sink.fault(), which
// says whether to go on with the next line; each line of a node record, good
// or bad, to sink.node_line().
template <class Sink>
void walk_records(Package& pkg, Sink& sink) {
    const uint8_t* data = pkg.bytes.data();
    const size_t size = pkg.bytes.size();
    // The last good node or controller line: an image holding a line feed
    // would leave its rest on the next line.
    size_t image_line = 0, image_line_end = SIZE_MAX;

    // Byte 8 normally ends the header line; it is not examined.
    size_t pos = header_size;
    while (pos < size) {
        if (is_blank(data[pos])) {
            ++pos;
            continue;
        }
        const size_t rest = size - pos;
        if (data[pos] == '#') {
            // A comment runs to its line feed, which the blank skipping eats;
            // a comment without one ends the file.
            const void* lf = memchr(data + pos, '\n', rest);
            if (!lf) return;
            pos = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data);
            continue;
        }

        const void* found = memchr(data + pos + 1, '\n', rest - 1);
        if (!found) {
            sink.fault(PackageError::no_line_end, pos, size,
                       fault("the record has no line feed: the file ends inside it"));
            return;
        }
        const size_t lf = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
        std::string_view line(reinterpret_cast<const char*>(data + pos), lf - pos);
        PackageError kind;
        Fault f;
        switch (data[pos]) {
            case 'A':
            case 'B':
            case 'n':
                kind = PackageError::node_record;
                f = parse_node(line, pkg);
                sink.node_line(line, pos, !f);
                break;
            case 'Q':
                kind = PackageError::ctrl_record;
                f = parse_ctrl(line, pkg);
                break;
            case 'q':
                kind = PackageError::config_record;
                f = parse_config(line, pkg);
                break;
            default:
                kind = PackageError::unknown_record;
                f = fault("unknown record letter '{}' (a record starts with A, B, n, Q or q)",
                          line.substr(0, 1));
                if (image_line_end + 1 == pos) {
                    f.hint = Hint::after_image;
                    f.other = image_line;
                }
                break;
        }
        if (f) {
            if (!sink.fault(kind, pos, lf, f)) return;
        } else if (kind != PackageError::config_record) {
            image_line = pos;
            image_line_end = lf;
        }
        pos = lf + 1;
    }
}

// Line numbers of offsets, from an index of the line feeds made on first use.
class LineIndex {
   public:
    explicit LineIndex(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    size_t line_at(size_t offset) {
        if (!built_) {
            const uint8_t* data = bytes_.data();
            const size_t size = bytes_.size();
            for (size_t pos = 0; pos < size;) {
                const void* lf = memchr(data + pos, '\n', size - pos);
                if (!lf) break;
                size_t at = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data);
                line_feeds_.push_back(at);
                pos = at + 1;
            }
            built_ = true;
        }
        auto before = std::lower_bound(line_feeds_.begin(), line_feeds_.end(), offset);
        return static_cast<size_t>(before - line_feeds_.begin()) + 1;
    }

   private:
    const std::vector<uint8_t>& bytes_;
    std::vector<size_t> line_feeds_;
    bool built_ = false;
};

// A field as a reason shows it: printable ASCII as is, other bytes as \xNN,
// cut after shown_field_max bytes.
void append_shown(std::string& out, std::string_view field) {
    constexpr const char* digits = upper_hex_digits;
    for (size_t i = 0; i < field.size(); ++i) {
        if (i == shown_field_max) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
}

std::string reason_text(const Fault& f, LineIndex& lines) {
    std::string s;
    const char* brace = strstr(f.what, "{}");
    if (brace) {
        s.assign(f.what, brace);
        append_shown(s, f.field);
        s += brace + 2;
    } else {
        s = f.what;
    }
    switch (f.hint) {
        case Hint::taken:
            s += " on line " + std::to_string(lines.line_at(f.other));
            break;
        case Hint::after_image:
            s += "; if the image on line " + std::to_string(lines.line_at(f.other)) +
                 " holds a line feed, this line is the rest of it";
            break;
        case Hint::none:
        case Hint::missing_node:
            break;
    }
    return s;
}

ParseProblem make_problem(PackageError kind, size_t begin, size_t end, const Fault& f,
                          LineIndex& lines) {
    ParseProblem p;
    p.kind = kind;
    p.line = lines.line_at(begin);
    p.begin = begin;
    p.end = end;
    p.reason = reason_text(f, lines);
    return p;
}

ParseProblem header_problem(const Package& pkg, const Header& header, LineIndex& lines) {
    ParseProblem p = make_problem(
        PackageError::header, 0, std::min(pkg.bytes.size(), header_text_size), header.fault, lines);
    p.header = header.kind;
    if (header.kind != HeaderFault::form) p.format_char = pkg.bytes[6];
    return p;
}

// The parse: the first fault ends it.
struct FirstFault {
    PackageError kind = PackageError::header;
    size_t begin = 0, end = 0;
    Fault found;

    bool fault(PackageError k, size_t b, size_t e, const Fault& f) {
        kind = k;
        begin = b;
        end = e;
        found = f;
        return false;
    }
    void node_line(std::string_view, size_t, bool) {}
};

// The check: every fault is kept, and where each node line names its node.
struct AllFaults {
    struct Found {
        PackageError kind;
        size_t begin, end;
        Fault fault;
    };
    struct NodeLine {
        size_t begin;
        bool good;
    };
    std::vector<Found> found;
    std::map<std::string, std::vector<NodeLine>, std::less<>> node_lines;

    bool fault(PackageError k, size_t b, size_t e, const Fault& f) {
        found.push_back({k, b, e, f});
        return true;
    }
    void node_line(std::string_view line, size_t begin, bool good) {
        std::string_view rest = line.size() > 2 && line[1] == ':' ? line.substr(2) : "";
        int len = node_name_len(rest);
        if (len < 0 || static_cast<size_t>(len) >= rest.size() ||
            rest[static_cast<size_t>(len)] != ',')
            return;
        node_lines[std::string(rest.substr(0, static_cast<size_t>(len)))].push_back({begin, good});
    }

    // What the whole file tells about a node a record names but the parser
    // did not find above it.
    std::string missing_node_reason(const Found& f, LineIndex& lines) const {
        std::string s = f.kind == PackageError::ctrl_record ? "controller record: node '"
                                                            : "configuration record: node '";
        append_shown(s, f.fault.field);
        s += "' ";
        auto it = node_lines.find(f.fault.field);
        if (it != node_lines.end()) {
            for (const NodeLine& n : it->second)
                if (n.begin < f.begin && !n.good)
                    return s + "is on line " + std::to_string(lines.line_at(n.begin)) +
                           ", which is invalid";
            for (const NodeLine& n : it->second)
                if (n.begin > f.begin)
                    return s + "comes after this line (line " +
                           std::to_string(lines.line_at(n.begin)) +
                           "); a record can only name a node above it";
        }
        return s + "is not in the package";
    }
};

std::string number_text(uint32_t value, size_t width) {
    char b[16];
    snprintf(b, sizeof b, "%0*X", static_cast<int>(width), value);
    return b;
}

// What the parser accepts but a package should not ship with.
void check_records(const Package& pkg, std::vector<ParseProblem>& out, LineIndex& lines) {
    const size_t width = number_width(pkg);
    std::map<std::pair<uint32_t, uint32_t>, const Node*> at_address;
    for (const Node& n : pkg.nodes) {
        auto warn = [&](PackageError kind, std::string reason) {
            ParseProblem p;
            p.kind = kind;
            p.begin = node_begin(pkg, n);
            p.end = node_end(pkg, n);
            p.line = lines.line_at(p.begin);
            p.reason = std::move(reason);
            p.refused = false;
            out.push_back(std::move(p));
        };
        auto [it, added] = at_address.try_emplace({n.addr, n.sub_addr}, &n);
        if (!added) {
            const Node& first = *it->second;
            warn(PackageError::node_record,
                 "node record: node '" + std::string(n.name()) + "' has the address " +
                     number_text(n.addr, width) + " and sub-address " +
                     number_text(n.sub_addr, width) + " of node '" + std::string(first.name()) +
                     "' on line " + std::to_string(lines.line_at(node_begin(pkg, first))));
        }
        if (n.image.empty())
            warn(PackageError::node_record,
                 "node record: node '" + std::string(n.name()) + "' has an empty image");
    }
    for (const Controller& c : pkg.controllers) {
        if (!c.image.empty()) continue;
        ParseProblem p;
        p.kind = PackageError::ctrl_record;
        p.begin = offset_in(pkg, c.name.data()) - 2;
        p.end = offset_in(pkg, c.image.data());
        p.line = lines.line_at(p.begin);
        p.reason = "controller record: controller '";
        append_shown(p.reason, c.name);
        p.reason += "' has an empty image";
        p.refused = false;
        out.push_back(std::move(p));
    }
}

}  // namespace

int node_name_len(std::string_view text) {
    auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    if (!is_upper(at(0)) || !is_upper(at(1)) || !is_upper(at(2))) return -1;
    if (is_digit(at(3)) || is_upper(at(3))) return is_lower(at(4)) ? 5 : -1;
    return is_lower(at(3)) ? 4 : -1;
}

Result<void, ParseProblem> parse_package_detailed(Package& pkg) {
    LineIndex lines(pkg.bytes);
    Header header = read_header(pkg);
    if (header.kind != HeaderFault::none) return fail(header_problem(pkg, header, lines));

    FirstFault first;
    walk_records(pkg, first);
    if (!first.found) return {};
    return fail(make_problem(first.kind, first.begin, first.end, first.found, lines));
}

Result<void, PackageError> parse_package(Package& pkg) {
    auto parsed = parse_package_detailed(pkg);
    if (!parsed) return fail(parsed.error().kind);
    return {};
}

std::array<std::string, 2> problem_lines(std::string_view path, const ParseProblem& problem) {
    // Offsets in full (a package may be larger than a C int counts) and the
    // format character in hex.
    char detail[64];
    switch (problem.header) {
        case HeaderFault::none:
            snprintf(detail, sizeof detail, "offs %zu..%zu - invalid", problem.begin, problem.end);
            break;
        case HeaderFault::form:
            snprintf(detail, sizeof detail, "invalid");
            break;
        case HeaderFault::digit:
            snprintf(detail, sizeof detail, "invalid ver char 0x%02x", problem.format_char);
            break;
        case HeaderFault::version:
            snprintf(detail, sizeof detail, "unsupported version %u",
                     static_cast<unsigned>(problem.format_char - '0'));
            break;
    }
    return {"file " + std::string(path) + " " + detail,
            "line " + std::to_string(problem.line) + ": " + problem.reason};
}

std::vector<ParseProblem> check_package(Package& pkg) {
    LineIndex lines(pkg.bytes);
    std::vector<ParseProblem> problems;
    Header header = read_header(pkg);
    if (header.kind != HeaderFault::none) {
        problems.push_back(header_problem(pkg, header, lines));
        return problems;
    }

    AllFaults all;
    walk_records(pkg, all);
    for (const AllFaults::Found& f : all.found) {
        ParseProblem p = make_problem(f.kind, f.begin, f.end, f.fault, lines);
        if (f.fault.hint == Hint::missing_node) p.reason = all.missing_node_reason(f, lines);
        problems.push_back(std::move(p));
    }
    check_records(pkg, problems, lines);
    // A package without a controller image, unless a refused 'Q' line was
    // the one it had: a problem of the whole package, placed at its end.
    const bool bad_ctrl_line = std::any_of(problems.begin(), problems.end(), [](const auto& p) {
        return p.kind == PackageError::ctrl_record && p.refused;
    });
    if (pkg.controllers.empty() && !bad_ctrl_line) {
        ParseProblem p;
        p.kind = PackageError::no_controller;
        p.begin = p.end = pkg.bytes.size();
        p.line = lines.line_at(p.begin);
        p.reason = "package: no controller image (no 'Q' record)";
        problems.push_back(std::move(p));
    }
    std::stable_sort(
        problems.begin(), problems.end(),
        [](const ParseProblem& a, const ParseProblem& b) { return a.begin < b.begin; });
    return problems;
}

}  // namespace kestro
