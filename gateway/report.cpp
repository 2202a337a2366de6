// The version report: every package node found on the device with its version
// and what the update did or would do about it, then the nodes the package
// does not know.
#include "gateway/report.h"

#include "util/msg.h"

namespace kestro {

void report_versions(const Inventory& inventory, const Configuration* config) {
    if (config)
        msg_info("--- Configuration %.*s\n", static_cast<int>(config->name.size()),
                 config->name.data());
    else
        msg_info("--- Configuration (unknown)\n");
    msg_info("-- versions\n");
    int others = 0;
    for (const FoundNode& f : inventory) {
        if (!f.flagged_known()) {
            others++;
            continue;
        }
        const Node& node = f.node();
        msg_info("%s", node.cur_version.data());
        if (!(node.flags & NODE_UP_TO_DATE))
            msg_info(" (to %.*s)", static_cast<int>(node.target_version.size()),
                     node.target_version.data());
        else if (node.flags & NODE_UPDATED)
            msg_info(" (from %s)", node.prev_version.data());
        else if (node.image.empty())
            msg_info(" (no update data!)");
        msg_info("\n");
    }
    if (others == 0) return;

    msg_info("-- other\n");
    for (const FoundNode& f : inventory) {
        if (f.flagged_known()) continue;
        const Node& node = f.node();
        msg_info("t'%c' %s @%02X,%02X %s\n", node.kind, node.c_name(), node.addr, node.sub_addr,
                 node.cur_version.data());
    }
}

}  // namespace kestro
