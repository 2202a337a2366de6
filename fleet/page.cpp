/*
 * Renders a fleet report, with the event streams of its gateways' runs, as a self-contained HTML
 * page: a summary, an SVG timeline with one row per gateway and one bar per run, and a table
 * grouped by verdict. drawn() turns each GatewayResult and its event runs into a Row through
 * make_row. make_row fills the attempts from the events first and from the run reports second,
 * then places them in time. The put_* writers then append markup to one growing string.
 * fleet_events reads each gateway's events.jsonl files and numbers earlier attempts before the
 * last one. Text from outside passes through put_escaped.
 */
#include "fleet/page.h"

#include "app/exit_status.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string_view>

namespace kestro {

namespace {

using fleet::GatewayResult;
using fleet::NodeTotals;
using RunResult = contract::RunRecord;

// ---------------------------------------------------------------------------
// Writing: text always goes through escaped(); appendf() is for numbers and
// this file's own words only.

[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* format, ...) {
    // 256 bytes holds any number or short phrase written here; a longer result is formatted a
    // second time, straight into `out`.
    std::array<char, 256> buf;
    va_list args;
    va_start(args, format);
    // vsnprintf consumes a va_list, so a copy is kept for the second pass.
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    // A result of zero or less (empty, or an encoding error) appends nothing.
    if (n > 0 && static_cast<size_t>(n) < buf.size()) {
        out.append(buf.data(), static_cast<size_t>(n));
    } else if (n > 0) {
        // A long one (a number of a damaged report written out in full).
        const size_t at = out.size();
        // One extra byte is made room for because vsnprintf always writes a terminating NUL; the
        // resize after it drops that byte. Example: n = 300 with `out` at 1000 bytes: grown to
        // 1301, written, trimmed to 1300.
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// The length of the UTF-8 sequence at s[i], or 0 when it is not one (a
// stray byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    // The lead byte gives the length: 0xC2–0xDF two, 0xE0–0xEF three, 0xF0–0xF4 four. Continuation
    // bytes (0x80–0xBF) and the overlong two-byte leads 0xC0 and 0xC1 get 0.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // A sequence that would run past the end of the text also counts as invalid.
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // The lead byte alone cannot rule out these forms, so the second byte decides. Example: E0 80
    // 80 would spell U+0000 in three bytes, so after E0 the second byte must be at least 0xA0.
    if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && byte(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && byte(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return n;
}

// Text for an element or an attribute value: the five characters that mean
// something to HTML as references, control characters and bytes that are no
// UTF-8 as U+FFFD, so nothing from a name can end a tag, an attribute or an
// element, or make the document ill-formed.
void put_escaped(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_length(s, i);
        // A byte that starts no valid sequence is replaced on its own, and the scan resumes at the
        // very next byte, so each bad byte becomes exactly one U+FFFD.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i++;
            continue;
        }
        char c = s[i];
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Tab and newline are kept. Other C0 controls and DEL become U+FFFD, and a
                // multi-byte character is copied whole.
                if (n == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) && c != '\t' &&
                    c != '\n')
                    out += "\xEF\xBF\xBD";
                else
                    out.append(s.substr(i, n));
        }
        i += n;
    }
}

// The first `max` characters of a text, with an ellipsis when it was longer.
std::string clipped(std::string_view s, size_t max) {
    // Characters are counted as utf8_length steps, with an invalid byte counting as one. The cut
    // happens only when bytes remain after `max` characters, so a text of exactly `max` characters
    // comes back unchanged. Example: "abcdef" with max 4 gives "abcd…".
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); chars++) {
        if (chars == max) return std::string(s.substr(0, i)) + "\xE2\x80\xA6";
        i += std::max<size_t>(1, utf8_length(s, i));
    }
    return std::string(s);
}

// How many characters a text has (an estimate of its width).
size_t char_count(std::string_view s) {
    size_t chars = 0;
    // An invalid byte counts as one character, just as in clipped(), so the two always agree.
    for (size_t i = 0; i < s.size(); chars++) i += std::max<size_t>(1, utf8_length(s, i));
    return chars;
}

// Example: 3725 s gives "1:02:05", 125 s gives "2:05" and 7.5 s gives "7.5 s". Hours are not
// wrapped into days.
std::string seconds_text(std::optional<double> s) {
    if (!s) return "\xE2\x80\x93";  // an en dash: nothing to show
    std::string out;
    if (*s >= 1e9)  // no fleet runs for 30 years: a damaged report
        appendf(out, "%.3g s", *s);
    else if (*s >= 3600)
        appendf(out, "%d:%02d:%02d", static_cast<int>(*s / 3600), static_cast<int>(*s / 60) % 60,
                static_cast<int>(*s) % 60);
    else if (*s >= 60)
        appendf(out, "%d:%02d", static_cast<int>(*s / 60), static_cast<int>(*s) % 60);
    else
        appendf(out, "%.1f s", *s);
    return out;
}

// ---------------------------------------------------------------------------
// What the page shows.

// The steps of a run as the timeline colours them.
enum class Step { unlock, controller, inventory, transfer, verify, reset };

// Looked up by Step through style(), so each entry's position must match the enum.
struct StepStyle {
    std::string_view css;    // class and colour
    std::string_view label;  // the legend's word
    std::string_view fill;
    bool dark;  // white text on it
};

// Order must follow enum Step; the legend lists the phases in this same order.
constexpr std::array<StepStyle, 6> kSteps{{
    {"unlock", "unlock", "#b0bec5", false},
    {"controller", "controller boot", "#5c6bc0", true},
    {"inventory", "inventory", "#26a69a", true},
    {"transfer", "node transfer", "#1e88e5", true},
    {"verify", "node verification", "#8d6e63", true},
    {"reset", "reset / leave", "#455a64", true},
}};

const StepStyle& style(Step s) {
    return kSteps[static_cast<size_t>(s)];
}

// Several protocol phases collapse into one drawn step, and EventReader merges a repeated step
// into the open segment.
std::optional<Step> step_of(event::Phase::Step phase) {
    using P = event::Phase::Step;
    switch (phase) {
        case P::unlock:
            return Step::unlock;
        case P::controller:
        case P::controller_found:
            return Step::controller;
        // Once the protocol version is known the inventory is asked for;
        // its event comes when it has been read.
        case P::protocol:
        case P::inventory:
        case P::configuration:
            return Step::inventory;
        case P::node_update:
            return Step::transfer;
        case P::node_verify:
            return Step::verify;
        case P::reset:
        case P::leave:
        case P::start:
            return Step::reset;
    }
    // A phase not listed here gets no step, and EventReader ignores it.
    return std::nullopt;
}

// How a run, or a gateway, ended, for colour.
enum class Tone { ok, failed, link, stopped, none };

struct ToneStyle {
    std::string_view css;
    std::string_view colour;
    std::string_view tint;
};

// Order must follow enum Tone, because tone_style() indexes by it.
constexpr std::array<ToneStyle, 5> kTones{{
    {"ok", "#2e7d32", "#e8f5e9"},
    {"failed", "#c62828", "#ffebee"},
    {"link", "#ef6c00", "#fff3e0"},
    {"stopped", "#6a1b9a", "#f3e5f5"},
    {"none", "#757575", "#f5f5f5"},
}};

const ToneStyle& tone_style(Tone t) {
    return kTones[static_cast<size_t>(t)];
}

Tone tone_of_status(std::optional<int64_t> status) {
    if (!status) return Tone::none;
    if (*status == 0) return Tone::ok;
    if (*status == exit_link_unusable) return Tone::link;
    // Statuses above 128 follow the shell's 128 + signal convention, so they read as a stop by a
    // signal.
    if (*status > 128) return Tone::stopped;
    return Tone::failed;
}

// The table's groups, in the order shown: what needs attention first.
enum class Group { failed, stopped, not_started, succeeded, resumed };

struct GroupStyle {
    std::string_view title;
    Tone tone;
};

// Order must follow enum Group. put_table walks this array, so the table shows the groups in this
// order.
constexpr std::array<GroupStyle, 5> kGroups{{
    {"Failed", Tone::failed},
    {"Stopped", Tone::stopped},
    {"Not started", Tone::none},
    {"Succeeded", Tone::ok},
    {"Done earlier (resumed)", Tone::ok},
}};

// A stretch of a run in one step.
struct Segment {
    // Relative to the run's own start; put_attempt adds Attempt::start to place them.
    double from = 0, to = 0;  // seconds since the run's start
    Step step = Step::unlock;
    std::string subject;  // the node or the controller image
    std::string note;     // the last progress seen, the node's result
    bool failed = false;
};

struct Mark {
    double at = 0;
    std::string text;
};

struct Attempt {
    int number = 1;
    double start = 0;  // seconds since the fleet's start
    std::optional<double> duration;
    bool has_events = false;
    std::optional<int64_t> exit_status;
    std::string outcome;
    std::vector<Segment> segments;
    std::vector<Mark> errors;
};

// `gateway` points into the FleetReport, so the report must outlive the Row.
struct Row {
    const GatewayResult* gateway = nullptr;
    Group group = Group::failed;
    std::vector<Attempt> attempts;
    std::optional<NodeTotals> counts;  // none when the gateway did not run in this fleet
};

// What one event adds to a run's steps, results and errors.
struct EventReader {
    // Built afresh for each event with that event's time `t` in seconds. It writes into the
    // attempt being filled and into read_events' map of node results.
    Attempt& a;
    std::map<std::string, event::NodeOutcome, std::less<>>& node_results;
    double t;

    // Each phase closes the open segment at `t`.
    void operator()(const contract::Phase& p) {
        auto step = step_of(p.step);
        if (!step) return;
        // Example: controller, then controller_found, both map to Step::controller and stay one
        // segment. Two node_update phases for the same node also stay one, while one for another
        // node starts a new segment.
        if (!a.segments.empty()) a.segments.back().to = t;
        // A step continued (the boot loader found, the protocol read)
        // stays one stretch.
        if (!a.segments.empty() && a.segments.back().step == *step &&
            (*step == Step::controller || *step == Step::inventory ||
             a.segments.back().subject == p.subject))
            return;
        // Inventory segments carry no subject, so no name appears on them.
        const bool named = *step != Step::inventory;  // the configuration's name is no subject
        a.segments.push_back({t, t, *step, named ? p.subject : std::string(), {}, false});
    }
    // Progress only annotates the latest segment and replaces its previous note. Example: 512 of
    // 2048 bytes gives "512 of 2048 bytes (25 %)".
    void operator()(const contract::Progress& p) {
        if (a.segments.empty()) return;
        std::string note;
        // The contract bounds both far below an overflow of the product.
        if (p.total && *p.total > 0)
            appendf(note, "%llu of %llu bytes (%llu %%)", static_cast<unsigned long long>(p.bytes),
                    static_cast<unsigned long long>(*p.total),
                    static_cast<unsigned long long>(p.bytes * 100 / *p.total));
        else
            appendf(note, "%llu bytes", static_cast<unsigned long long>(p.bytes));
        if (p.retries > 0)
            appendf(note, ", %d %s", p.retries, p.retries == 1 ? "retry" : "retries");
        a.segments.back().note = note;
    }
    // A later result for the same node overwrites the earlier one.
    void operator()(const contract::Node& n) { node_results[n.name] = n.result; }
    // Only problems flagged as errors become marks on the timeline.
    void operator()(const contract::Problem& p) {
        if (!p.error) return;
        std::string text = p.message;
        if (p.cause != Cause::none) text = std::string(cause_name(p.cause)) + ": " + text;
        a.errors.push_back({t, text});
    }
    // The End event's milliseconds become the run's duration in seconds.
    void operator()(const contract::End& e) {
        a.exit_status = e.exit_status;
        a.outcome = e.outcome;
        a.duration = static_cast<double>(e.ms) / 1000.0;
    }
    template <typename Other>
    void operator()(const Other&) {}
};

// The steps, results and errors of one run, from its event stream.
void read_events(Attempt& a, std::span<const contract::EventLine> events) {
    // Node results are gathered over the whole stream and applied afterwards, because a node's
    // result can come after its segments.
    std::map<std::string, event::NodeOutcome, std::less<>> node_results;
    std::optional<double> last_ms;
    for (const contract::EventLine& e : events) {
        const double t = static_cast<double>(e.ms) / 1000.0;
        // The latest time seen, not the last line's, in case lines are out of order.
        last_ms = std::max(last_ms.value_or(0.0), t);
        std::visit(EventReader{a, node_results, t}, e.event);
    }
    // A run with no event lines keeps has_events false and is filled from its report instead.
    if (!last_ms) return;
    a.has_events = true;
    // The last segment reaches the later of the End event's duration and the last event. A
    // duration from an End event is kept even when an event came after it. Example: duration 40 s,
    // last event at 42 s: the segment ends at 42 s and the duration stays 40 s.
    double end = std::max(a.duration.value_or(*last_ms), *last_ms);
    if (!a.duration) a.duration = end;
    if (!a.segments.empty()) a.segments.back().to = end;
    for (Segment& s : a.segments) {
        if (s.step != Step::transfer && s.step != Step::verify) continue;
        auto it = node_results.find(s.subject);
        if (it == node_results.end()) continue;
        // A node that took an image and was not read back is as much in
        // need of a look as one that failed.
        const bool bad = it->second == event::NodeOutcome::failed ||
                         it->second == event::NodeOutcome::state_unknown;
        // Verify segments always show the node's result; transfer segments show it only when it
        // needs a look.
        if (s.step == Step::verify || bad) {
            if (!s.note.empty()) s.note += "; ";
            s.note += "result: ";
            s.note += outcome_name(it->second);
        }
        s.failed = bad;
    }
}

// Any verdict that is not listed is grouped as failed.
Group group_of(const GatewayResult& g) {
    switch (g.verdict) {
        case fleet::Verdict::succeeded:
            return Group::succeeded;
        case fleet::Verdict::stopped:
            return Group::stopped;
        case fleet::Verdict::not_started:
            return Group::not_started;
        case fleet::Verdict::resumed:
            return Group::resumed;
        case fleet::Verdict::failed:
            break;
    }
    return Group::failed;
}

// The run report of attempt k (from 1) of n: the earlier ones are listed
// oldest first, the last is the gateway's own.
const RunResult* report_of(const GatewayResult& g, int k, int n) {
    // Attempt n uses the gateway's own report, and attempt k < n uses earlier[k - 1]. An index out
    // of range, or a run with no report, gives nullptr.
    const std::optional<RunResult>* r = nullptr;
    if (k == n)
        r = &g.report;
    else if (k >= 1 && static_cast<size_t>(k) <= g.earlier.size())
        r = &g.earlier[static_cast<size_t>(k - 1)].report;
    return r && *r ? &**r : nullptr;
}

// Each run of a row from its events, else from its report.
void fill_attempts(Row& row, std::span<const GatewayEvents* const> runs) {
    const GatewayResult& g = *row.gateway;
    // The number of runs is the larger of the gateway's attempt count and the highest attempt
    // number among the event runs, each clamped to 1000, and at least 1. Example: attempts 2 with
    // events for attempt 3 gives three runs.
    int n = static_cast<int>(std::clamp<int64_t>(g.attempts, 0, 1000));
    for (const GatewayEvents* r : runs) n = std::max(n, std::clamp(r->attempt, 1, 1000));
    n = std::max(n, 1);
    row.attempts.resize(static_cast<size_t>(n));
    for (int k = 1; k <= n; k++) {
        Attempt& a = row.attempts[static_cast<size_t>(k - 1)];
        a.number = k;
        // Every event run with this number feeds the same attempt.
        for (const GatewayEvents* r : runs)
            if (r->attempt == k) read_events(a, r->events);
        // The report fills only what the events left empty. Its error becomes a single mark at the
        // run's end, or at 0 when the duration is unknown.
        if (const RunResult* rep = report_of(g, k, n)) {
            if (!a.exit_status) a.exit_status = rep->exit_status;
            if (a.outcome.empty()) a.outcome = rep->outcome;
            if (!a.duration) a.duration = rep->elapsed_s;
            if (a.errors.empty() && !rep->error.empty())
                a.errors.push_back({a.duration.value_or(0), rep->error});
        }
        // The last run falls back to the gateway's overall exit status.
        if (k == n && !a.exit_status && g.exit_status) a.exit_status = *g.exit_status;
        // A negative duration from a report is dropped, so it cannot pull bars backwards.
        if (a.duration && *a.duration < 0) a.duration.reset();
    }
    // A single run without a report or events lasted what the fleet measured.
    if (n == 1 && !row.attempts[0].duration) row.attempts[0].duration = g.seconds;
}

Row make_row(const GatewayResult& g, std::span<const GatewayEvents* const> runs) {
    Row row;
    row.gateway = &g;
    row.group = group_of(g);
    // Not-started and resumed rows get no attempts and no counts; put_timeline and put_gateway_row
    // write a note for them instead.
    if (row.group == Group::not_started || row.group == Group::resumed) return row;
    // A run without a report still shows zero counts rather than "not run in this fleet".
    row.counts = g.report ? fleet::node_totals(*g.report) : NodeTotals{};
    fill_attempts(row, runs);
    const int n = static_cast<int>(row.attempts.size());

    // Where each run starts: as the fleet says, else one after the other with
    // the retry delays shared out of the gateway's time.
    double first = std::max(0.0, g.start_offset_seconds.value_or(0.0));
    // The gateway's measured time, less the time its runs took, is split evenly between the gaps.
    // Example: 100 s over runs of 30, 40 and 10 s leaves 20 s, so gap = 10 and the starts are 0,
    // 40 and 90.
    double gap = 0;
    if (g.seconds && n > 1) {
        double busy = 0;
        for (const Attempt& a : row.attempts) busy += a.duration.value_or(0);
        gap = std::max(0.0, (*g.seconds - busy) / (n - 1));
    }
    double next = first;
    for (int k = 1; k <= n; k++) {
        Attempt& a = row.attempts[static_cast<size_t>(k - 1)];
        std::optional<double> given;
        for (const GatewayEvents* r : runs)
            if (r->attempt == k && r->start_seconds && std::isfinite(*r->start_seconds))
                given = std::max(0.0, *r->start_seconds);
        // A finite start given by an event run wins, and the next implied start follows on from
        // whichever start was chosen.
        a.start = given.value_or(next);
        next = a.start + a.duration.value_or(0) + gap;
    }
    return row;
}

// ---------------------------------------------------------------------------
// The page.

constexpr std::string_view kStyle = R"(
body { font: 14px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
       color: #212121; margin: 24px; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; }
.meta { color: #555; margin: 2px 0; }
.pill { display: inline-block; padding: 1px 10px; border-radius: 10px; color: #fff;
        font-weight: 600; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 16px; margin: 8px 0; font-size: 13px; }
.legend span.sw { display: inline-block; width: 14px; height: 12px; margin-right: 5px;
                  vertical-align: -1px; border-radius: 2px; }
.legend b { font-weight: 600; margin-right: 2px; }
svg.timeline { display: block; font-family: inherit; }
svg text { font-size: 12px; fill: #212121; }
svg text.small { font-size: 10px; fill: #555; }
svg text.seg { font-size: 10px; pointer-events: none; }
svg text.seg.dark { fill: #fff; }
svg .grid { stroke: #e0e0e0; stroke-width: 1; }
svg .retry { stroke: #9e9e9e; stroke-width: 1.5; stroke-dasharray: 3 3; }
svg rect.seg.failed { stroke: #c62828; stroke-width: 2; }
table { border-collapse: collapse; font-size: 13px; }
th, td { padding: 4px 10px; border-bottom: 1px solid #e0e0e0; text-align: left;
         white-space: nowrap; }
td.name { white-space: normal; overflow-wrap: anywhere; min-width: 10em; max-width: 24em; }
th { background: #fafafa; font-weight: 600; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
tr.group th { border-top: 2px solid #bdbdbd; }
tfoot td { font-weight: 600; border-top: 2px solid #616161; }
td.why { white-space: normal; min-width: 12em; max-width: 32em; }
td.why .msg { color: #555; overflow-wrap: anywhere; }
td.zero { color: #9e9e9e; }
.tone { font-weight: 600; }
)";

// Each tone gets a text colour class and a tinted group-header rule, both keyed on `t-` plus its
// css name.
void put_tone_css(std::string& out) {
    for (const ToneStyle& t : kTones) {
        appendf(out, ".t-%.*s { color: %.*s; } ", static_cast<int>(t.css.size()), t.css.data(),
                static_cast<int>(t.colour.size()), t.colour.data());
        appendf(out, "tr.group.t-%.*s th { background: %.*s; }\n", static_cast<int>(t.css.size()),
                t.css.data(), static_cast<int>(t.tint.size()), t.tint.data());
    }
}

void put_sv(std::string& out, std::string_view s) {
    out.append(s);
}

// Ticks of the time axis: 1, 2 or 5 times a power of ten, about eight of them.
double tick_step(double span) {
    // Example: span 300 gives raw 37.5 and p = 10; 10 and 20 fall short, so the step is 50 and the
    // ticks are 0, 50 … 300. The span must be positive, which drawn() ensures.
    double raw = span / 8;
    double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

// SVG user units: names and outcomes take the first 310, the plot is 820 wide, and 50 is left to
// the right.
constexpr double kWidth = 1180;
constexpr double kLabel = 310;  // where the plot starts
constexpr double kPlot = 820;   // its width
constexpr double kRowHeight = 30;
constexpr double kAxis = 28;

std::string_view attempt_outcome_word(const Attempt& a) {
    if (!a.outcome.empty()) return a.outcome;
    // A run with events but no outcome reads as cut short; one with neither reads as having no
    // report.
    return a.has_events ? "cut short" : "no report";
}

void put_attempt(std::string& out, const Row& row, const Attempt& a, double y, double scale,
                 size_t attempts) {
    // `y` is the row's top. The track sits 5 below it and is 20 tall, and the segments sit 8 below
    // it and are 14 tall, inside the track.
    auto x = [&](double t) { return kLabel + t * scale; };
    const Tone tone = tone_of_status(a.exit_status);
    const ToneStyle& ts = tone_style(tone);
    const double x0 = x(a.start);
    // A floor of 3 units keeps a zero-length or unknown run visible.
    const double w = std::max(3.0, a.duration.value_or(0) * scale);

    out += "<g class=\"attempt\"><title>";
    put_escaped(out, row.gateway->name);
    appendf(out, " \xE2\x80\x94 run %d of %zu: ", a.number, attempts);
    put_escaped(out, attempt_outcome_word(a));
    if (a.exit_status) appendf(out, " (exit status %lld)", static_cast<long long>(*a.exit_status));
    out += ", ";
    out += seconds_text(a.duration);
    if (!a.has_events) out += ", no events";
    out += "</title>";
    appendf(out,
            "<rect class=\"track\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"20\" rx=\"3\" "
            "fill=\"%.*s\" stroke=\"%.*s\" stroke-width=\"1.5\"/>",
            x0, y + 5, w, static_cast<int>(ts.tint.size()), ts.tint.data(),
            static_cast<int>(ts.colour.size()), ts.colour.data());
    for (const Segment& s : a.segments) {
        const StepStyle& st = style(s.step);
        double sx = x(a.start + s.from);
        // A floor of 1.5 units keeps very short steps visible.
        double sw = std::max(1.5, (s.to - s.from) * scale);
        appendf(out, "<g><title>");
        put_escaped(out, st.label);
        if (!s.subject.empty()) {
            out += " ";
            put_escaped(out, s.subject);
        }
        appendf(out, ": %.1f\xE2\x80\x93%.1f s", s.from, s.to);
        if (!s.note.empty()) {
            out += " (";
            put_escaped(out, s.note);
            out += ")";
        }
        appendf(out,
                "</title><rect class=\"seg %.*s%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                "height=\"14\" fill=\"%.*s\"/>",
                static_cast<int>(st.css.size()), st.css.data(), s.failed ? " failed" : "", sx,
                y + 8, sw, static_cast<int>(st.fill.size()), st.fill.data());
        // The node's name where it fits.
        std::string_view word = s.subject.empty() ? st.css : std::string_view(s.subject);
        if (s.step == Step::transfer || s.step == Step::verify || s.step == Step::controller ||
            s.step == Step::inventory) {
            if (s.step == Step::controller) word = "controller";
            if (s.step == Step::inventory) word = "inventory";
            // A label is drawn only where about 7 units per character plus 6 of padding fit.
            // Example: "controller" needs 76 units.
            if (static_cast<double>(char_count(word)) * 7.0 + 6 <= sw) {
                appendf(out, "<text class=\"seg%s\" x=\"%.1f\" y=\"%.1f\">", st.dark ? " dark" : "",
                        sx + 3, y + 19);
                put_escaped(out, word);
                out += "</text>";
            }
        }
        out += "</g>";
    }
    for (const Mark& m : a.errors) {
        // An error mark is clamped to the run's end, so a late one stays on its bar.
        double mx = x(a.start + std::min(m.at, a.duration.value_or(m.at)));
        out += "<g><title>";
        put_escaped(out, m.text);
        appendf(out, "</title><path d=\"M%.1f %.1fl-4 -5h8z\" fill=\"#c62828\"/></g>", mx, y + 6);
    }
    // The end of the run, in the colour of how it ended.
    appendf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"4\" height=\"20\" rx=\"1\" fill=\"%.*s\"/>",
            x0 + w - 2, y + 5, static_cast<int>(ts.colour.size()), ts.colour.data());
    // Run numbers are shown only when the gateway ran more than once.
    if (attempts > 1) {
        appendf(out, "<text class=\"small\" x=\"%.1f\" y=\"%.1f\">run %d</text>", x0, y + 4,
                a.number);
    }
    out += "</g>";
}

void put_timeline(std::string& out, const std::vector<Row>& rows, double span) {
    // `span` is positive (drawn() sets at least 1), so the scale is finite.
    const double scale = kPlot / span;
    const double height = kAxis + kRowHeight * static_cast<double>(rows.size()) + 8;
    appendf(out,
            "<svg class=\"timeline\" width=\"%.0f\" "
            "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
            "aria-label=\"Timeline of the gateways\">",
            kWidth, height, kWidth, height);
    // Zebra rows, then the grid over them.
    for (size_t i = 0; i < rows.size(); i++)
        if (i % 2 == 1)
            appendf(out,
                    "<rect x=\"0\" y=\"%.1f\" width=\"%.0f\" height=\"%.0f\" fill=\"#fafafa\"/>",
                    kAxis + kRowHeight * static_cast<double>(i), kWidth, kRowHeight);
    const double step = tick_step(span);
    // The small tolerance keeps the last tick even when rounding puts it a hair past the span. The
    // bound of 100 caps the number of ticks.
    for (int i = 0; i * step <= span + 1e-9 && i <= 100; i++) {
        double t = i * step;
        double tx = kLabel + t * scale;
        appendf(out, "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", tx,
                kAxis - 6, tx, height - 8);
        // Clock-style labels are used from one minute on, or for any axis of two minutes or more.
        // Otherwise labels are whole seconds, or tenths when the step is below one second.
        std::string label = t >= 60 || span >= 120 ? seconds_text(t) : std::string();
        if (label.empty()) appendf(label, step < 1 ? "%.1f s" : "%.0f s", t);
        appendf(out, "<text class=\"small\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", tx,
                kAxis - 10);
        put_escaped(out, label);
        out += "</text>";
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        const double y = kAxis + kRowHeight * static_cast<double>(i);
        // The dot and the outcome word take the colour of the row's group, not that of its last
        // run.
        const GroupStyle& gs = kGroups[static_cast<size_t>(row.group)];
        const ToneStyle& ts = tone_style(gs.tone);
        out += "<g class=\"gateway\"><title>";
        put_escaped(out, row.gateway->name);
        out += "</title>";
        appendf(out, "<circle cx=\"12\" cy=\"%.1f\" r=\"5\" fill=\"%.*s\"/>", y + 15,
                static_cast<int>(ts.colour.size()), ts.colour.data());
        appendf(out, "<text x=\"24\" y=\"%.1f\">", y + 19);
        put_escaped(out, clipped(row.gateway->name, 26));
        out += "</text>";
        std::string word =
            row.gateway->outcome.empty() ? std::string(gs.title) : row.gateway->outcome;
        appendf(out, "<text class=\"tone t-%.*s\" x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">",
                static_cast<int>(ts.css.size()), ts.css.data(), kLabel - 10, y + 19);
        put_escaped(out, clipped(word, 14));
        out += "</text></g>";
        // Only not-started and resumed rows have no attempts, because fill_attempts always makes
        // at least one.
        if (row.attempts.empty()) {
            appendf(out, "<text class=\"small\" x=\"%.0f\" y=\"%.1f\" font-style=\"italic\">",
                    kLabel + 4, y + 19);
            put_escaped(
                out, row.group == Group::resumed ? "done earlier, not run again" : "not started");
            if (!row.gateway->note.empty()) {
                out += ": ";
                put_escaped(out, clipped(row.gateway->note, 100));
            }
            out += "</text>";
            continue;
        }
        // A dashed line is drawn only for a gap more than 2 units wide between consecutive runs,
        // so runs placed back to back show none.
        for (size_t k = 0; k + 1 < row.attempts.size(); k++) {
            const Attempt& a = row.attempts[k];
            const Attempt& b = row.attempts[k + 1];
            double from = kLabel + (a.start + a.duration.value_or(0)) * scale;
            double to = kLabel + b.start * scale;
            if (to > from + 2) {
                appendf(out,
                        "<g><title>retry delay, %.1f s</title><line class=\"retry\" x1=\"%.1f\" "
                        "y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/></g>",
                        b.start - a.start - a.duration.value_or(0), from, y + 15, to, y + 15);
            }
        }
        for (const Attempt& a : row.attempts)
            put_attempt(out, row, a, y, scale, row.attempts.size());
    }
    out += "</svg>\n";
}

void put_legend(std::string& out) {
    // The legend's words are constants of this file, so they are appended without escaping.
    out += "<div class=\"legend\"><b>Phases:</b>";
    for (const StepStyle& s : kSteps) {
        out += "<span><span class=\"sw\" style=\"background:";
        put_sv(out, s.fill);
        out += "\"></span>";
        put_sv(out, s.label);
        out += "</span>";
    }
    out +=
        "<span><span class=\"sw\" style=\"background:#1e88e5;outline:2px solid #c62828;"
        "outline-offset:-2px\"></span>node failed or left in an unknown state</span>";
    out +=
        "<span><span class=\"sw\" style=\"background:#c62828;width:8px;clip-path:polygon(0 0,"
        "100% 0,50% 100%)\"></span>error (hover for the message)</span></div>";
    out += "<div class=\"legend\"><b>Runs ended:</b>";
    // Listed in reading order, not in the order of kTones.
    constexpr std::array<std::pair<Tone, std::string_view>, 5> kEnds{{
        {Tone::ok, "done (exit status 0)"},
        {Tone::link, "link unusable (7, retried)"},
        {Tone::failed, "failed"},
        {Tone::stopped, "stopped by a signal"},
        {Tone::none, "no report"},
    }};
    for (const auto& [tone, word] : kEnds) {
        const ToneStyle& t = tone_style(tone);
        out += "<span><span class=\"sw\" style=\"background:";
        put_sv(out, t.tint);
        out += ";border:2px solid ";
        put_sv(out, t.colour);
        out += "\"></span>";
        put_sv(out, word);
        out += "</span>";
    }
    out +=
        "<span><svg width=\"24\" height=\"10\"><line class=\"retry\" x1=\"0\" y1=\"5\" "
        "x2=\"24\" y2=\"5\"/></svg> retry delay</span></div>\n";
}

void put_count(std::string& out, int64_t n) {
    appendf(out, "<td class=\"n%s\">%lld</td>", n == 0 ? " zero" : "", static_cast<long long>(n));
}

// The node columns of the table, in order.
constexpr std::array<int64_t NodeTotals::*, 8> kCountColumns{
    &NodeTotals::updated, &NodeTotals::current,      &NodeTotals::outdated,
    &NodeTotals::failed,  &NodeTotals::held_back,    &NodeTotals::skipped,
    &NodeTotals::unknown, &NodeTotals::state_unknown};
// Eight fixed columns (Gateway through Runs, plus Time) and the count columns give 16, the span of
// each group header row.
constexpr int kTableColumns = 8 + static_cast<int>(kCountColumns.size());

// The count headers must stay in the order of kCountColumns.
void put_table_head(std::string& out) {
    out +=
        "<table class=\"gateways\"><thead><tr><th>Gateway</th><th>Mode</th><th>Address</th>"
        "<th>Outcome</th><th>Cause</th><th class=\"n\">Exit status</th><th class=\"n\">Runs</th>"
        "<th class=\"n\">Updated</th><th class=\"n\">Current</th>"
        "<th class=\"n\" title=\"view mode: differs from the package\">Outdated</th>"
        "<th class=\"n\">Failed</th><th class=\"n\" title=\"downgrades the site refuses\">"
        "Held back</th><th class=\"n\" title=\"not updated in this run\">Skipped</th>"
        "<th class=\"n\" title=\"not in the package\">Unknown</th>"
        "<th class=\"n\" title=\"took an image, version not read back\">State unknown</th>"
        "<th class=\"n\">Time</th></tr></thead>\n";
}

void put_gateway_row(std::string& out, const Row& row, const ToneStyle& ts,
                     std::string_view title) {
    const GatewayResult& g = *row.gateway;
    out += "<tr class=\"gw\"><td class=\"name\">";
    put_escaped(out, g.name);
    out += "</td><td>";
    put_escaped(out, g.mode);
    out += "</td><td>";
    if (!g.link.empty()) {
        put_escaped(out, g.link);
        out += " ";
    }
    put_escaped(out, g.address);
    appendf(out, "</td><td class=\"tone t-%.*s\">", static_cast<int>(ts.css.size()), ts.css.data());
    put_escaped(out, g.outcome.empty() ? title : std::string_view(g.outcome));
    // The cause and its message as text, not only on hover.
    out += "</td><td class=\"why\">";
    if (!g.cause.empty()) {
        out += "<code>";
        put_escaped(out, g.cause);
        out += "</code>";
    }
    if (!g.message.empty()) {
        out += "<div class=\"msg\">";
        put_escaped(out, clipped(g.message, 300));
        out += "</div>";
    }
    out += "</td>";
    if (g.exit_status)
        appendf(out, "<td class=\"n\">%d</td>", *g.exit_status);
    else
        out += "<td class=\"n zero\">\xE2\x80\x93</td>";
    appendf(out, "<td class=\"n\">%lld</td>", static_cast<long long>(g.attempts));
    // A gateway that did not run here gets one cell spanning all the count columns, so the Time
    // column stays aligned.
    if (row.counts) {
        for (auto column : kCountColumns) put_count(out, (*row.counts).*column);
    } else {
        appendf(out, "<td class=\"n zero\" colspan=\"%zu\">not run in this fleet</td>",
                kCountColumns.size());
    }
    out += "<td class=\"n\">";
    out += seconds_text(g.seconds);
    out += "</td></tr>\n";
}

void put_table(std::string& out, const std::vector<Row>& rows, const fleet::FleetReport& report) {
    put_table_head(out);
    // Groups come in enum order and empty ones are skipped. Each group scans all rows, so within a
    // group the report's gateway order is kept.
    for (size_t gi = 0; gi < kGroups.size(); gi++) {
        const Group group = static_cast<Group>(gi);
        const size_t n = static_cast<size_t>(std::count_if(
            rows.begin(), rows.end(), [&](const Row& r) { return r.group == group; }));
        if (n == 0) continue;
        const GroupStyle& gs = kGroups[gi];
        const ToneStyle& ts = tone_style(gs.tone);
        appendf(out, "<tbody><tr class=\"group t-%.*s\"><th colspan=\"%d\">",
                static_cast<int>(ts.css.size()), ts.css.data(), kTableColumns);
        put_sv(out, gs.title);
        appendf(out, " \xE2\x80\x94 %zu gateway%s</th></tr>\n", n, n == 1 ? "" : "s");
        for (const Row& row : rows)
            if (row.group == group) put_gateway_row(out, row, ts, gs.title);
        out += "</tbody>\n";
    }
    int64_t runs = 0;
    // The total of runs sums the same attempt counts the Runs column shows. The node totals below
    // come from the report itself, not from the rows.
    for (const Row& r : rows) runs += r.gateway->attempts;
    appendf(out, "<tfoot><tr class=\"totals\"><td>All %zu gateway%s</td><td></td><td></td><td>",
            rows.size(), rows.size() == 1 ? "" : "s");
    put_escaped(out, report.outcome);
    appendf(out, "</td><td></td><td class=\"n\">%d</td>", report.exit_status);
    appendf(out, "<td class=\"n\">%lld</td>", static_cast<long long>(runs));
    for (auto column : kCountColumns) put_count(out, report.totals.nodes.*column);
    out += "<td class=\"n\">";
    out += seconds_text(report.elapsed_seconds);
    out += "</td></tr></tfoot></table>\n";
}

void put_group_counts(std::string& out, const std::vector<Row>& rows) {
    // The sentence lists succeeded first, unlike the table, and names all five groups even when
    // their count is zero.
    std::array<size_t, kGroups.size()> per_group{};
    for (const Row& r : rows) per_group[static_cast<size_t>(r.group)]++;
    appendf(out, "%zu gateway%s: ", rows.size(), rows.size() == 1 ? "" : "s");
    constexpr std::array<Group, 5> kOrder{Group::succeeded, Group::failed, Group::stopped,
                                          Group::not_started, Group::resumed};
    constexpr std::array<std::string_view, 5> kWords{"succeeded", "failed", "stopped",
                                                     "not started", "done earlier"};
    for (size_t i = 0; i < kOrder.size(); i++) {
        const size_t n = per_group[static_cast<size_t>(kOrder[i])];
        const ToneStyle& ts = tone_style(kGroups[static_cast<size_t>(kOrder[i])].tone);
        appendf(out, "%s<span class=\"tone t-%.*s\">%zu ", i ? ", " : "",
                static_cast<int>(ts.css.size()), ts.css.data(), n);
        put_sv(out, kWords[i]);
        out += "</span>";
    }
}

void put_summary(std::string& out, const fleet::FleetReport& report, const std::vector<Row>& rows) {
    const std::string_view outcome =
        report.outcome.empty() ? std::string_view("unknown") : std::string_view(report.outcome);
    // An outcome word not listed here gets the grey of Tone::none.
    Tone tone = outcome == "done"      ? Tone::ok
                : outcome == "stopped" ? Tone::stopped
                : outcome == "failed"  ? Tone::failed
                                       : Tone::none;
    out += "<h1>Fleet run <span class=\"pill\" style=\"background:";
    put_sv(out, tone_style(tone).colour);
    out += "\">";
    put_escaped(out, outcome);
    out += "</span>";
    appendf(out, " <small>exit status %d</small>", report.exit_status);
    out += "</h1>\n<p class=\"meta\">";
    put_group_counts(out, rows);
    out += "</p>\n<p class=\"meta\">Started ";
    put_escaped(out, report.started.empty() ? "?" : report.started);
    out += ", took ";
    out += seconds_text(report.elapsed_seconds);
    appendf(out, ", %lld at a time", static_cast<long long>(report.jobs));
    appendf(out, ", up to %lld retr%s", static_cast<long long>(report.retries),
            report.retries == 1 ? "y" : "ies");
    if (!report.signal.empty()) {
        out += ", stopped by ";
        put_escaped(out, report.signal);
    }
    out += ".</p>\n";
    // The inventory and version line is written only when the report names an inventory.
    if (!report.inventory.empty()) {
        out += "<p class=\"meta\">Inventory: <code>";
        put_escaped(out, report.inventory);
        out += "</code> \xC2\xB7 kestro-fleet ";
        put_escaped(out, report.version);
        out += "</p>\n";
    }
}

}  // namespace

namespace {

struct Drawn {
    std::vector<Row> rows;
    double span = 1;  // seconds the time axis covers
};

Drawn drawn(const fleet::FleetReport& report, std::span<const GatewayEvents> events) {
    // Event runs are grouped by gateway name, and a gateway with none gets an empty span of runs.
    std::map<std::string, std::vector<const GatewayEvents*>, std::less<>> by_name;
    for (const GatewayEvents& e : events) by_name[e.name].push_back(&e);

    Drawn d;
    for (const GatewayResult& g : report.gateways) {
        auto it = by_name.find(g.name);
        std::span<const GatewayEvents* const> runs;
        if (it != by_name.end()) runs = it->second;
        d.rows.push_back(make_row(g, runs));
    }
    // The time axis covers the fleet's run and every run drawn in it.
    double span = std::max(0.0, report.elapsed_seconds);
    for (const Row& r : d.rows)
        for (const Attempt& a : r.attempts) span = std::max(span, a.start + a.duration.value_or(0));
    if (span > 0) d.span = span;
    return d;
}

void put_timeline_and_table(std::string& out, const Drawn& d, const fleet::FleetReport& report,
                            std::string_view heading) {
    appendf(out, "<%.*s>Timeline</%.*s>\n", static_cast<int>(heading.size()), heading.data(),
            static_cast<int>(heading.size()), heading.data());
    // Only the full page (h2) carries the legend here; with h3 it is left out, and
    // put_fleet_legend writes it separately.
    if (heading == "h2") put_legend(out);
    put_timeline(out, d.rows, d.span);
    appendf(out, "<%.*s>Gateways</%.*s>\n", static_cast<int>(heading.size()), heading.data(),
            static_cast<int>(heading.size()), heading.data());
    put_table(out, d.rows, report);
}

}  // namespace

void put_html_text(std::string& out, std::string_view text) {
    put_escaped(out, text);
}

std::string fleet_page_head(std::string_view title, std::string_view more_style) {
    std::string out;
    // The Content-Security-Policy allows nothing but inline styles, so the page runs no script and
    // loads nothing from elsewhere.
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    put_escaped(out, title);
    out += "</title>\n<style>";
    out += kStyle;
    put_tone_css(out);
    out += more_style;
    out += "</style></head>\n<body>\n";
    return out;
}

void put_fleet_legend(std::string& out) {
    put_legend(out);
}

void put_fleet_run(std::string& out, const fleet::FleetReport& report,
                   std::span<const GatewayEvents> events) {
    put_timeline_and_table(out, drawn(report, events), report, "h3");
}

std::string fleet_page(const fleet::FleetReport& report, std::span<const GatewayEvents> events) {
    const Drawn d = drawn(report, events);
    std::string title = "Fleet run ";
    title += report.started;
    title += " \xE2\x80\x94 ";
    title += report.outcome;
    std::string out = fleet_page_head(title);
    // The space is reserved ahead from a rough size per row, after the head has been written.
    out.reserve(16384 + d.rows.size() * 2048);
    put_summary(out, report, d.rows);
    put_timeline_and_table(out, d, report, "h2");
    out += "</body></html>\n";
    return out;
}

namespace {

std::vector<contract::EventLine> events_in(const std::string& path) {
    std::vector<contract::EventLine> events;
    // Lines that did not yield an event are left out.
    for (fleet::EventRead& e : fleet::read_event_file(path))
        if (e.event) events.push_back(std::move(*e.event));
    return events;
}

}  // namespace

std::vector<GatewayEvents> fleet_events(const std::string& folder,
                                        const fleet::FleetReport& report) {
    std::vector<GatewayEvents> runs;
    for (const GatewayResult& g : report.gateways) {
        // Gateways without a name or a folder get no event runs.
        if (g.name.empty() || g.dir.empty()) continue;
        int attempt = 1;
        for (const fleet::EarlierAttempt& e : g.earlier) {
            // Earlier runs without a folder do not use up a number, so the numbers count only runs
            // with folders. Example: earlier folders "a", "" and "b" give attempts 1 and 2, and
            // the gateway's own folder gets 3.
            if (e.dir.empty()) continue;
            // No start time is given, so make_row places these runs one after another itself.
            runs.push_back({g.name, attempt++, std::nullopt,
                            events_in(folder + "/" + e.dir + "/events.jsonl")});
        }
        runs.push_back(
            {g.name, attempt, std::nullopt, events_in(folder + "/" + g.dir + "/events.jsonl")});
    }
    return runs;
}

}  // namespace kestro
