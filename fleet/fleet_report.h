// The end of a fleet run: each gateway's result from what its runs left in
// its folder, the fleet report (fleet.json), the page beside it (fleet.html)
// and the closing table, all from one FleetReport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet_model.h"
#include "fleet/inventory.h"
#include "util/file.h"

namespace kestro::fleet {

// What the fleet knows of one gateway once it is done with it.
struct GatewayRun {
    const Gateway* gateway = nullptr;
    std::string folder;                    // absolute
    std::string sha256;                    // of its package
    std::optional<std::string> skip;       // --resume: why it counts as done
    std::optional<std::string> hold_note;  // why it was not started
    std::vector<std::string> earlier;      // attempt-K folders of this fleet run
    uint32_t attempts = 0;                 // 0: never started
    std::optional<int> exit_status;        // of the last attempt
    std::optional<double> seconds, start_offset_seconds;
};

// The gateway's result, its run reports read from its folder.
GatewayResult gateway_result(const GatewayRun& run);

// Why a run left no report to use, and where to look:
// "no run report (report.json does not exist); see gw1/stderr.txt", the
// file named only when it is there.
std::string no_report_text(const std::string& folder, const std::string& dir,
                           const std::string& problem);

// The closing table: a row per gateway, a line per failed or held-back
// gateway with its cause and message, and the fleet's summary line.
std::string table_text(const FleetReport& report, const std::string& report_path);

// fleet.json and fleet.html written into `out`; what could not be written,
// as messages for the operator.
std::vector<std::string> write_fleet_files(const std::string& out, const FleetReport& report,
                                           const WriteWait& wait);

}  // namespace kestro::fleet
