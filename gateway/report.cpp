// The version report: every package node found on the device with its version
// and what the update did or would do about it, then the nodes the package
// does not know.
#include "gateway/report.h"

#include <string_view>

#include "gateway/version_order.h"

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
        if (!f.known()) {
            others++;
            continue;
        }
        const Node& node = f.node();
        const NodeState& state = inventory.state(f);
        if (!(state.flags & NODE_UP_TO_DATE))
            report.info("%s (to %.*s)\n", state.cur_version.data(),
                        static_cast<int>(node.target_version.size()), node.target_version.data());
        else if (state.flags & NODE_UPDATED)
            report.info("%s (from %s)\n", state.cur_version.data(), state.prev_version.data());
        else if (node.image.empty())
            report.info("%s (no update data!)\n", state.cur_version.data());
        else
            report.info("%s\n", state.cur_version.data());
    }
    if (others == 0) return;

    report.info("-- other\n");
    for (const FoundNode& f : inventory) {
        if (f.known()) continue;
        const Node& node = f.node();
        const NodeState& state = inventory.state(f);
        report.info("t'%c' %s @%02X,%02X %s\n", node.kind, node.c_name(), node.addr, node.sub_addr,
                    state.cur_version.data());
    }
}

void warn_downgrade(Reporter& report, std::string_view found, std::string_view target,
                    bool held_back) {
    auto from = version_parts(found);
    auto to = version_parts(target);
    if (!from || !to) return;
    report.warn(ErrorKind::downgrade, held_back ? Cause::downgrade_refused : Cause::downgrade,
                "%.*s %.*s -> %.*s is a downgrade%s\n", static_cast<int>(from->name.size()),
                from->name.data(), static_cast<int>(from->version.size()), from->version.data(),
                static_cast<int>(to->version.size()), to->version.data(),
                held_back ? ": held back, downgrades are refused" : "");
}

NodeOutcome node_outcome(const FoundNode& found, const NodeState& state) {
    if (!found.known()) return NodeOutcome::unknown;
    const Node& node = found.node();
    if (state.flags & NODE_UP_TO_DATE) {
        if (state.flags & NODE_UPDATED) return NodeOutcome::updated;
        // Up to date by its version text, or left as it is for want of an image.
        return std::string_view(state.cur_version.data()) == node.target_version
                   ? NodeOutcome::current
                   : NodeOutcome::skipped;
    }
    // An image went out and the node said nothing about it since.
    if ((state.flags & NODE_UPDATED) && !(state.flags & NODE_VERSION_READ))
        return NodeOutcome::state_unknown;
    // Its version text was never read whole (longer than 63 characters): a
    // line of the inventory that gave no node with a version, as the count of
    // unknown nodes after the inventory has it too.
    if (!(state.flags & NODE_VERSION_READ)) return NodeOutcome::unknown;
    if (state.stats.attempts > 0) return NodeOutcome::failed;
    return state.flags & NODE_HELD_BACK ? NodeOutcome::held_back : NodeOutcome::skipped;
}

OutcomeCounts count_outcomes(const Inventory& inventory) {
    OutcomeCounts counts;
    for (const FoundNode& f : inventory) {
        const NodeState& state = inventory.state(f);
        counts.add(node_outcome(f, state), state.flags & NODE_DOWNGRADE);
    }
    return counts;
}

Cause first_failure_cause(const Inventory& inventory) {
    for (const FoundNode& f : inventory) {
        const NodeState& state = inventory.state(f);
        if (node_outcome(f, state) == NodeOutcome::failed && state.cause != Cause::none)
            return state.cause;
    }
    return Cause::none;
}

void report_outcomes(Reporter& report, const Inventory& inventory) {
    for (const FoundNode& found : inventory) {
        const Node& node = found.node();
        const NodeState& state = inventory.state(found);
        event::Node e;
        e.name = node.name();
        e.kind = node.kind;
        e.address = node.addr;
        e.sub_address = node.sub_addr;
        e.version_before = state.prev_version.data();
        if (found.known()) e.target_version = node.target_version;
        // After an image went out the version is unknown until it is read back.
        if (!(state.flags & NODE_UPDATED) || (state.flags & NODE_VERSION_READ))
            e.version_after = std::string_view(state.cur_version.data());
        e.outcome = node_outcome(found, state);
        if (e.outcome == NodeOutcome::failed) e.cause = state.cause;
        e.downgrade = state.flags & NODE_DOWNGRADE;
        e.attempts = state.stats.attempts;
        e.bytes_sent = state.stats.bytes_sent;
        e.ms = state.stats.ms;
        report.report(e);
    }
}

}  // namespace kestro
