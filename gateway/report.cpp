// The version report: every package node found on the device with its version
// and what the update did or would do about it, then the nodes the package
// does not know.
#include "gateway/report.h"

#include <string_view>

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

NodeOutcome node_outcome(const FoundNode& found) {
    if (!found.flagged_known()) return NodeOutcome::unknown;
    const Node& node = found.node();
    if (node.flags & NODE_UP_TO_DATE) {
        if (node.flags & NODE_UPDATED) return NodeOutcome::updated;
        // Up to date by its version text, or left as it is for want of an image.
        return std::string_view(node.cur_version.data()) == node.target_version
                   ? NodeOutcome::current
                   : NodeOutcome::skipped;
    }
    return node.stats.attempts > 0 ? NodeOutcome::failed : NodeOutcome::skipped;
}

const char* outcome_name(NodeOutcome outcome) {
    switch (outcome) {
        case NodeOutcome::updated:
            return "updated";
        case NodeOutcome::current:
            return "current";
        case NodeOutcome::failed:
            return "failed";
        case NodeOutcome::unknown:
            return "unknown";
        case NodeOutcome::skipped:
            return "skipped";
    }
    return "?";
}

void OutcomeCounts::add(NodeOutcome outcome) {
    switch (outcome) {
        case NodeOutcome::updated:
            updated++;
            break;
        case NodeOutcome::current:
            current++;
            break;
        case NodeOutcome::failed:
            failed++;
            break;
        case NodeOutcome::unknown:
            unknown++;
            break;
        case NodeOutcome::skipped:
            skipped++;
            break;
    }
}

OutcomeCounts count_outcomes(const Inventory& inventory) {
    OutcomeCounts counts;
    for (const FoundNode& f : inventory) counts.add(node_outcome(f));
    return counts;
}

}  // namespace kestro
