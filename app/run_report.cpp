// The closing summary and the JSON run report.
#include "app/run_report.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "app/exit_status.h"
#include "app/options.h"
#include "app/session.h"
#include "util/clock.h"
#include "util/file.h"
#include "util/msg.h"
#include "util/version.h"

namespace kestro {

namespace {

using json = nlohmann::ordered_json;

constexpr int report_schema_version = 1;

const char* mode_name(char mode) {
    switch (mode) {
        case 'r':
            return "reset";
        case 's':
            return "stop";
        case 'v':
            return "view";
        case 'i':
            return "interactive";
        default:
            return "update";
    }
}

const char* signature_state_name(SignatureState s) {
    switch (s) {
        case SignatureState::not_loaded:
            return "not_loaded";
        case SignatureState::not_checked:
            return "not_checked";
        case SignatureState::verified:
            return "verified";
        case SignatureState::refused:
            return "refused";
    }
    return "?";
}

// A text, or null.
template <typename T>
json optional_value(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json text_or_null(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

NodeRecord node_record(const FoundNode& found) {
    const Node& node = found.node();
    NodeRecord r;
    r.name = std::string(node.name());
    r.kind = node.kind;
    r.address = node.addr;
    r.sub_address = node.sub_addr;
    r.version_before = std::string(node.prev_version.data());
    if (found.flagged_known()) r.target_version = std::string(node.target_version);
    // After an image went out the version is unknown until it is read back.
    if (!(node.flags & NODE_UPDATED) || (node.flags & NODE_VERSION_READ))
        r.version_after = std::string(node.cur_version.data());
    r.result = node_outcome(found);
    r.attempts = node.stats.attempts;
    r.bytes_sent = node.stats.bytes_sent;
    r.seconds = static_cast<double>(node.stats.ms) / 1000.0;
    return r;
}

OutcomeCounts totals(const RunRecord& record) {
    OutcomeCounts counts;
    for (const NodeRecord& r : record.nodes) counts.add(r.result);
    return counts;
}

}  // namespace

RunRecord start_record(char mode, const LinkSettings& link) {
    RunRecord record;
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    record.started_utc = text;
    record.started_ms = now_ms();
    record.mode = mode ? mode : 'u';
    record.link_kind = link.kind;
    if (link.name)
        record.link_address = std::string(*link.name);
    else if (link.kind == LinkKind::serial)
        record.link_address = "/dev/ttyUSB0";
    return record;
}

void record_session(RunRecord& record, const Session& session) {
    if (const Controller* c = session.controller()) record.controller = std::string(c->name);
    if (auto v = session.protocol_version()) record.protocol_version = *v;
    if (const Configuration* c = session.configuration())
        record.configuration = std::string(c->name);
    record.inventory_read = session.inventory_read();
    record.nodes.clear();
    for (const FoundNode& f : session.inventory()) record.nodes.push_back(node_record(f));
}

void finish_record(RunRecord& record, int exit_status) {
    record.exit_status = exit_status;
    std::string error = msg_last_error();
    if (error.rfind("Error - ", 0) == 0) error.erase(0, 8);
    while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
    record.error = error;
    record.elapsed_s = static_cast<double>(elapsed_ms(record.started_ms)) / 1000.0;
}

const char* outcome_text(int exit_status) {
    if (exit_status == exit_ok) return "done";
    if (exit_status == exit_link_unusable) return "link unusable";
    if (exit_status == exit_signature_refused) return "refused";
    if (exit_status > 128) return "stopped";
    return "failed";
}

void show_summary(const RunRecord& record) {
    char nodes[160];
    if (!record.inventory_read) {
        snprintf(nodes, sizeof nodes, "no nodes read");
    } else {
        OutcomeCounts n = totals(record);
        int len = snprintf(nodes, sizeof nodes, "%i updated, %i current, %i failed, %i unknown",
                           n.updated, n.current, n.failed, n.unknown);
        if (n.skipped > 0)
            snprintf(nodes + len, sizeof nodes - static_cast<size_t>(len), ", %i skipped",
                     n.skipped);
    }
    msg_notice("--- Summary: %s (exit status %i): %s, %.1f s\n", outcome_text(record.exit_status),
               record.exit_status, nodes, record.elapsed_s);
}

std::string report_json(const RunRecord& record) {
    json nodes = json::array();
    for (const NodeRecord& r : record.nodes) {
        nodes.push_back({
            {"name", r.name},
            {"kind", std::string(1, r.kind)},
            {"address", r.address},
            {"sub_address", r.sub_address},
            {"version_before", optional_value(r.version_before)},
            {"target_version", optional_value(r.target_version)},
            {"version_after", optional_value(r.version_after)},
            {"result", outcome_name(r.result)},
            {"attempts", r.attempts},
            {"bytes_sent", r.bytes_sent},
            {"seconds", r.seconds},
        });
    }
    const OutcomeCounts counts = totals(record);
    json signature = {{"state", signature_state_name(record.signature)},
                      {"key_id", text_or_null(record.signature_key_id)},
                      {"trusted_comment", text_or_null(record.trusted_comment)},
                      {"reason", text_or_null(record.signature_reason)}};
    json report;
    report["schema_version"] = report_schema_version;
    report["tool"] = {{"name", "kestro_up"},
                      {"version", std::string(version_text)},
                      {"build", std::string(build_stamp)}};
    report["started"] = record.started_utc;
    report["elapsed_seconds"] = record.elapsed_s;
    report["mode"] = mode_name(record.mode);
    report["package"] = {{"path", record.package_path},
                         {"size", optional_value(record.package_size)},
                         {"sha256", optional_value(record.package_sha256)},
                         {"signature", signature}};
    report["link"] = {{"kind", record.link_kind == LinkKind::telnet ? "telnet" : "serial"},
                      {"address", record.link_address}};
    report["controller_image"] = optional_value(record.controller);
    report["protocol_version"] = optional_value(record.protocol_version);
    report["configuration"] = optional_value(record.configuration);
    report["inventory_read"] = record.inventory_read;
    report["nodes"] = nodes;
    report["totals"] = {{"updated", counts.updated},
                        {"current", counts.current},
                        {"failed", counts.failed},
                        {"unknown", counts.unknown},
                        {"skipped", counts.skipped}};
    report["outcome"] = outcome_text(record.exit_status);
    report["exit_status"] = record.exit_status;
    report["error"] = text_or_null(record.error);
    // Version texts and names come from the gateway and the package: bytes
    // that are no UTF-8 are replaced rather than failing the report.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool write_report(const RunRecord& record, const std::string& path) {
    std::string text = report_json(record);
    auto written = write_file_atomically(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!written) {
        msg_error("writing the run report '%s': %s\n", path.c_str(),
                  written.error().reason().c_str());
        return false;
    }
    return true;
}

}  // namespace kestro
