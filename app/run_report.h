// The record of a run, and what is made of it at the end: the closing
// summary line and the machine-readable run report (--json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/inventory.h"
#include "gateway/report.h"
#include "link/open.h"

namespace kestro {

class Session;

enum class SignatureState {
    not_loaded,   // the run ended before the package was read
    not_checked,  // no trusted key configured
    verified,
    refused,
};

struct NodeRecord {
    std::string name;
    char kind = 0;
    uint32_t address = 0;
    uint32_t sub_address = 0;
    std::optional<std::string> version_before;  // as the inventory reported it
    std::optional<std::string> target_version;  // the package's (none for an unknown node)
    std::optional<std::string> version_after;   // as last read; none when unknown after a transfer
    NodeOutcome result = NodeOutcome::skipped;
    int attempts = 0;
    uint64_t bytes_sent = 0;
    double seconds = 0;
};

struct RunRecord {
    std::string started_utc;  // ISO 8601, e.g. "2026-12-17T05:01:02Z"
    int32_t started_ms = 0;   // clock reading at the start
    char mode = 'u';
    std::string package_path;
    std::optional<uint64_t> package_size;
    std::optional<std::string> package_sha256;  // only computed for a report
    SignatureState signature = SignatureState::not_loaded;
    std::string signature_key_id;
    std::string trusted_comment;
    std::string signature_reason;  // why it was refused
    LinkKind link_kind = LinkKind::serial;
    std::string link_address;
    // What the session learned (see Session).
    std::optional<std::string> controller;
    std::optional<int> protocol_version;
    std::optional<std::string> configuration;
    bool inventory_read = false;
    std::vector<NodeRecord> nodes;
    // The end.
    int exit_status = 0;
    std::string error;  // the last error message, without "Error - " and the line end
    double elapsed_s = 0;
};

// Starts the record: the start time, the mode and the link as the command line gives them.
RunRecord start_record(char mode, const LinkSettings& link);

// Copies what the session learned into the record.
void record_session(RunRecord& record, const Session& session);

// Sets the exit status, the last error message and the elapsed time.
void finish_record(RunRecord& record, int exit_status);

// The outcome of a run by its exit status: "done", "failed", "refused",
// "link unusable" or "stopped".
const char* outcome_text(int exit_status);

// "--- Summary: ..." (shown in quiet mode too, and logged).
void show_summary(const RunRecord& record);

// The report as JSON text (see doc/run-report.schema.json).
std::string report_json(const RunRecord& record);

// Writes the report to `path` atomically; false after an error message.
bool write_report(const RunRecord& record, const std::string& path);

}  // namespace kestro
