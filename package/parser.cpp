// The update package parser.
//
// The whole file sits in one buffer. The parser walks it once and lets the
// records point into it; images stay where they are. Images are binary: a
// line may hold any byte but the line feed, NUL bytes included, so
// everything inside a line is bounded by the line end found with memchr.
// Texts that the gateway and the console treat as C strings (names, version
// texts) end at a NUL byte, should one stand in them.
#include "package/parser.h"

#include <cstring>

#include "package/hex.h"
#include "util/msg.h"

namespace kestro {

namespace {

constexpr size_t header_size = 9;
constexpr size_t version_text_max = 64;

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

// 'A', 'B', 'n': name, address, sub-address, version text, image.
Result<void, PackageError> parse_node(std::string_view line, Package& pkg) {
    const auto invalid = fail(PackageError::node_record);
    const size_t min_len = pkg.format_version == 1 ? 25 : 13;
    if (line.size() < min_len || line[1] != ':') return invalid;
    std::string_view cur = line.substr(2);
    int name_len = node_name_len(cur);
    if (name_len < 0 || cur[static_cast<size_t>(name_len)] != ',') return invalid;
    Node node;
    node.kind = line[0];
    node.set_name(cur.substr(0, static_cast<size_t>(name_len)));
    cur.remove_prefix(static_cast<size_t>(name_len) + 1);

    if (pkg.format_version == 1) {
        if (!hex_read_u32(cur, node.addr) || !take(cur, ',')) return invalid;
        if (!hex_read_u32(cur, node.sub_addr) || !take(cur, ',')) return invalid;
    } else {
        uint8_t a, s;
        if (!hex_read_u8(cur, a) || !take(cur, ',')) return invalid;
        if (!hex_read_u8(cur, s) || !take(cur, ',')) return invalid;
        node.addr = a;
        node.sub_addr = s;
    }

    // The version text holds at most 64 characters before its ','.
    size_t comma = cur.substr(0, version_text_max + 1).find(',');
    if (comma == std::string_view::npos) return invalid;
    node.target_version = up_to_nul(cur.substr(0, comma));
    node.image = bytes_of(cur.substr(comma + 1));
    if (!pkg.add_node(node)) return invalid;
    return {};
}

// 'Q': controller name, the node of kind 'A' it belongs to, image.
Result<void, PackageError> parse_ctrl(std::string_view line, Package& pkg) {
    const auto invalid = fail(PackageError::ctrl_record);
    if (line.size() < 2 || line[1] != ':') return invalid;
    std::string_view rest = line.substr(2);
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return invalid;
    Controller ctrl;
    ctrl.name = up_to_nul(rest.substr(0, comma));

    std::string_view node_name = rest.substr(comma + 1);
    int name_len = node_name_len(node_name);
    if (name_len < 0 || static_cast<size_t>(name_len) >= node_name.size() ||
        node_name[static_cast<size_t>(name_len)] != ',')
        return invalid;
    int32_t node = pkg.node_index(node_name.substr(0, static_cast<size_t>(name_len)));
    if (node < 0 || pkg.nodes[static_cast<size_t>(node)].kind != 'A') return invalid;
    ctrl.node = static_cast<uint32_t>(node);
    ctrl.image = bytes_of(node_name.substr(static_cast<size_t>(name_len) + 1));
    if (!pkg.add_controller(ctrl)) return invalid;
    return {};
}

// 'q': configuration name, then one or more node names separated by single ','.
Result<void, PackageError> parse_config(std::string_view line, Package& pkg) {
    const auto invalid = fail(PackageError::config_record);
    if (line.size() < 2 || line[1] != ':') return invalid;
    std::string_view rest = line.substr(2);
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return invalid;
    Configuration config;
    config.name = up_to_nul(rest.substr(0, comma));

    for (std::string_view cur = rest.substr(comma + 1);;) {
        int name_len = node_name_len(cur);
        if (name_len < 0) return invalid;
        std::string_view name = cur.substr(0, static_cast<size_t>(name_len));
        cur.remove_prefix(static_cast<size_t>(name_len));
        bool last = cur.empty();
        if (!last && !take(cur, ',')) return invalid;
        int32_t node = pkg.node_index(name);
        if (node < 0) return invalid;
        for (uint32_t member : config.nodes)
            if (member == static_cast<uint32_t>(node)) return invalid;  // named twice
        config.nodes.push_back(static_cast<uint32_t>(node));
        if (last) break;
    }
    if (!pkg.add_configuration(std::move(config))) return invalid;
    return {};
}

}  // namespace

int node_name_len(std::string_view text) {
    auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    if (!is_upper(at(0)) || !is_upper(at(1)) || !is_upper(at(2))) return -1;
    if (is_digit(at(3)) || is_upper(at(3))) return is_lower(at(4)) ? 5 : -1;
    return is_lower(at(3)) ? 4 : -1;
}

Result<void, PackageError> parse_package(std::string_view path, Package& pkg) {
    const uint8_t* data = pkg.bytes.data();
    const size_t size = pkg.bytes.size();
    const int path_len = static_cast<int>(path.size());
    const char* path_text = path.data();

    if (size <= 8 || memcmp(data, "[dax_v", 6) != 0 || data[7] != ']') {
        msg_error("file %.*s invalid\n", path_len, path_text);
        return fail(PackageError::header);
    }
    if (!is_digit(static_cast<char>(data[6]))) {
        msg_error("file %.*s invalid ver char 0x%02x\n", path_len, path_text, data[6]);
        return fail(PackageError::header);
    }
    unsigned version = data[6] - '0';
    if (version > 2) {
        msg_error("file %.*s unsupported version %u\n", path_len, path_text, version);
        return fail(PackageError::header);
    }
    pkg.format_version = static_cast<uint8_t>(version);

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
            if (!lf) return {};
            pos = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data);
            continue;
        }

        const void* found = memchr(data + pos + 1, '\n', rest - 1);
        if (!found) {
            msg_error("file %.*s offs %i..%i - invalid\n", path_len, path_text,
                      static_cast<int>(pos), static_cast<int>(size));
            return fail(PackageError::no_line_end);
        }
        const size_t lf = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
        std::string_view line(reinterpret_cast<const char*>(data + pos), lf - pos);
        Result<void, PackageError> result;
        switch (data[pos]) {
            case 'A':
            case 'B':
            case 'n':
                result = parse_node(line, pkg);
                break;
            case 'Q':
                result = parse_ctrl(line, pkg);
                break;
            case 'q':
                result = parse_config(line, pkg);
                break;
            default:
                result = fail(PackageError::unknown_record);
                break;
        }
        if (!result) {
            msg_error("file %.*s offs %i..%i - invalid\n", path_len, path_text,
                      static_cast<int>(pos), static_cast<int>(lf));
            return result;
        }
        pos = lf + 1;
    }
    return {};
}

}  // namespace kestro
