// Protocol version query and configuration matching.
#pragma once

#include <cstdint>

#include "gateway/error.h"
#include "gateway/inventory.h"
#include "link/link.h"
#include "package/package.h"
#include "util/result.h"

namespace kestro {

inline constexpr uint8_t max_protocol_version = 2;

// The controller's boot protocol version (0 for packages of format 0, which
// predate the query). Errors: command_write, reply_read, reply_invalid,
// version_unreadable, version_unsupported.
Result<uint8_t, GatewayError> query_protocol_version(Link& link, uint8_t format_version);

// The first configuration whose nodes are exactly the package nodes found;
// with one chosen the unknown nodes leave the inventory.
const Configuration* match_configuration(Inventory& inventory, const Package& pkg);

struct InventoryMatch {
    Inventory inventory;
    const Configuration* config = nullptr;
};

// "--- Initial version query", the inventory, the match and the first report.
Result<InventoryMatch, GatewayError> inventory_and_match(Link& link, const Package& pkg,
                                                         uint8_t protocol_version);

}  // namespace kestro
