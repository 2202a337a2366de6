// The JSON run report, from the events of the run.
#include "app/run_report.h"

#include <type_traits>

#include "app/exit_status.h"
#include "app/options.h"
#include "util/file.h"

namespace kestro {

namespace {

// Turns an optional view into an owned optional string, keeping an absent text distinct from an
// empty one, so the record holds its own copy rather than a view into the event.
std::optional<std::string> copy(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

// The build stamp is set once at construction; every other field keeps its default until an event
// of the matching kind fills it.
RunReport::RunReport() {
    record_.tool_build = build_stamp;
}

// Folds one event into the record. Each event kind writes only its own fields, so a later event of
// the same kind overwrites the earlier values. Node events are the exception: they accumulate, one
// entry each, in the order they arrive.
void RunReport::report(const Event& e) {
    contract::RunRecord& r = record_;
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, event::Message>) {
                // Only error-level messages count, and each replaces the one before, so the record
                // keeps the last error, with its line ending stripped.
                if (ev.level == Level::error) r.error = std::string(without_line_end(ev.text));
            } else if constexpr (std::is_same_v<T, event::Start>) {
                r.mode = std::string(ev.mode);
                r.package_path = std::string(ev.package);
                r.link_kind = std::string(ev.link_kind);
                r.link_address = std::string(ev.link_address);
                // Line settings come only with some links; without them, baud and flow stay at
                // their defaults.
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
            } else if constexpr (std::is_same_v<T, event::Phase>) {
                using Step = event::Phase::Step;
                // The step chooses which single field a Phase event sets; a configuration step
                // with an empty subject leaves any earlier configuration in place.
                if (ev.step == Step::controller_found) r.controller = std::string(ev.subject);
                if (ev.step == Step::protocol) r.protocol_version = ev.value;
                if (ev.step == Step::inventory) r.inventory_read = true;
                if (ev.step == Step::configuration && !ev.subject.empty())
                    r.configuration = std::string(ev.subject);
            } else if constexpr (std::is_same_v<T, event::Node>) {
                contract::NodeRecord n;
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
                // Milliseconds become seconds as a double, for example 2500 ms gives 2.5.
                n.seconds = static_cast<double>(ev.ms) / 1000.0;
                n.cause = ev.cause;
                r.nodes.push_back(std::move(n));
            } else if constexpr (std::is_same_v<T, event::End>) {
                r.exit_status = ev.exit_status;
                // The outcome text is derived from the exit status instead of being carried by the
                // event, so the two fields cannot disagree within the record.
                r.outcome = outcome_text(ev.exit_status);
                r.cause = ev.cause;
                r.elapsed_s = static_cast<double>(ev.duration_ms) / 1000.0;
            }
        },
        e);
}

std::string report_json(const contract::RunRecord& record) {
    return contract::run_report_text(record);
}

bool write_report(const contract::RunRecord& record, PendingFile& file, const WriteWait& wait,
                  Reporter& report) {
    std::string text = report_json(record);
    auto written =
        file.commit(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), wait);
    // On a failed commit, the reason and the file's path go out as a report error, and the caller
    // gets only false.
    if (!written) {
        report.error(ErrorKind::report, "writing the run report '%s': %s\n", file.path().c_str(),
                     written.error().reason().c_str());
        return false;
    }
    return true;
}

}  // namespace kestro
