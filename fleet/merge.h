// kestro-fleet report: one report of many fleet runs, such as the results
// folders of a rollout's sites fetched to one machine.
//
// Each fleet output (a folder kestro-fleet wrote with --out) is read by
// read_fleet_output alone: fleet.json is bounded in size and nesting, every
// field the merge uses is checked for its type, and an output that cannot
// be used says why instead of being passed over.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet_model.h"

namespace kestro::fleet {

// The most a fleet.json may hold, and how deep its values may nest (a run
// report inside a gateway's entry is about six levels down).
inline constexpr uint64_t kFleetReportMaxBytes = uint64_t{256} << 20;
inline constexpr int kFleetReportMaxDepth = 64;
// The fleet report version this reader knows.
inline constexpr int64_t kFleetReportVersion = 1;

// How a fleet output was found.
enum class OutputState {
    read,             // fleet.json read, and every gateway's folder is there
    partial,          // fleet.json cut short, or gateways' folders missing
    missing,          // no folder, no fleet.json, or said to be missing
    unknown_version,  // a schema_version this reader does not know
    unreadable,       // not JSON, too large, too deep, a field of the wrong type
};
std::string_view state_word(OutputState s);

// Totals summed over several fleet reports; every gateway ran to exit
// status 0 or was done already.
FleetTotals& operator+=(FleetTotals& into, const FleetTotals& more);
bool all_done(const FleetTotals& totals);

// One gateway of a fleet report, as the merge uses it (the report's object
// for it stays in the report).
struct GatewayEntry {
    std::string name;
    std::string dir;    // relative to the fleet output's folder
    std::string state;  // ran, resumed, not_started
};

// One fleet output, read. `report` holds the fleet report, checked, when
// state is read, or partial with a whole fleet.json; otherwise it is null
// and `reason` says why.
struct FleetOutput {
    std::string site;
    std::string folder;
    OutputState state = OutputState::missing;
    std::string reason;  // empty when read
    // A failure of the system to read fleet.json (not its content).
    bool read_error = false;
    nlohmann::json report;
    std::vector<GatewayEntry> gateways;
    FleetTotals totals;

    // Every gateway done, and the output read whole.
    bool done() const { return state == OutputState::read && all_done(totals); }
};

// The text of a fleet.json, checked: `state` is read, partial (cut short),
// unknown_version or unreadable, with the reason.
FleetOutput parse_fleet_output(std::string_view text);

// FOLDER/fleet.json of the site SITE, read and checked; then, for a
// readable report, whether the folder of each gateway that ran is there.
FleetOutput read_fleet_output(std::string site, std::string folder);

// The exit status of a merge of these outputs (as report_main's).
int rollout_exit_status(std::span<const FleetOutput> sites);
// The page of a merge, and its report (doc/fleet-rollout.schema.json);
// `written` is the time it is made, as "YYYY-MM-DDThh:mm:ssZ". The report
// takes each site's gateways out of its fleet report rather than copy them:
// make the page first.
std::string rollout_page(std::span<const FleetOutput> sites, std::string_view written);
nlohmann::json rollout_report(std::span<FleetOutput> sites, std::string_view written);

// kestro-fleet report ARGS...: the arguments after "report". Returns the
// exit status: 0 every gateway done, 1 a gateway not done or an output not
// read whole, 2 a usage error or a file that could not be read or written.
int report_main(std::span<const char* const> args);

}  // namespace kestro::fleet
