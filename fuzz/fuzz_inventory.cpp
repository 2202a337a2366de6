// Fuzzes the inventory reply parser. The first input byte chooses the boot
// protocol version (0, 1 or 2), the rest is the reply as received. The reply
// is handed over in a buffer of exactly its length, so that any look past
// the received bytes is caught by the address sanitizer. The package is
// parsed once and only read: what the parse learns goes into the inventory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "gateway/inventory.h"
#include "gateway/node_state.h"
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
const kestro::Package& fixed_package() {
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

// The fields of a package record that a run must leave as parsed.
bool same_record(const kestro::Node& a, const kestro::Node& b) {
    return a.kind == b.kind && a.name_text == b.name_text && a.name_len == b.name_len &&
           a.addr == b.addr && a.sub_addr == b.sub_addr &&
           a.target_version.data() == b.target_version.data() &&
           a.target_version.size() == b.target_version.size() && a.image.data() == b.image.data() &&
           a.image.size() == b.image.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const kestro::Package& pkg = fixed_package();
    static const std::vector<kestro::Node> parsed = pkg.nodes;
    const uint8_t protocol_version = data[0] % 3;

    std::vector<char> reply(data + 1, data + size);
    kestro::NullReporter quiet;  // the parser's warnings are not the subject here
    auto r = kestro::parse_inventory(quiet, std::string_view(reply.data(), reply.size()), pkg,
                                     protocol_version);
    if (pkg.nodes.size() != parsed.size()) __builtin_trap();
    for (size_t i = 0; i < parsed.size(); i++)
        if (!same_record(pkg.nodes[i], parsed[i])) __builtin_trap();
    if (!r) return 0;
    const kestro::Inventory& inv = r->nodes;
    std::map<const kestro::NodeState*, const kestro::FoundNode*> owner;  // its first line
    std::map<const kestro::Node*, const kestro::NodeState*> state_of;    // of a package node
    for (const kestro::FoundNode& f : inv) {
        const kestro::Node& n = f.node();
        const kestro::NodeState& state = inv.state(f);
        if (!text_ok(state.cur_version) || !text_ok(state.prev_version)) __builtin_trap();
        if (f.known()) {
            // A package node, marked as found.
            if (!in_package(pkg, f.package_node) || !(state.flags & kestro::NODE_KNOWN))
                __builtin_trap();
        } else if (n.name_len != 4 || n.name().size() != 4 || n.c_name()[4] != '\0' ||
                   state.flags != 0) {
            __builtin_trap();
        }
        // Lines share a state exactly when they name the same package node.
        auto [first, fresh] = owner.emplace(&state, &f);
        if (!fresh && !(f.known() && first->second->package_node == f.package_node))
            __builtin_trap();
        if (f.known()) {
            auto [known, new_node] = state_of.emplace(f.package_node, &state);
            if (!new_node && known->second != &state) __builtin_trap();
        }
    }
    if (r->incomplete < 0 || static_cast<size_t>(r->incomplete) > reply.size()) __builtin_trap();
    return 0;
}
