// The node inventory: boot command 'A' and its reply.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gateway/error.h"
#include "link/link.h"
#include "package/package.h"
#include "util/result.h"

namespace kestro {

inline constexpr int inventory_reply_size = 1024;
inline constexpr int inventory_limit_ms = 10000;

// One line of the inventory: a node of the package (its record, which the
// run's findings are written into), or a node the package does not know,
// described by its own record.
struct FoundNode {
    Node* package_node = nullptr;
    Node own;

    bool known() const { return package_node != nullptr; }
    // What the reports, the configuration match and the menu go by: the
    // node's NODE_KNOWN flag (set on package nodes the inventory found).
    bool flagged_known() const { return node().flags & NODE_KNOWN; }
    Node& node() { return package_node ? *package_node : own; }
    const Node& node() const { return package_node ? *package_node : own; }
};

using Inventory = std::vector<FoundNode>;

struct InventoryReply {
    Inventory nodes;
    // Lines that gave no package node with a complete version text.
    int incomplete = 0;
};

// Sends 'A', collects and parses the reply. Errors: command_write, reply_read
// ("read %i"), reply_invalid ("invalid response!").
Result<InventoryReply, GatewayError> query_inventory(Link& link, Package& pkg,
                                                     uint8_t protocol_version);

// Parses a complete reply; reply_invalid when it holds no 'g'.
Result<InventoryReply, GatewayError> parse_inventory(Reporter& report, std::string_view reply,
                                                     Package& pkg, uint8_t protocol_version);

}  // namespace kestro
