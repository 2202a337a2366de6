// The JSON run report, from the events of the run.
#include "app/run_report.h"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "app/exit_status.h"
#include "app/options.h"
#include "util/file.h"
#include "util/version.h"

namespace kestro {

namespace {

using json = nlohmann::ordered_json;

constexpr int report_schema_version = 1;

// A text, or null.
template <typename T>
json optional_value(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json text_or_null(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

// A cause's word, or null for none.
json cause_value(Cause cause) {
    return cause == Cause::none ? json(nullptr) : json(std::string(cause_name(cause)));
}

std::optional<std::string> copy(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

event::Counts totals(const RunRecord& record) {
    event::Counts counts;
    for (const NodeRecord& r : record.nodes) counts.add(r.result, r.downgrade);
    return counts;
}

}  // namespace

void RunReport::report(const Event& e) {
    RunRecord& r = record_;
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, event::Message>) {
                if (ev.level == Level::error) r.error = std::string(without_line_end(ev.text));
            } else if constexpr (std::is_same_v<T, event::Start>) {
                r.mode = std::string(ev.mode);
                r.package_path = std::string(ev.package);
                r.link_kind = std::string(ev.link_kind);
                r.link_address = std::string(ev.link_address);
                if (ev.line) {
                    r.line_baud = ev.line->baud;
                    r.line_flow = std::string(ev.line->flow);
                }
                r.started_utc = std::string(ev.started_utc);
                r.policy_file = std::string(ev.policy_file);
            } else if constexpr (std::is_same_v<T, event::Package>) {
                r.package_size = ev.size;
                r.package_sha256 = copy(ev.sha256);
            } else if constexpr (std::is_same_v<T, event::Signature>) {
                r.signature = std::string(signature_state_name(ev.state));
                r.signature_key_id = std::string(ev.key_id);
                r.trusted_comment = std::string(ev.trusted_comment);
                r.signature_reason = std::string(ev.reason);
                r.signatures.clear();
                for (const event::SignatureEntry& e : ev.signatures)
                    r.signatures.push_back({std::string(e.file), std::string(e.key_id),
                                            std::string(e.trusted_comment), std::string(e.expires),
                                            std::string(e.reason), e.counted});
            } else if constexpr (std::is_same_v<T, event::Phase>) {
                using Step = event::Phase::Step;
                if (ev.step == Step::controller_found) r.controller = std::string(ev.subject);
                if (ev.step == Step::protocol) r.protocol_version = ev.value;
                if (ev.step == Step::inventory) r.inventory_read = true;
                if (ev.step == Step::configuration && !ev.subject.empty())
                    r.configuration = std::string(ev.subject);
            } else if constexpr (std::is_same_v<T, event::Node>) {
                NodeRecord n;
                n.name = std::string(ev.name);
                n.kind = ev.kind;
                n.address = ev.address;
                n.sub_address = ev.sub_address;
                n.version_before = std::string(ev.version_before);
                n.target_version = copy(ev.target_version);
                n.version_after = copy(ev.version_after);
                n.result = ev.outcome;
                n.downgrade = ev.downgrade;
                n.attempts = ev.attempts;
                n.bytes_sent = ev.bytes_sent;
                n.seconds = static_cast<double>(ev.ms) / 1000.0;
                n.cause = ev.cause;
                r.nodes.push_back(std::move(n));
            } else if constexpr (std::is_same_v<T, event::End>) {
                r.exit_status = ev.exit_status;
                r.cause = ev.cause;
                r.elapsed_s = static_cast<double>(ev.duration_ms) / 1000.0;
            }
        },
        e);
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
            {"result", std::string(outcome_name(r.result))},
            {"cause", cause_value(r.cause)},
            {"downgrade", r.downgrade},
            {"attempts", r.attempts},
            {"bytes_sent", r.bytes_sent},
            {"seconds", r.seconds},
        });
    }
    const event::Counts counts = totals(record);
    json signature = {{"state", record.signature},
                      {"key_id", text_or_null(record.signature_key_id)},
                      {"trusted_comment", text_or_null(record.trusted_comment)},
                      {"reason", text_or_null(record.signature_reason)}};
    json signatures = json::array();
    for (const auto& e : record.signatures)
        signatures.push_back({{"file", e.file},
                              {"key_id", text_or_null(e.key_id)},
                              {"trusted_comment", text_or_null(e.trusted_comment)},
                              {"expires", text_or_null(e.expires)},
                              {"counted", e.counted},
                              {"reason", text_or_null(e.reason)}});
    json report;
    report["schema_version"] = report_schema_version;
    report["tool"] = {{"name", "kestro_up"},
                      {"version", std::string(version_text)},
                      {"build", std::string(build_stamp)}};
    report["started"] = record.started_utc;
    report["elapsed_seconds"] = record.elapsed_s;
    report["mode"] = record.mode;
    report["policy_file"] = text_or_null(record.policy_file);
    report["package"] = {{"path", record.package_path},
                         {"size", optional_value(record.package_size)},
                         {"sha256", optional_value(record.package_sha256)},
                         {"signature", signature},
                         {"signatures", signatures}};
    report["link"] = {{"kind", record.link_kind}, {"address", record.link_address}};
    report["link"]["line"] = nullptr;
    if (record.line_baud)
        report["link"]["line"] = {{"baud", *record.line_baud}, {"flow", record.line_flow}};
    report["controller_image"] = optional_value(record.controller);
    report["protocol_version"] = optional_value(record.protocol_version);
    report["configuration"] = optional_value(record.configuration);
    report["inventory_read"] = record.inventory_read;
    report["nodes"] = nodes;
    report["totals"] = {{"updated", counts.updated},       {"current", counts.current},
                        {"failed", counts.failed},         {"unknown", counts.unknown},
                        {"skipped", counts.skipped},       {"held_back", counts.held_back},
                        {"downgraded", counts.downgraded}, {"state_unknown", counts.state_unknown}};
    report["outcome"] = outcome_text(record.exit_status);
    report["exit_status"] = record.exit_status;
    report["error"] = text_or_null(record.error);
    report["cause"] = cause_value(record.cause);
    // Version texts and names come from the gateway and the package: bytes
    // that are no UTF-8 are replaced rather than failing the report.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool write_report(const RunRecord& record, PendingFile& file, const WriteWait& wait,
                  Reporter& report) {
    std::string text = report_json(record);
    auto written =
        file.commit(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), wait);
    if (!written) {
        report.error(ErrorKind::report, "writing the run report '%s': %s\n", file.path().c_str(),
                     written.error().reason().c_str());
        return false;
    }
    return true;
}

}  // namespace kestro
