// The version report: every package node found on the device with its version
// and what the update did or would do about it, then the nodes the package
// does not know.
#include "gateway/report.h"

#include "util/msg.h"

void report_versions(const list_cell* inventory, const char* config_name) {
    msg_info("--- Configuration %s\n", config_name ? config_name : "(unknown)");
    msg_info("-- versions\n");
    int others = 0;
    for (const list_cell* cell = inventory->next; cell; cell = cell->next) {
        const auto* node = static_cast<const node_entry*>(cell->item);
        if (!(node->flags & NODE_KNOWN)) {
            others++;
            continue;
        }
        msg_info("%s", node->cur_version);
        if (!(node->flags & NODE_UP_TO_DATE))
            msg_info(" (to %s)", node->target_version);
        else if (node->flags & NODE_UPDATED)
            msg_info(" (from %s)", node->prev_version);
        else if (node->image_len == 0)
            msg_info(" (no update data!)");
        msg_info("\n");
    }
    if (others == 0) return;

    msg_info("-- other\n");
    for (const list_cell* cell = inventory->next; cell; cell = cell->next) {
        const auto* node = static_cast<const node_entry*>(cell->item);
        if (node->flags & NODE_KNOWN) continue;
        msg_info("t'%c' %s @%02X,%02X %s\n", node->kind, node->name, node->addr, node->sub_addr,
                 node->cur_version);
    }
}
