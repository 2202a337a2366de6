// The run report (--json) as a value: what kestro_up writes at the end of
// a run and kestro-fleet reads back, one definition for both
// (contract/events.h says why this layer sits where it does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/events.h"
#include "contract/read_error.h"
#include "util/report.h"
#include "util/result.h"
#include "util/version.h"

namespace kestro::contract {

struct NodeRecord {
    std::string name;
    char kind = 0;
    uint32_t address = 0;
    uint32_t sub_address = 0;
    std::optional<std::string> version_before;  // as the inventory reported it
    std::optional<std::string> target_version;  // the package's (none for an unknown node)
    std::optional<std::string> version_after;   // as last read; none when unknown after a transfer
    event::NodeOutcome result = event::NodeOutcome::skipped;
    bool downgrade = false;  // the package's version is lower than version_before
    int attempts = 0;
    uint64_t bytes_sent = 0;
    double seconds = 0;
    Cause cause = Cause::none;  // why a failed node failed
    bool operator==(const NodeRecord&) const = default;
};

struct RunRecord {
    std::string tool_version = version_text;
    std::string tool_build;  // the build stamp, as -v shows it
    std::string started_utc;
    std::string mode = "update";
    std::string package_path;
    std::optional<uint64_t> package_size;
    std::optional<std::string> package_sha256;  // only computed for a report
    std::string signature = "not_loaded";       // or a state of event::Signature
    std::string signature_key_id;
    std::string trusted_comment;
    std::string signature_reason;  // why it was refused
    std::string link_kind = "serial";
    std::string link_address;
    std::optional<uint32_t> line_baud;  // with line_flow: the serial line set, if any
    std::string line_flow;
    std::string policy_file;  // empty: none was read
    std::optional<std::string> controller;
    std::optional<int> protocol_version;
    std::optional<std::string> configuration;
    bool inventory_read = false;
    std::vector<NodeRecord> nodes;
    // The end.
    int exit_status = 0;
    std::string outcome = "done";  // of the exit status: "done", "failed", ...
    std::string error;             // the last error message, without "Error - " and the line end
    Cause cause = Cause::none;     // of the failure that decided the exit status
    double elapsed_s = 0;
    bool operator==(const RunRecord&) const = default;
};

// The report's schema version (doc/run-report.schema.json): raised when a
// field changes meaning or goes.
inline constexpr int report_schema_version = 1;

// The nodes by their outcome, as the report's totals count them.
Totals totals(const RunRecord& record);

// The report as JSON text, indented, with a line end. Texts that are no
// UTF-8 have their bad bytes replaced rather than failing the report.
std::string run_report_text(const RunRecord& record);

// Reads a report's text. Keys it does not know are left alone; a key whose
// value may be null may also be absent (a report of an earlier release).
// The totals are checked but not kept: totals() counts them from the nodes.
Result<RunRecord, ReadError> read_run_report(std::string_view text);
// The same from a regular file of at most read_limit::report bytes.
Result<RunRecord, ReadError> read_run_report_file(const char* path);

}  // namespace kestro::contract
