#include "app/event_stream.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "app/exit_status.h"

namespace kestro {

namespace {

using json = nlohmann::ordered_json;

json text(std::string_view s) {
    return json(std::string(s));
}

template <typename T>
json optional_text(const std::optional<T>& s) {
    return s ? text(*s) : json(nullptr);
}

// A message's text without its line end: the stream has one line per event.
std::string_view without_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

json counts_json(const event::Counts& n) {
    return {{"updated", n.updated},
            {"current", n.current},
            {"failed", n.failed},
            {"unknown", n.unknown},
            {"skipped", n.skipped}};
}

// The fields of a phase: what the step is about, by the step.
void phase_fields(json& j, const event::Phase& p) {
    using Step = event::Phase::Step;
    j["phase"] = text(step_name(p.step));
    switch (p.step) {
        case Step::controller:
        case Step::controller_found:
            j["image"] = text(p.subject);
            break;
        case Step::protocol:
            j["version"] = p.value;
            break;
        case Step::inventory:
            j["nodes"] = p.value;
            break;
        case Step::configuration:
            j["name"] = p.subject.empty() ? json(nullptr) : text(p.subject);
            break;
        case Step::node_update:
        case Step::node_verify:
            j["node"] = text(p.subject);
            break;
        case Step::unlock:
        case Step::reset:
        case Step::leave:
        case Step::start:
            break;
    }
}

}  // namespace

std::string event_json(const Event& e, int64_t ms) {
    json j;
    j["ms"] = ms;
    bool written = true;
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, event::Message>) {
                if (ev.level != Level::warning && ev.level != Level::error) {
                    written = false;
                    return;
                }
                j["type"] = ev.level == Level::warning ? "warning" : "error";
                j["kind"] = text(kind_name(ev.kind));
                j["message"] = text(without_line_end(ev.text));
            } else if constexpr (std::is_same_v<T, event::Start>) {
                j["type"] = "start";
                j["mode"] = text(ev.mode);
                j["package"] = text(ev.package);
                j["link"] = {{"kind", text(ev.link_kind)}, {"address", text(ev.link_address)}};
                j["started"] = text(ev.started_utc);
            } else if constexpr (std::is_same_v<T, event::Package>) {
                j["type"] = "package";
                j["size"] = ev.size;
                j["sha256"] = optional_text(ev.sha256);
            } else if constexpr (std::is_same_v<T, event::Signature>) {
                j["type"] = "signature";
                j["state"] = text(signature_state_name(ev.state));
                j["key_id"] = ev.key_id.empty() ? json(nullptr) : text(ev.key_id);
                j["trusted_comment"] =
                    ev.trusted_comment.empty() ? json(nullptr) : text(ev.trusted_comment);
                j["reason"] = ev.reason.empty() ? json(nullptr) : text(ev.reason);
            } else if constexpr (std::is_same_v<T, event::Phase>) {
                j["type"] = "phase";
                phase_fields(j, ev);
            } else if constexpr (std::is_same_v<T, event::Progress>) {
                if (!ev.tenth && !ev.done) {
                    written = false;
                    return;
                }
                j["type"] = "progress";
                j["image"] = text(ev.image);
                j["bytes"] = ev.bytes;
                j["total"] = ev.total ? json(*ev.total) : json(nullptr);
                j["retries"] = ev.retries;
                j["done"] = ev.done;
            } else if constexpr (std::is_same_v<T, event::Node>) {
                j["type"] = "node";
                j["name"] = text(ev.name);
                j["kind"] = std::string(1, ev.kind);
                j["address"] = ev.address;
                j["sub_address"] = ev.sub_address;
                j["version_before"] = text(ev.version_before);
                j["target_version"] = optional_text(ev.target_version);
                j["version_after"] = optional_text(ev.version_after);
                j["result"] = text(outcome_name(ev.outcome));
                j["attempts"] = ev.attempts;
                j["bytes_sent"] = ev.bytes_sent;
                j["seconds"] = static_cast<double>(ev.ms) / 1000.0;
            } else if constexpr (std::is_same_v<T, event::End>) {
                j["type"] = "end";
                j["exit_status"] = ev.exit_status;
                j["outcome"] = outcome_text(ev.exit_status);
                j["totals"] = ev.nodes ? counts_json(*ev.nodes) : json(nullptr);
                j["seconds"] = static_cast<double>(ev.duration_ms) / 1000.0;
            } else {
                // The echo, the perror lines and the live line are the terminal's.
                written = false;
            }
        },
        e);
    if (!written) return {};
    // Names and version texts come from the gateway and the package: bytes
    // that are no UTF-8 are replaced rather than failing the line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

EventStream::EventStream(int fd, bool owned, Clock& clock, int32_t start_ms)
    : fd_(fd), owned_(owned), clock_(clock), start_ms_(start_ms) {}

EventStream::~EventStream() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void EventStream::report(const Event& e) {
    if (failed_ != 0) return;
    std::string line = event_json(e, clock_.elapsed_ms(start_ms_));
    if (line.empty()) return;
    line += '\n';
    write_line(std::move(line));
}

// One write per event, so that a reader never sees half a line from a
// complete write, and nothing waits in a buffer of ours.
void EventStream::write_line(std::string line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t r = ::write(fd_, line.data() + done, line.size() - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            failed_ = errno;
            return;
        }
        done += static_cast<size_t>(r);
    }
}

}  // namespace kestro
