/*
 * Reads an update package from disk into a sim_package: a bracketed header gives the format digit,
 * and each later line is one record whose first character picks its kind, with comma-separated
 * fields split by next_field and hex_field. Node records ('A', 'B', 'n') and controller records
 * ('Q') are appended in file order, and 'q' records are skipped. sim_package_node looks nodes up
 * afterwards, and sim_crc32 and sim_padded_equal check received data against a node's image.
 */
#include "sim/package.h"

#include "sim/scenario.h"
#include "util/file.h"

namespace {

// Only one to eight uppercase hex digits pass, so the value always fits 32 bits: "1A" gives 26,
// while "1a" or an empty field fails.
bool hex_field(const std::string& s, uint32_t* out) {
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// Splits off the text up to the next ',' of `line` from `pos` on.
bool next_field(const std::string& line, size_t* pos, std::string* field) {
    size_t comma = line.find(',', *pos);
    if (comma == std::string::npos) return false;
    *field = line.substr(*pos, comma - *pos);
    *pos = comma + 1;
    return true;
}

}  // namespace

// Three uppercase letters, then either a lowercase letter (length 4) or a digit or uppercase
// letter followed by a lowercase one (length 5): "ABCd" gives 4, "ABC1x" gives 5, "ABCD" gives -1.
// Text after the name is not looked at.
int sim_node_name_len(const std::string& t) {
    auto upper = [&](size_t i) { return i < t.size() && t[i] >= 'A' && t[i] <= 'Z'; };
    auto lower = [&](size_t i) { return i < t.size() && t[i] >= 'a' && t[i] <= 'z'; };
    auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    if (!upper(0) || !upper(1) || !upper(2)) return -1;
    if (digit(3) || upper(3)) return lower(4) ? 5 : -1;
    return lower(3) ? 4 : -1;
}

bool sim_package_load(const std::string& path, sim_package* pkg, std::string* err) {
    // The same bound as the updater's: a package of at most 1 GiB, a regular file.
    auto bytes = kestro::load_file(path.c_str(), kestro::file_limit::package);
    if (!bytes) {
        *err = sim_file_error(bytes.error());
        return false;
    }
    std::string data(bytes->begin(), bytes->end());
    // The header is "[dax_v", a digit 0 to 2, and ']'; records are read from offset 9 on.
    if (data.size() < 9 || data.compare(0, 6, "[dax_v") != 0 || data[7] != ']' || data[6] < '0' ||
        data[6] > '2') {
        *err = path + ": not an update package";
        return false;
    }
    pkg->format = data[6] - '0';
    size_t pos = 9;
    while (pos < data.size()) {
        char c = data[pos];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pos++;
            continue;
        }
        size_t nl = data.find('\n', pos);
        if (c == '#') {
            // A comment on the last line may lack a line end; any other record needs one.
            if (nl == std::string::npos) break;
            pos = nl + 1;
            continue;
        }
        if (nl == std::string::npos) {
            *err = path + ": record without line end at offset " + std::to_string(pos);
            return false;
        }
        // A trailing '\r' stays in the line and so ends up in its last field.
        std::string line = data.substr(pos, nl - pos);
        size_t at = pos;
        pos = nl + 1;
        auto bad = [&]() {
            *err = path + ": bad record at offset " + std::to_string(at);
            return false;
        };
        // Every record, skipped 'q' ones included, needs ':' as its second character; fields start
        // after it.
        if (line.size() < 2 || line[1] != ':') return bad();
        size_t p = 2;
        if (c == 'A' || c == 'B' || c == 'n') {
            sim_pkg_node n;
            std::string addr, sub;
            n.kind = c;
            // The name must be exactly one node name and both addresses hex; the image is
            // everything after the fourth comma, so it may hold commas itself.
            if (!next_field(line, &p, &n.name) ||
                sim_node_name_len(n.name) != static_cast<int>(n.name.size()) ||
                !next_field(line, &p, &addr) || !next_field(line, &p, &sub) ||
                !next_field(line, &p, &n.target_version) || !hex_field(addr, &n.addr) ||
                !hex_field(sub, &n.sub_addr)) {
                return bad();
            }
            n.image = line.substr(p);
            pkg->nodes.push_back(n);
        } else if (c == 'Q') {
            sim_pkg_ctrl q;
            if (!next_field(line, &p, &q.name) || !next_field(line, &p, &q.node)) return bad();
            q.image = line.substr(p);
            pkg->ctrls.push_back(q);
        } else if (c == 'q') {
            // configurations: the device does not need them
        } else {
            return bad();
        }
    }
    return true;
}

// With duplicate names the first record wins; the pointer points into pkg.nodes and is valid only
// while that vector is unchanged.
const sim_pkg_node* sim_package_node(const sim_package& pkg, const std::string& name) {
    for (const sim_pkg_node& n : pkg.nodes)
        if (n.name == name) return &n;
    return nullptr;
}

uint32_t sim_crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in per bit without a branch.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool sim_padded_equal(const std::string& received, const std::string& image) {
    // Rounds the image size up to a multiple of 128: a 130-byte image must arrive as 256 bytes
    // with bytes 130 to 255 all 0x1A, a 256-byte image takes no padding, and an empty image
    // matches only empty input.
    size_t padded = (image.size() + 127) / 128 * 128;
    if (received.size() != padded || received.compare(0, image.size(), image) != 0) return false;
    for (size_t i = image.size(); i < padded; i++)
        if (received[i] != '\x1A') return false;
    return true;
}
