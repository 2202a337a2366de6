// The version report: every package node found on the device with its version
// and what the update did or would do about it, then the nodes the package
// does not know.
#include "gateway/report.h"

#include <string_view>

namespace kestro {

void report_versions(Reporter& report, const Inventory& inventory, const Configuration* config) {
    if (config)
        report.info("--- Configuration %.*s\n", static_cast<int>(config->name.size()),
                    config->name.data());
    else
        report.info("--- Configuration (unknown)\n");
    report.info("-- versions\n");
    int others = 0;
    for (const FoundNode& f : inventory) {
        if (!f.flagged_known()) {
            others++;
            continue;
        }
        const Node& node = f.node();
        if (!(node.flags & NODE_UP_TO_DATE))
            report.info("%s (to %.*s)\n", node.cur_version.data(),
                        static_cast<int>(node.target_version.size()), node.target_version.data());
        else if (node.flags & NODE_UPDATED)
            report.info("%s (from %s)\n", node.cur_version.data(), node.prev_version.data());
        else if (node.image.empty())
            report.info("%s (no update data!)\n", node.cur_version.data());
        else
            report.info("%s\n", node.cur_version.data());
    }
    if (others == 0) return;

    report.info("-- other\n");
    for (const FoundNode& f : inventory) {
        if (f.flagged_known()) continue;
        const Node& node = f.node();
        report.info("t'%c' %s @%02X,%02X %s\n", node.kind, node.c_name(), node.addr, node.sub_addr,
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

OutcomeCounts count_outcomes(const Inventory& inventory) {
    OutcomeCounts counts;
    for (const FoundNode& f : inventory) counts.add(node_outcome(f));
    return counts;
}

void report_outcomes(Reporter& report, const Inventory& inventory) {
    for (const FoundNode& found : inventory) {
        const Node& node = found.node();
        event::Node e;
        e.name = node.name();
        e.kind = node.kind;
        e.address = node.addr;
        e.sub_address = node.sub_addr;
        e.version_before = node.prev_version.data();
        if (found.flagged_known()) e.target_version = node.target_version;
        // After an image went out the version is unknown until it is read back.
        if (!(node.flags & NODE_UPDATED) || (node.flags & NODE_VERSION_READ))
            e.version_after = std::string_view(node.cur_version.data());
        e.outcome = node_outcome(found);
        e.attempts = node.stats.attempts;
        e.bytes_sent = node.stats.bytes_sent;
        e.ms = node.stats.ms;
        report.report(e);
    }
}

}  // namespace kestro
