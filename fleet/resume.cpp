/*
 * Decides from a gateway's earlier run report whether --resume may skip it; plan_runs stores the
 * returned text as that run's skip note.
 */
#include "fleet/resume.h"

#include <algorithm>

namespace kestro::fleet {

std::optional<std::string> resume_verdict(const contract::RunRecord& report,
                                          std::string_view sha256, RunMode mode) {
    if (report.exit_status != 0 || report.package_sha256 != sha256 ||
        report.mode != mode_name(mode))
        return std::nullopt;
    // Only update and view runs are checked node by node; a run in any other mode counts as done
    // on status, package and mode alone.
    if (mode == RunMode::update || mode == RunMode::view) {
        const auto up_to_date = [](const contract::NodeRecord& n) {
            return n.result == event::NodeOutcome::updated ||
                   n.result == event::NodeOutcome::current;
        };
        // The empty check is needed because all_of over no nodes would be true.
        if (!report.inventory_read || report.nodes.empty() ||
            !std::all_of(report.nodes.begin(), report.nodes.end(), up_to_date))
            return std::nullopt;
    }
    // A report without a start time still counts as done, shown as "?".
    return "done at " + (report.started_utc.empty() ? std::string("?") : report.started_utc);
}

}  // namespace kestro::fleet
