// libFuzzer target for the update package parser.
//
// The input is loaded the way load_file leaves a file (a buffer of exactly
// its bytes) and parsed. Besides the sanitizers, the records are checked
// against what the parser promises: the buffer is left as it was, every
// text and image lies inside it, images are the file's bytes, names are
// unique per kind and found by the node index, and controllers and
// configurations refer to package nodes. A failure lies inside the file,
// is a header problem exactly when its class says so, and renders as the
// two lines kestro_up shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "package/package.h"
#include "package/parser.h"

namespace {

struct Buffer {
    const uint8_t* begin;
    const uint8_t* end;

    static void require(bool ok) {
        if (!ok) abort();
    }
    bool inside(const void* p, size_t len) const {
        if (len == 0) return true;  // an empty view may point anywhere
        auto* b = static_cast<const uint8_t*>(p);
        return b >= begin && b <= end && len <= static_cast<size_t>(end - b);
    }
    void text(std::string_view s) const { require(inside(s.data(), s.size())); }
    void image(std::span<const uint8_t> img) const {
        require(inside(img.data(), img.size()));
        require(img.empty() || memchr(img.data(), '\n', img.size()) == nullptr);
    }
};

bool known_error(kestro::PackageError e) {
    using kestro::PackageError;
    switch (e) {
        case PackageError::header:
        case PackageError::no_line_end:
        case PackageError::unknown_record:
        case PackageError::node_record:
        case PackageError::ctrl_record:
        case PackageError::config_record:
            return true;
        case PackageError::no_controller:
            return false;  // a check of the whole package, never the parser's
    }
    return false;
}

void check(const kestro::Package& pkg, const Buffer& buf) {
    buf.require(pkg.format_version <= 2);
    std::set<std::string_view> names;
    for (const kestro::Node& n : pkg.nodes) {
        std::string_view name = n.name();
        buf.require(name.size() == n.name_len && n.c_name()[n.name_len] == '\0');
        buf.require(kestro::node_name_len(name) == n.name_len);
        buf.require(n.kind == 'A' || n.kind == 'B' || n.kind == 'n');
        buf.text(n.target_version);
        buf.require(n.target_version.size() <= 64);
        buf.image(n.image);
        if (pkg.format_version != 1) buf.require(n.addr <= 0xFF && n.sub_addr <= 0xFF);
        buf.require(names.insert(name).second);
        buf.require(pkg.find_node(name) == &n);
    }
    names.clear();
    for (const kestro::Controller& ctrl : pkg.controllers) {
        buf.text(ctrl.name);
        buf.require(names.insert(ctrl.name).second);
        buf.require(ctrl.node < pkg.nodes.size() && pkg.node_of(ctrl).kind == 'A');
        buf.image(ctrl.image);
    }
    names.clear();
    for (const kestro::Configuration& cfg : pkg.configurations) {
        buf.text(cfg.name);
        buf.require(names.insert(cfg.name).second);
        std::set<uint32_t> members;
        for (uint32_t m : cfg.nodes) {
            buf.require(m < pkg.nodes.size() && members.insert(m).second);
        }
        buf.require(!members.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX - 1) return 0;

    kestro::Package pkg;
    pkg.bytes.assign(data, data + size);

    auto r = kestro::parse_package_detailed(pkg);
    if (!r) {
        const kestro::ParseProblem& p = r.error();
        Buffer::require(known_error(p.kind));
        Buffer::require(p.refused && p.line >= 1 && p.begin <= p.end && p.end <= size);
        Buffer::require((p.kind == kestro::PackageError::header) ==
                        (p.header != kestro::HeaderFault::none));
        const auto lines = kestro::problem_lines("fuzz.dax", p);
        Buffer::require(lines[0].starts_with("file fuzz.dax ") &&
                        lines[1] == "line " + std::to_string(p.line) + ": " + p.reason);
    }
    // The parse leaves the file's bytes as they were.
    Buffer::require(pkg.bytes.size() == size &&
                    (size == 0 || memcmp(pkg.bytes.data(), data, size) == 0));
    check(pkg, Buffer{pkg.bytes.data(), pkg.bytes.data() + size});
    return 0;
}
