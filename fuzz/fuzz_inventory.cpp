// Fuzzes the inventory reply parser. The first input byte chooses the boot
// protocol version (0, 1 or 2), the rest is the reply as received. The reply
// is handed over in a buffer of exactly its length, so that any look past
// the received bytes is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "gateway/inventory.h"
#include "package/package.h"
#include "package/parser.h"
#include "util/report.h"

namespace {

constexpr std::string_view package_text =
    "[dax_v0]\n"
    "A:ABCd,01,00,ABCd 2.0,IMAGE\n"
    "B:XYZa,04,00,XYZa 1.1,\n"
    "n:QRS1t,08,02,QRS1t 3.0,I\n";

// Parsed once, in place: its records point into its own buffer.
kestro::Package& fixed_package() {
    static kestro::Package pkg;
    static const bool parsed = [] {
        pkg.bytes.assign(package_text.begin(), package_text.end());
        return kestro::parse_package(pkg).ok();
    }();
    if (!parsed) __builtin_trap();
    return pkg;
}

bool text_ok(const kestro::VersionText& text) {
    return memchr(text.data(), '\0', text.size()) != nullptr;
}

bool in_package(const kestro::Package& pkg, const kestro::Node* n) {
    return !pkg.nodes.empty() && n >= pkg.nodes.data() && n < pkg.nodes.data() + pkg.nodes.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    kestro::Package& pkg = fixed_package();
    for (kestro::Node& n : pkg.nodes) {
        n.flags = 0;
        n.cur_version[0] = n.prev_version[0] = '\0';
    }
    const uint8_t protocol_version = data[0] % 3;

    std::vector<char> reply(data + 1, data + size);
    kestro::NullReporter quiet;  // the parser's warnings are not the subject here
    auto r = kestro::parse_inventory(quiet, std::string_view(reply.data(), reply.size()), pkg,
                                     protocol_version);
    if (!r) return 0;
    for (const kestro::FoundNode& f : r->nodes) {
        const kestro::Node& n = f.node();
        if (!text_ok(n.cur_version) || !text_ok(n.prev_version)) __builtin_trap();
        if (f.known()) {
            // A package node, marked as found.
            if (!in_package(pkg, f.package_node) || !(n.flags & kestro::NODE_KNOWN))
                __builtin_trap();
        } else if (n.name_len != 4 || n.name().size() != 4 || n.c_name()[4] != '\0' ||
                   n.flags != 0) {
            __builtin_trap();
        }
    }
    if (r->incomplete < 0 || static_cast<size_t>(r->incomplete) > reply.size()) __builtin_trap();
    return 0;
}
