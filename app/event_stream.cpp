/*
 * Picks the run's events that the event stream carries, turns each into its contract value and
 * writes it as one JSON line to a descriptor. streamed decides which events have a line,
 * stream_event maps each kind to its contract value, and event_json adds the time in milliseconds.
 * EventStream::report stamps each line with the time since the start, writes it, and writes
 * nothing more after the first failed write. Texts are copied out of the events' views, so the
 * contract values own their strings.
 */
#include "app/event_stream.h"

#include <unistd.h>

#include <type_traits>

#include "app/exit_status.h"

namespace kestro {

namespace {

std::optional<std::string> unless_empty(std::string_view s) {
    // An empty text becomes an absent field rather than an empty one.
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

std::optional<std::string> copy(std::optional<std::string_view> s) {
    // An absent text stays absent, and a present one is copied even when it is empty.
    if (!s) return std::nullopt;
    return std::string(*s);
}

}  // namespace

std::vector<contract::SignatureEntry> signature_entries(
    std::span<const event::SignatureEntry> entries) {
    // One contract entry per event entry, in the same order; the file name is always present, the
    // other texts only when they are not empty.
    std::vector<contract::SignatureEntry> out;
    for (const event::SignatureEntry& e : entries)
        out.push_back({std::string(e.file), unless_empty(e.key_id), unless_empty(e.trusted_comment),
                       unless_empty(e.expires), e.counted, unless_empty(e.reason)});
    return out;
}

namespace {}  // namespace

bool EventStream::streamed(const Event& e) {
    // Only warnings and errors are streamed; info lines and notices stay with the console.
    if (const auto* m = std::get_if<event::Message>(&e))
        return m->level == Level::warning || m->level == Level::error;
    // Progress is streamed at each tenth and at the end; updates made only for the live line are
    // left out.
    if (const auto* p = std::get_if<event::Progress>(&e)) return p->tenth || p->done;
    // The echo, the perror lines, the boot wait and the live line are the
    // terminal's.
    return !std::holds_alternative<event::Echo>(e) &&
           !std::holds_alternative<event::SystemError>(e) &&
           !std::holds_alternative<event::BootWait>(e) &&
           !std::holds_alternative<event::LiveEnd>(e);
}

std::optional<contract::Event> stream_event(const Event& e) {
    if (!EventStream::streamed(e)) return std::nullopt;
    return std::visit(
        [](const auto& ev) -> std::optional<contract::Event> {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, event::Message>) {
                // The text loses its line end, since each JSON line carries one message.
                return contract::Problem{ev.level == Level::error, ev.kind, ev.cause,
                                         std::string(without_line_end(ev.text))};
            } else if constexpr (std::is_same_v<T, event::Start>) {
                std::optional<contract::SerialLine> line;
                // The serial line is present only when the event has one.
                if (ev.line) line = contract::SerialLine{ev.line->baud, std::string(ev.line->flow)};
                return contract::Start{std::string(ev.mode),      std::string(ev.package),
                                       std::string(ev.link_kind), std::string(ev.link_address),
                                       std::move(line),           std::string(ev.started_utc)};
            } else if constexpr (std::is_same_v<T, event::Package>) {
                // The hash stays absent when the event has none.
                return contract::Package{ev.size, copy(ev.sha256)};
            } else if constexpr (std::is_same_v<T, event::Signature>) {
                return contract::Signature{
                    ev.state, unless_empty(ev.key_id), unless_empty(ev.trusted_comment),
                    unless_empty(ev.reason), signature_entries(ev.signatures)};
            } else if constexpr (std::is_same_v<T, event::Phase>) {
                return contract::Phase{ev.step, std::string(ev.subject), ev.value};
            } else if constexpr (std::is_same_v<T, event::Progress>) {
                // The elapsed time and the live and tenth flags do not go into the contract's
                // progress.
                return contract::Progress{std::string(ev.image), ev.bytes, ev.total, ev.retries,
                                          ev.done};
            } else if constexpr (std::is_same_v<T, event::Node>) {
                return contract::Node{std::string(ev.name),
                                      ev.kind,
                                      ev.address,
                                      ev.sub_address,
                                      std::string(ev.version_before),
                                      copy(ev.target_version),
                                      copy(ev.version_after),
                                      ev.outcome,
                                      ev.cause,
                                      ev.downgrade,
                                      ev.attempts,
                                      ev.bytes_sent,
                                      ev.ms};
            } else if constexpr (std::is_same_v<T, event::End>) {
                std::optional<contract::Totals> totals;
                // Totals are present only when nodes were read.
                if (ev.nodes) totals = *ev.nodes;
                // The outcome text is derived from the exit status, as on the console's summary
                // line.
                return contract::End{ev.exit_status, outcome_text(ev.exit_status), ev.cause, totals,
                                     ev.duration_ms};
            } else {
                return std::nullopt;
            }
        },
        e);
}

std::string event_json(const Event& e, int64_t ms) {
    auto value = stream_event(e);
    // An event that is left out gives an empty string, not a line.
    if (!value) return {};
    return contract::event_line(ms, *value);
}

// wait_limit_ms_ keeps a reference, so the setting it refers to must outlive the stream.
EventStream::EventStream(int fd, bool owned, Clock& clock, int32_t start_ms,
                         const int32_t& wait_limit_ms)
    : fd_(fd), owned_(owned), clock_(clock), start_ms_(start_ms), wait_limit_ms_(wait_limit_ms) {}

EventStream::~EventStream() {
    // Only an owned, valid descriptor is closed.
    if (owned_ && fd_ >= 0) ::close(fd_);
}

// One write per event, so that a reader never sees half a line from a
// complete write, and nothing waits in a buffer of ours.
void EventStream::report(const Event& e) {
    // After the first failed write every later event is dropped.
    if (failed_ != 0 || !streamed(e)) return;
    // A transfer read the clock when it counted the bytes: its line has that time.
    const auto* p = std::get_if<event::Progress>(&e);
    // Other events take the clock's time at the moment they are reported.
    const int32_t now = p && p->at_ms ? *p->at_ms : clock_.now_ms();
    // Milliseconds since start_ms; the line end is added here because event_json leaves it out.
    const std::string line = event_json(e, Clock::ms_between(start_ms_, now)) + "\n";
    // failed_ takes write_all's result, which stays 0 while every line gets through.
    failed_ = write_all(fd_, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()),
                        WriteWait{wait_limit_ms_});
}

}  // namespace kestro
