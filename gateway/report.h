// The version report of the inventory, and what the run did for each node.
#pragma once

#include "gateway/inventory.h"
#include "package/package.h"
#include "util/report.h"

namespace kestro {

// config: the configuration matched, or nullptr ("(unknown)").
void report_versions(Reporter& report, const Inventory& inventory, const Configuration* config);

// What the run did for a node of the inventory.
using NodeOutcome = event::NodeOutcome;
NodeOutcome node_outcome(const FoundNode& found, const NodeState& state);

using OutcomeCounts = event::Counts;
OutcomeCounts count_outcomes(const Inventory& inventory);

// One node event for each line of the inventory: how the run ended for it.
void report_outcomes(Reporter& report, const Inventory& inventory);

}  // namespace kestro
