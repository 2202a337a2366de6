#include "fleet/resume.h"

#include <algorithm>

namespace kestro::fleet {

std::optional<std::string> resume_verdict(const RunResult& report, std::string_view sha256,
                                          RunMode mode) {
    if (report.exit_status != 0 || report.package_sha256 != sha256 ||
        report.mode != mode_name(mode))
        return std::nullopt;
    if (mode == RunMode::update || mode == RunMode::view) {
        const auto up_to_date = [](const NodeResult& n) {
            return n.result == "updated" || n.result == "current";
        };
        if (!report.inventory_read || report.nodes.empty() ||
            !std::all_of(report.nodes.begin(), report.nodes.end(), up_to_date))
            return std::nullopt;
    }
    return "done at " + (report.started.empty() ? std::string("?") : report.started);
}

}  // namespace kestro::fleet
