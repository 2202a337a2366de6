// Updating one node: 'Y', XMODEM, end mark, 'V' read-back, with retries.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "gateway/error.h"
#include "gateway/inventory.h"
#include "link/link.h"
#include "package/package.h"
#include "util/result.h"

namespace kestro {

// How an update ended that did not break the link.
enum class NodeResult {
    up_to_date,  // the node reports the package's version
    given_up,    // the retries ran out; the run goes on with the other nodes
};

// node_link_broken after "comms broken, node %s at unknown state!".
Result<NodeResult, GatewayError> update_node(Link& link, const Node& node, NodeState& state,
                                             uint8_t protocol_version);
// update_node for every pending node of the inventory, in order, until one
// breaks the link; the number of nodes given up.
Result<int, GatewayError> update_pending(Link& link, Inventory& inventory,
                                         uint8_t protocol_version);

// Payload of 'Y' and 'V': the address and sub-address, 8 bytes with protocol
// version 1 (two 32-bit masks, big-endian), else 2.
struct AddressPayload {
    std::array<uint8_t, 8> bytes{};
    size_t len = 0;
    std::span<const uint8_t> view() const { return {bytes.data(), len}; }
};
AddressPayload node_address_payload(const Node& node, uint8_t protocol_version);

// Checks a 'V' line for the node's name at its offset; copies the version
// into the state's cur_version and sets NODE_VERSION_READ. False after the
// warning "wrong verstr ..." when the name is not there.
bool check_version_line(Reporter& report, const Node& node, NodeState& state, std::string_view line,
                        uint8_t protocol_version);

}  // namespace kestro
