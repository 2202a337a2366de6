// The node inventory: boot command 'A' and its reply.
//
// The controller answers with one line per node, after whatever it had been
// printing before, and ends with the end mark "z\n":
//
//   g01:ABCd 1.9        g, a or b; the address number; ':'; what the node reports
//   a02:%               a node the package does not know: a kind marker
//   b08:#boot 3         ... which, for '#', is followed by a version text
//   z
//
// With boot protocol version 1 the number has 8 hex digits (a 32-bit mask),
// otherwise 2 (8 bits). 'g' and 'a' lines give a primary address, 'b' lines a
// secondary address behind the latest 'a' line. Every position tested below
// lies inside the bytes received; the parser never looks past them.
#include "gateway/inventory.h"

#include <bit>
#include <cstdio>
#include <stdexcept>

#include "gateway/command.h"
#include "gateway/reply.h"
#include "gateway/version_order.h"
#include "gateway/version_text.h"
#include "package/hex.h"
#include "package/parser.h"

namespace kestro {

namespace {

constexpr std::string_view end_mark = "z\n";
constexpr size_t name_test_min = 5;  // bytes behind the ':' needed before a name is looked for

struct LineNumber {
    bool valid = false;
    uint32_t value = 0;
    size_t end = 0;  // index of the character behind the digits
};

// The number behind the type letter at `pos`. The caller has checked that the
// digits and the character behind them lie inside the reply.
LineNumber read_number(std::string_view reply, size_t pos, uint8_t protocol_version) {
    std::string_view cur = reply.substr(pos + 1);
    LineNumber num;
    size_t digits;
    if (protocol_version == 1) {
        digits = 8;
        num.valid = hex_read_u32(cur, num.value);
    } else {
        digits = 2;
        uint8_t v8 = 0;
        num.valid = hex_read_u8(cur, v8);
        num.value = v8;
    }
    // Addresses are one-bit masks, except in protocol version 2 which numbers them.
    if (num.valid && (num.value == 0 || (protocol_version != 2 && std::popcount(num.value) != 1)))
        num.valid = false;
    num.end = pos + 1 + digits;
    return num;
}

// Copies the version text that starts at `from` into both version buffers: up
// to a line feed, at most 63 characters, and never past the reply. Returns the
// index behind the copied text.
size_t copy_versions(NodeState& state, std::string_view reply, size_t from) {
    size_t n = copy_version(state.cur_version, reply.substr(from));
    copy_version(state.prev_version, reply.substr(from, n));
    return from + n;
}

// A line naming a node of the package. Returns whether its version text was
// complete (the line feed follows within 63 characters).
bool mark_package_node(Reporter& report, const Node& node, NodeState& state, std::string_view reply,
                       size_t text) {
    state.flags |= NODE_KNOWN;
    size_t end = copy_versions(state, reply, text);
    if (end >= reply.size() || reply[end] != '\n') return false;  // longer than 63 characters

    state.flags |= NODE_VERSION_READ;
    if (reply.substr(text, end - text) == node.target_version) {
        state.flags |= NODE_UP_TO_DATE;
    } else if (!node.image.empty()) {
        state.flags |= NODE_UPDATE_PENDING;
        if (is_downgrade(reply.substr(text, end - text), node.target_version))
            state.flags |= NODE_DOWNGRADE;
    } else {
        report.warn(ErrorKind::gateway, "%s found, but no update data exists.\n", node.c_name());
        state.flags |= NODE_UP_TO_DATE;
    }
    return true;
}

// A node the package does not know, named after its line.
void add_unknown_node(Inventory& inventory, char type, uint32_t number, uint32_t last_a,
                      std::string_view reply, size_t text, uint8_t protocol_version) {
    Node node;
    if (type == 'b') {
        node.addr = last_a;
        node.sub_addr = number;
    } else {
        node.addr = number;
        node.sub_addr = 0;
    }
    // Protocol version 1 numbers are one-bit masks: the name shows the bit.
    unsigned display = protocol_version == 1 ? static_cast<unsigned>(std::countr_zero(number))
                                             : static_cast<unsigned>(number & 0xFF);
    char marker = reply[text];
    char name[5];
    snprintf(name, sizeof name, "%c%02x", type, display & 0xFF);
    name[3] = marker;
    node.set_name(std::string_view(name, 4));
    node.kind = (marker == '%' || marker == '?' || marker == '#') ? marker : '!';
    FoundNode& found = inventory.add_unknown(node);
    if (marker == '#') copy_versions(inventory.state(found), reply, text);
}

}  // namespace

FoundNode& Inventory::add_known(const Package& pkg, uint32_t index) {
    if (index >= known_.size() || index >= pkg.nodes.size())
        throw std::out_of_range("inventory line for a node beyond the package");
    FoundNode f;
    f.package_node = &pkg.nodes[index];
    f.state = index;
    lines_.push_back(f);
    return lines_.back();
}

FoundNode& Inventory::add_unknown(const Node& own) {
    FoundNode f;
    f.own = own;
    f.state = static_cast<uint32_t>(unknown_.size());
    unknown_.emplace_back();
    lines_.push_back(f);
    return lines_.back();
}

void Inventory::drop_unknown() {
    std::erase_if(lines_, [](const FoundNode& f) { return !f.known(); });
}

Result<InventoryReply, GatewayError> parse_inventory(Reporter& report, std::string_view reply,
                                                     const Package& pkg, uint8_t protocol_version) {
    const uint8_t pv = protocol_version;
    size_t pos = reply.find('g');
    if (pos == std::string_view::npos) {
        report.error(ErrorKind::gateway, "invalid response!\n");
        return fail(GatewayError::reply_invalid);
    }

    InventoryReply result{Inventory(pkg.nodes.size()), 0};
    uint32_t last_a = 0;
    const size_t min_line = pv == 1 ? 11 : 5;

    for (;;) {
        bool counted_ok = false;  // a package node with a complete version text
        char type = reply[pos];
        LineNumber num;
        if (reply.size() - pos >= min_line && (type == 'g' || type == 'a' || type == 'b'))
            num = read_number(reply, pos, pv);
        if (num.valid && reply[num.end] == ':') {
            if (type == 'a') last_a = num.value;
            size_t text = num.end + 1;

            int32_t known = -1;
            if (reply.size() - text >= name_test_min) {
                int name_len = node_name_len(reply.substr(text));
                if (name_len > 0)
                    known = pkg.node_index(reply.substr(text, static_cast<size_t>(name_len)));
            }
            if (known >= 0) {
                FoundNode& f = result.nodes.add_known(pkg, static_cast<uint32_t>(known));
                counted_ok =
                    mark_package_node(report, f.node(), result.nodes.state(f), reply, text);
            } else {
                add_unknown_node(result.nodes, type, num.value, last_a, reply, text, pv);
            }
        }
        if (!counted_ok) result.incomplete++;

        // The next line starts behind the next line feed; "z" ends the inventory.
        size_t lf = reply.find('\n', pos);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
        if (pos >= reply.size() || reply[pos] == 'z') break;
    }
    return result;
}

Result<InventoryReply, GatewayError> query_inventory(Link& link, const Package& pkg,
                                                     uint8_t protocol_version) {
    if (auto sent = send_command(link, Command::inventory); !sent) return fail(sent.error());

    std::array<uint8_t, inventory_reply_size - 1> reply;
    size_t received = 0;
    switch (collect_reply(link, reply, received, end_mark, inventory_limit_ms - 1)) {
        case ReplyStatus::complete:
            break;
        case ReplyStatus::read_error:
            link.report().error(ErrorKind::gateway, Cause::link_lost, "read %i\n", -1);
            return fail(GatewayError::reply_read);
        case ReplyStatus::full:
        case ReplyStatus::timeout:
            link.report().error(ErrorKind::gateway, "invalid response!\n");
            return fail(GatewayError::reply_invalid);
    }
    return parse_inventory(link.report(),
                           std::string_view(reinterpret_cast<const char*>(reply.data()), received),
                           pkg, protocol_version);
}

}  // namespace kestro
