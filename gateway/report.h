// The version report of the inventory, and what the run did for each node.
#pragma once

#include <string_view>

#include "gateway/inventory.h"
#include "package/package.h"
#include "util/report.h"

namespace kestro {

// config: the configuration matched, or nullptr ("(unknown)").
void report_versions(Reporter& report, const Inventory& inventory, const Configuration* config);

// The warning for a node whose package version (`target`) is lower than
// the one it runs: "HUMa 3.1 -> 3.0 is a downgrade", and whether the site's
// rule held it back.
void warn_downgrade(Reporter& report, std::string_view found, std::string_view target,
                    bool held_back);

// What the run did for a node of the inventory.
using NodeOutcome = event::NodeOutcome;
NodeOutcome node_outcome(const FoundNode& found, const NodeState& state);

using OutcomeCounts = event::Counts;
OutcomeCounts count_outcomes(const Inventory& inventory);

// The cause of the first failed node of the inventory (in its order); none
// when no node failed.
Cause first_failure_cause(const Inventory& inventory);

// One node event for each line of the inventory: how the run ended for it.
void report_outcomes(Reporter& report, const Inventory& inventory);

}  // namespace kestro
