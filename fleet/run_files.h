// What a kestro_up run leaves in its folder, read by the fleet: its run
// report (report.json) and its event stream (events.jsonl), as typed values.
//
// Whatever a run left there is outside input: a report may be damaged, of
// another version, huge or nested without end, and a stream may end in a
// line without its line feed. Every read here is bounded (the report's size
// and nesting, an event line's length) and every field is checked for its
// type and range. A report that cannot be read gives the reason instead of a
// result; an event line that cannot be read is passed over with the reason.
// No other file of the fleet names a field of these files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestro::fleet {

// The longest event line read; a longer one is skipped to its line feed.
inline constexpr size_t event_line_limit = size_t{64} << 10;
// The largest run report read (a report of thousands of nodes is far less).
inline constexpr uint64_t run_report_limit = uint64_t{4} << 20;
// The deepest nesting of arrays and objects read in a report or an event.
inline constexpr int json_depth_limit = 16;

// A run's node counts, by result.
struct NodeTotals {
    int64_t updated = 0;
    int64_t current = 0;
    int64_t failed = 0;
    int64_t unknown = 0;
    int64_t skipped = 0;
    int64_t held_back = 0;
    int64_t state_unknown = 0;
    // Nodes a view found to differ from the package: a view run's skipped ones.
    int64_t outdated = 0;
    NodeTotals& operator+=(const NodeTotals& other);
};

// One node of a run report.
struct NodeResult {
    std::string name;
    std::string result;  // "updated", "current", "failed", ...
    std::string cause;   // why a failed node failed; empty for none
};

// A run report, as far as the fleet uses it.
struct RunResult {
    int exit_status = 0;
    std::string outcome;  // "done", "failed", ...
    std::string mode;     // "update", "view", "reset", "stop", "interactive"
    std::string started;  // UTC, as the run wrote it
    double elapsed_seconds = 0;
    std::string package_sha256;  // empty when not computed
    bool inventory_read = false;
    std::vector<NodeResult> nodes;
    std::optional<NodeTotals> totals;  // none: the report has no counts
    std::string error;                 // the last error message; empty for none
    std::string cause;                 // why the run failed; empty for none
    // The report as it was read, for the fleet report to carry.
    nlohmann::ordered_json document;
};

// The report in `text`, or why it cannot be used ("... is not ...").
Result<RunResult, std::string> parse_run_report(std::string_view text);
// The same for a report already parsed (the one a fleet report carries).
Result<RunResult, std::string> run_result_of(const nlohmann::ordered_json& report);
// The report at `path`, or why there is none to use ("report.json does not
// exist", "report.json: ...").
Result<RunResult, std::string> read_run_report(const std::string& path);

// One line of an event stream, as far as the fleet uses it.
struct RunEvent {
    std::string type;  // "start", "phase", "progress", "node", "warning", "error", "end"
    int64_t ms = 0;
    std::string phase;                             // phase
    std::string image;                             // phase (controller), progress
    std::string node;                              // phase (node_update, node_verify)
    std::string name;                              // node; phase (configuration)
    std::string result;                            // node
    std::string message;                           // warning, error
    std::string cause;                             // warning, error, node, end; empty for none
    std::string outcome;                           // end
    std::optional<int64_t> bytes, total, retries;  // progress
    std::optional<int64_t> exit_status;            // end
    std::optional<double> seconds;                 // end
    // The line as it was read, passed on into the fleet's own stream.
    nlohmann::ordered_json document;
};

// The event of one line (without its line feed), or why it is passed over.
Result<RunEvent, std::string> parse_event_line(std::string_view line);

// An event line read, or why it was passed over ("line N: ...").
struct EventRead {
    std::optional<RunEvent> event;
    std::string problem;
};

// Cuts a stream that grows into its lines: what ends in a line feed is
// read; the rest waits for more. A line longer than event_line_limit is
// never kept: it is passed over to its line feed. Holds at most
// event_line_limit bytes.
class EventLines {
   public:
    // The lines that `bytes` completed.
    std::vector<EventRead> feed(std::string_view bytes);
    // At the stream's end: a last line without its line feed, if any.
    std::optional<EventRead> finish();

   private:
    std::string pending_;
    bool skipping_ = false;  // within a line found too long
    uint64_t line_ = 0;      // lines begun so far
};

// The events of a stream file, with the reasons of the lines passed over;
// a missing file has none.
std::vector<EventRead> read_event_file(const std::string& path);

}  // namespace kestro::fleet
