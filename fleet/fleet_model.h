// The fleet report as typed values: every gateway of the inventory with
// what its runs left, how it ended and why, and the fleet's totals, counted
// once. fleet.json, the closing table and fleet.html are each written from
// it (doc/fleet-report.schema.json).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/run_files.h"
#include "util/result.h"

namespace kestro::fleet {

// The fleet's own cause for a run that left no report it could read.
inline constexpr std::string_view no_report_cause = "no_report";

enum class GatewayState { ran, resumed, not_started };

// How a gateway counts in the fleet's totals.
enum class Verdict { succeeded, failed, stopped, not_started, resumed };

struct EarlierAttempt {
    std::string dir;  // relative to the fleet report's folder
    std::optional<contract::RunRecord> report;
};

struct GatewayResult {
    // From the inventory.
    std::string name;
    int64_t line = 0;
    std::string link, address, mode;
    std::string package_path, package_sha256;
    std::string dir;
    // What the fleet did.
    GatewayState state = GatewayState::ran;
    std::string note;  // why resumed or not started; empty for none
    std::optional<int> exit_status;
    int64_t attempts = 0;
    std::optional<double> seconds, start_offset_seconds;
    std::optional<contract::RunRecord> report;  // of the last attempt
    std::string report_problem;                 // why it has none (with where to look)
    std::vector<EarlierAttempt> earlier;
    // Worked out by settle().
    Verdict verdict = Verdict::failed;
    std::string outcome;
    std::string cause;    // empty for none
    std::string message;  // empty for none
};

struct FleetTotals {
    int64_t gateways = 0, succeeded = 0, failed = 0, stopped = 0, not_started = 0, resumed = 0;
    NodeTotals nodes;  // of the runs of this fleet
};

struct FleetReport {
    std::string version;    // kestro-fleet's
    std::string inventory;  // absolute
    std::string started;    // UTC
    double elapsed_seconds = 0;
    int64_t jobs = 1, retries = 0;
    bool resume = false;
    std::vector<GatewayResult> gateways;
    FleetTotals totals;
    std::string outcome;  // "done", "failed", "stopped"
    int exit_status = 0;
    std::string signal;  // empty: not stopped by one
};

// A gateway's verdict, outcome, cause and message from its state, exit
// status and report: a run without a report it can read is never counted
// as succeeded.
void settle(GatewayResult& g);
// The totals of settled gateways.
FleetTotals count(std::span<const GatewayResult> gateways);

// The totals as fleet.json and the fleet's closing event carry them.
nlohmann::ordered_json totals_json(const FleetTotals& totals);
// fleet.json's text.
std::string fleet_report_json(const FleetReport& report);
// A fleet.json read back (for a page drawn later), or why it cannot be.
Result<FleetReport, std::string> parse_fleet_report(std::string_view text);

// "1 gateway", "2 gateways".
std::string counted(int64_t n, std::string_view one, std::string_view many);

}  // namespace kestro::fleet
