// What a kestro_up run leaves in its folder, read by the fleet through the
// contract's readers: its run report (report.json) and its event stream
// (events.jsonl).
//
// Whatever a run left there is outside input: a report may be missing,
// damaged, huge or nested without end, and a stream may end in a line
// without its line feed. The contract bounds and checks each report and
// line; here the stream is cut into lines without ever holding more than
// one line's limit, and a report that cannot be used gives the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/events.h"
#include "contract/run_report.h"
#include "util/result.h"

namespace kestro::fleet {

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

// The node counts of a run report.
NodeTotals node_totals(const contract::RunRecord& report);

// A cause's word; empty for none.
std::string cause_word(Cause cause);

// The report at `path`, or why there is none to use ("report.json does not
// exist", "report.json: mode: expected a string").
Result<contract::RunRecord, std::string> read_run_report(const std::string& path);

// An event line read, or why it was passed over ("line N: ..."). Neither:
// an event of a type this fleet does not know, left alone.
struct EventRead {
    std::optional<contract::EventLine> event;
    std::string problem;
};

// Cuts a stream that grows into its lines: what ends in a line feed is
// read; the rest waits for more. A line longer than the contract's limit is
// never kept: it is passed over to its line feed. Holds at most that limit.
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
