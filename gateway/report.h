// The version report of the inventory, and what the run did for each node.
#pragma once

#include "gateway/inventory.h"
#include "package/package.h"

namespace kestro {

// config: the configuration matched, or nullptr ("(unknown)").
void report_versions(const Inventory& inventory, const Configuration* config);

// What the run did for a node of the inventory.
enum class NodeOutcome {
    updated,  // an image went out and the node reports the package's version
    current,  // it reported the package's version already
    failed,   // updates were tried and did not bring it up to date
    unknown,  // the package has no record of it
    skipped,  // outdated, but not updated in this run (the mode, a stop, no image)
};
NodeOutcome node_outcome(const FoundNode& found);
const char* outcome_name(NodeOutcome outcome);

struct OutcomeCounts {
    int updated = 0;
    int current = 0;
    int failed = 0;
    int unknown = 0;
    int skipped = 0;
    void add(NodeOutcome outcome);
};
OutcomeCounts count_outcomes(const Inventory& inventory);

}  // namespace kestro
