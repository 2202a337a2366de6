// Protocol version query and configuration matching.
//
// The controller firmware answers 'P' with a short text that ends in the end
// mark "z\n"; the two hex digits that stand just before the one character
// preceding the end mark are the boot protocol version. Packages of format 0
// predate the query and always speak version 0.
#include <string_view>

#include "app/session.h"
#include "gateway/command.h"
#include "gateway/inventory.h"
#include "gateway/reply.h"
#include "gateway/report.h"
#include "package/hex.h"
#include "util/msg.h"
#include "util/util.h"

namespace {

enum {
    PROTO_REPLY_SIZE = 31,
    PROTO_REPLY_LIMIT_MS = 1499,  // 1500 ms or more have passed: given up
    PROTO_MAX_VERSION = 2,
};

constexpr std::string_view end_mark = "z\n";

}  // namespace

int proto_query(int handle, update_package* pkg) {
    if (pkg->format_version == 0) {
        pkg->protocol_version = 0;
        return 0;
    }
    msg_info("--- Protocol version query\n");
    util_sleep_ms(200);
    int r = gw_send_command(handle, GW_CMD_PROTOCOL, nullptr, 0);
    if (r < 0) return r;

    uint8_t reply[PROTO_REPLY_SIZE + 1];
    int received = 0;
    int read_result = 0;
    switch (gw_collect_reply(handle, reply, PROTO_REPLY_SIZE, &received, end_mark,
                             PROTO_REPLY_LIMIT_MS, &read_result)) {
        case GW_REPLY_COMPLETE:
            break;
        case GW_REPLY_READ_ERROR:
            msg_error("read %i\n", read_result);
            return -3;
        case GW_REPLY_TIMEOUT:
            if (received == 0) {
                // Firmware without the query stays silent.
                msg_warn("no response, assuming protocol v0.\n");
                pkg->protocol_version = 0;
                return 0;
            }
            msg_error("invalid response!\n");
            return -1;
        case GW_REPLY_FULL:
        default:
            msg_error("invalid response!\n");
            return -1;
    }
    reply[received] = 0;

    // "..VVxz\n": the digits, one character that is not looked at, the end mark.
    // A reply too short to hold them counts as unreadable digits.
    uint8_t version = 0;
    const char* digits = reinterpret_cast<const char*>(reply) + (received >= 5 ? received - 5 : 0);
    if (received < 5 || hex_read_u8(&digits, &version) < 0) {
        msg_error("invalid response!\n");
        return -2;
    }
    pkg->protocol_version = version;
    if (version > PROTO_MAX_VERSION) {
        msg_error("unsupported protocol version %x!\n", version);
        return -1;
    }
    return 0;
}

config_entry* config_match(list_cell* inventory, update_package* pkg) {
    uint32_t known = 0;
    for (const list_cell* c = inventory->next; c; c = c->next)
        if (static_cast<const node_entry*>(c->item)->flags & NODE_KNOWN) known++;

    config_entry* chosen = nullptr;
    for (const list_cell* cc = pkg->configs ? pkg->configs->next : nullptr; cc && !chosen;
         cc = cc->next) {
        auto* config = static_cast<config_entry*>(cc->item);
        if (config->node_count != known) continue;
        bool all_named = true;
        for (const list_cell* c = inventory->next; c && all_named; c = c->next) {
            const auto* node = static_cast<const node_entry*>(c->item);
            if ((node->flags & NODE_KNOWN) && !list_find(config->nodes, node->name))
                all_named = false;
        }
        if (all_named) chosen = config;
    }
    // With a configuration chosen, nodes the package does not know are of no
    // further interest; without one they stay, so the report can list them.
    if (chosen) list_remove_if(inventory, unknown_node_drop);
    return chosen;
}

int inventory_and_match(int handle, update_package* pkg, list_cell** inventory,
                        config_entry** config) {
    msg_info("--- Initial version query\n");
    util_sleep_ms(200);
    list_cell* found = nullptr;
    int r = node_query_inventory(handle, pkg, &found);
    if (r < 0) return r;
    if (r > 0) msg_warn("%i unknown nodes\n", r);
    config_entry* chosen = config_match(found, pkg);
    report_versions(found, chosen ? chosen->name : nullptr);
    *inventory = found;
    *config = chosen;
    return r;
}
