// The node inventory: boot command 'A' and its reply.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gateway/error.h"
#include "gateway/node_state.h"
#include "link/link.h"
#include "package/package.h"
#include "util/result.h"

namespace kestro {

inline constexpr int inventory_reply_size = 1024;
inline constexpr int inventory_limit_ms = 10000;

// One line of the inventory: a node of the package (its record), or a node
// the package does not know, described by its own record.
struct FoundNode {
    const Node* package_node = nullptr;
    Node own;
    uint32_t state = 0;  // which of its inventory's states is this node's (Inventory::state)

    bool known() const { return package_node != nullptr; }
    const Node& node() const { return package_node ? *package_node : own; }
};

// The nodes the controller listed, in its order, with what the run learns
// about each. A package node listed twice is one node: both lines share its
// state (its flags, versions and figures).
class Inventory {
   public:
    using Lines = std::vector<FoundNode>;

    Inventory() = default;
    // Room for the state of each of the package's `package_nodes` nodes.
    explicit Inventory(size_t package_nodes) : known_(package_nodes) {}

    // A line naming the package's node `index` (of `pkg.nodes`, below the
    // number the inventory was made for; std::out_of_range otherwise).
    FoundNode& add_known(const Package& pkg, uint32_t index);
    // A line of a node the package does not know.
    FoundNode& add_unknown(const Node& own);
    // With a configuration chosen, the nodes the package does not know go.
    void drop_unknown();

    // The state of a line of this inventory.
    NodeState& state(const FoundNode& f) { return f.known() ? known_[f.state] : unknown_[f.state]; }
    const NodeState& state(const FoundNode& f) const {
        return f.known() ? known_[f.state] : unknown_[f.state];
    }

    Lines::iterator begin() { return lines_.begin(); }
    Lines::iterator end() { return lines_.end(); }
    Lines::const_iterator begin() const { return lines_.begin(); }
    Lines::const_iterator end() const { return lines_.end(); }
    size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    FoundNode& operator[](size_t i) { return lines_[i]; }
    const FoundNode& operator[](size_t i) const { return lines_[i]; }

   private:
    Lines lines_;
    std::vector<NodeState> known_;    // one per node of the package
    std::vector<NodeState> unknown_;  // one per line of a node the package does not know
};

struct InventoryReply {
    Inventory nodes;
    // Lines that gave no package node with a complete version text.
    int incomplete = 0;
};

// Sends 'A', collects and parses the reply. Errors: command_write, reply_read
// ("read %i"), reply_invalid ("invalid response!").
Result<InventoryReply, GatewayError> query_inventory(Link& link, const Package& pkg,
                                                     uint8_t protocol_version);

// Parses a complete reply; reply_invalid when it holds no 'g'.
Result<InventoryReply, GatewayError> parse_inventory(Reporter& report, std::string_view reply,
                                                     const Package& pkg, uint8_t protocol_version);

}  // namespace kestro
