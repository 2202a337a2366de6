// The run report (--json): the record of a run, built from its events, and
// its JSON text (doc/run-report.schema.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/file.h"
#include "util/report.h"

namespace kestro {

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
};

struct RunRecord {
    std::string started_utc;
    std::string mode = "update";
    std::string package_path;
    std::optional<uint64_t> package_size;
    std::optional<std::string> package_sha256;  // only computed for a report
    std::string signature = "not_loaded";       // or a state of event::Signature
    std::string signature_key_id;
    std::string trusted_comment;
    std::string signature_reason;  // why it was refused
    // Every signature file read: file, key_id, trusted_comment, expires,
    // reason (empty: null), counted.
    struct SignatureRecord {
        std::string file, key_id, trusted_comment, expires, reason;
        bool counted = false;
    };
    std::vector<SignatureRecord> signatures;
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
    std::string error;          // the last error message, without "Error - " and the line end
    Cause cause = Cause::none;  // of the failure that decided the exit status
    double elapsed_s = 0;
};

// Keeps what the report needs of each event as it goes by.
class RunReport final : public Reporter {
   public:
    void report(const Event& e) override;
    const RunRecord& record() const { return record_; }

   private:
    RunRecord record_;
};

// The report as JSON text.
std::string report_json(const RunRecord& record);

// Writes the report to its file (made when the run began) and renames it into
// place (a FIFO or a device: writes it there, waiting for the reader by
// `wait`); false after an error message to `report`.
bool write_report(const RunRecord& record, PendingFile& file, const WriteWait& wait,
                  Reporter& report);

}  // namespace kestro
