/*
 * Turns each event of a run into one JSON line and reads such a line back into an event. Writing
 * sets the ms key and then visits the Event variant, so the put overload for the held type adds
 * the type word and that event's keys. Reading takes ms and the type word from the parsed object
 * and passes the same Fields to the matching read_ function. Each put and its read_ use the same
 * keys, so a change to one side needs the same change on the other. The detail helpers handle the
 * nested parts: optional texts written as null, the totals object and the signature list.
 */
#include "contract/events.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "contract/json_read.h"
#include "contract/json_write.h"
#include "contract/keys.h"

namespace kestro::contract {

namespace detail {

// An absent optional is written as JSON null, not left out, so the key appears on every line of
// its type; Fields::text_or_null turns null or a missing key back into nullopt.
ordered text_or_null(const std::optional<std::string>& text) {
    return text ? ordered(*text) : ordered(nullptr);
}

// Cause::none is written as null and any other cause as its name; Fields::cause reads null or an
// absent key back as none.
ordered cause_or_null(Cause cause) {
    return cause == Cause::none ? ordered(nullptr) : ordered(cause_name(cause));
}

// Every count is written, zeros included, because read_totals requires all eight keys.
ordered totals_object(const Totals& t) {
    ordered o;
    o[key::updated] = t.updated;
    o[key::current] = t.current;
    o[key::failed] = t.failed;
    o[key::unknown] = t.unknown;
    o[key::skipped] = t.skipped;
    o[key::held_back] = t.held_back;
    o[key::downgraded] = t.downgraded;
    o[key::state_unknown] = t.state_unknown;
    return o;
}

// Each key must be present and hold a whole number from 0 to read_limit::count. The braced list is
// positional, so its order must match the member order of Totals.
Totals read_totals(const Fields& f) {
    const auto count = [&](const char* k) {
        return static_cast<int>(f.integer(k, 0, read_limit::count));
    };
    return {count(key::updated),    count(key::current),      count(key::failed),
            count(key::unknown),    count(key::skipped),      count(key::held_back),
            count(key::downgraded), count(key::state_unknown)};
}

// Always an array, even when there are no entries, so the key is present on every signature line.
ordered signatures_array(const std::vector<SignatureEntry>& entries) {
    ordered list = ordered::array();
    for (const SignatureEntry& e : entries) {
        ordered o;
        o[key::file] = e.file;
        o[key::key_id] = text_or_null(e.key_id);
        o[key::trusted_comment] = text_or_null(e.trusted_comment);
        o[key::expires] = text_or_null(e.expires);
        o[key::counted] = e.counted;
        o[key::reason] = text_or_null(e.reason);
        list.push_back(std::move(o));
    }
    return list;
}

std::vector<SignatureEntry> read_signatures(const Fields& f) {
    std::vector<SignatureEntry> entries;
    // A line without the key reads as no signatures rather than being refused; if the key is
    // present, it must hold an array whose elements are objects.
    if (!f.has(key::signatures)) return entries;
    const json& list = f.array(key::signatures);
    for (size_t i = 0; i < list.size(); i++) {
        // Each element gets its own path for error messages, so a bad third entry is reported
        // under signatures[2].
        const Fields e(list[i], f.where(key::signatures) + "[" + std::to_string(i) + "]");
        entries.push_back({e.text(key::file), e.text_or_null(key::key_id),
                           e.text_or_null(key::trusted_comment), e.text_or_null(key::expires),
                           e.boolean(key::counted), e.text_or_null(key::reason)});
    }
    return entries;
}

}  // namespace detail

namespace {

using detail::cause_or_null;
using detail::ordered;
using detail::read_totals;
using detail::text_or_null;
using detail::totals_object;
using Step = event::Phase::Step;
using detail::Fields;
using Kind = ReadError::Kind;

// The type of each line.
namespace type_word {
constexpr char start[] = "start";
constexpr char package[] = "package";
constexpr char signature[] = "signature";
constexpr char phase[] = "phase";
constexpr char progress[] = "progress";
constexpr char node[] = "node";
constexpr char warning[] = "warning";
constexpr char error[] = "error";
constexpr char end[] = "end";
}  // namespace type_word

// The key of a phase's subject or value, by its step; null for a step that
// has neither.
const char* phase_key(Step step) {
    switch (step) {
        case Step::controller:
        case Step::controller_found:
            return key::image;
        case Step::protocol:
            return key::version;
        case Step::inventory:
            return key::nodes;
        case Step::configuration:
            return key::name;
        case Step::node_update:
        case Step::node_verify:
            return key::node;
        case Step::unlock:
        case Step::reset:
        case Step::leave:
        case Step::start:
            break;
    }
    return nullptr;
}

// Only these two steps carry the number in value; every other step that has a key carries text in
// subject.
bool phase_has_value(Step step) {
    return step == Step::protocol || step == Step::inventory;
}

// Seconds from milliseconds: a whole number, or one with up to three
// decimals (the shortest text of the double, which for any time below 2^53
// ms is the exact decimal).
ordered seconds(int64_t ms) {
    // Example: 3000 ms writes the integer 3, while 1500 ms writes the double 1.5, which ms_of
    // turns back into 1500.
    if (ms % 1000 == 0) return ms / 1000;
    return static_cast<double>(ms) / 1000.0;
}

int64_t ms_of(double seconds) {
    return std::llround(seconds * 1000.0);
}

void put(ordered& j, const Start& e) {
    j[key::type] = type_word::start;
    j[key::mode] = e.mode;
    j[key::package] = e.package;
    ordered link;
    link[key::kind] = e.link_kind;
    link[key::address] = e.link_address;
    // The line key is always present: it is null when there is no serial line and is replaced by
    // an object with baud and flow when there is one.
    link[key::line] = nullptr;
    if (e.line) {
        link[key::line][key::baud] = e.line->baud;
        link[key::line][key::flow] = e.line->flow;
    }
    j[key::link] = std::move(link);
    j[key::started] = e.started;
}

void put(ordered& j, const Package& e) {
    j[key::type] = type_word::package;
    j[key::size] = e.size;
    j[key::sha256] = text_or_null(e.sha256);
}

void put(ordered& j, const Signature& e) {
    j[key::type] = type_word::signature;
    j[key::state] = signature_state_name(e.state);
    j[key::key_id] = text_or_null(e.key_id);
    j[key::trusted_comment] = text_or_null(e.trusted_comment);
    j[key::reason] = text_or_null(e.reason);
    j[key::signatures] = detail::signatures_array(e.signatures);
}

void put(ordered& j, const Phase& e) {
    j[key::type] = type_word::phase;
    j[key::phase] = step_name(e.step);
    const char* k = phase_key(e.step);
    if (!k) return;
    // An empty configuration subject is written as null, not as an empty string, and read_phase
    // turns null back into the empty string, so the Phase compares equal after a round trip.
    if (phase_has_value(e.step))
        j[k] = e.value;
    else if (e.step == Step::configuration && e.subject.empty())
        j[k] = nullptr;  // no configuration fits
    else
        j[k] = e.subject;
}

void put(ordered& j, const Progress& e) {
    j[key::type] = type_word::progress;
    j[key::image] = e.image;
    j[key::bytes] = e.bytes;
    // Null marks a receive of unknown length; read_progress reads null or an absent key as no
    // total.
    j[key::total] = e.total ? ordered(*e.total) : ordered(nullptr);
    j[key::retries] = e.retries;
    j[key::done] = e.done;
}

void put(ordered& j, const Node& e) {
    j[key::type] = type_word::node;
    j[key::name] = e.name;
    // The kind is written as a one-character string, and read_kind refuses any other length.
    j[key::kind] = std::string(1, e.kind);
    j[key::address] = e.address;
    j[key::sub_address] = e.sub_address;
    j[key::version_before] = e.version_before;
    j[key::target_version] = text_or_null(e.target_version);
    j[key::version_after] = text_or_null(e.version_after);
    j[key::result] = outcome_name(e.result);
    j[key::cause] = cause_or_null(e.cause);
    j[key::downgrade] = e.downgrade;
    j[key::attempts] = e.attempts;
    j[key::bytes_sent] = e.bytes_sent;
    j[key::seconds] = seconds(e.ms);
}

void put(ordered& j, const Problem& e) {
    j[key::type] = e.error ? type_word::error : type_word::warning;
    j[key::kind] = kind_name(e.kind);
    // A Problem with Cause::none is written with its kind's cause, so every problem line names a
    // cause. read_problem applies the same fallback, so such a Problem reads back with
    // cause_of(kind) rather than none.
    j[key::cause] = cause_name(e.cause != Cause::none ? e.cause : cause_of(e.kind));
    j[key::message] = e.message;
}

void put(ordered& j, const End& e) {
    j[key::type] = type_word::end;
    j[key::exit_status] = e.exit_status;
    j[key::outcome] = e.outcome;
    j[key::cause] = cause_or_null(e.cause);
    j[key::totals] = e.totals ? totals_object(*e.totals) : ordered(nullptr);
    j[key::seconds] = seconds(e.ms);
}

// Reading, type by type: the keys above, looked up again.

Start read_start(const Fields& f) {
    Start e;
    e.mode = f.text(key::mode);
    e.package = f.text(key::package);
    // The link object is required; its line member may be null or absent, which means no serial
    // line.
    const Fields link = f.object(key::link);
    e.link_kind = link.text(key::kind);
    e.link_address = link.text(key::address);
    if (auto line = link.object_or_null(key::line)) {
        // The baud is range-checked against UINT32_MAX before the cast, so the narrowing cannot
        // wrap.
        e.line = SerialLine{static_cast<uint32_t>(line->unsigned_integer(key::baud, UINT32_MAX)),
                            line->text(key::flow)};
    }
    e.started = f.text(key::started);
    return e;
}

Package read_package(const Fields& f) {
    return {f.unsigned_integer(key::size, read_limit::bytes), f.text_or_null(key::sha256)};
}

Signature read_signature(const Fields& f) {
    return {f.word(key::state, event::Signature::State::not_checked,
                   event::Signature::State::refused, signature_state_name),
            f.text_or_null(key::key_id), f.text_or_null(key::trusted_comment),
            f.text_or_null(key::reason), detail::read_signatures(f)};
}

Phase read_phase(const Fields& f) {
    Phase e;
    e.step = f.word(key::phase, Step::unlock, Step::start, step_name);
    const char* k = phase_key(e.step);
    // Steps that have no key ignore any other keys and leave subject empty and value at 0.
    if (!k) return e;
    if (phase_has_value(e.step))
        e.value = static_cast<int>(f.integer(k, 0, read_limit::count));
    else if (e.step == Step::configuration)
        e.subject = f.text_or_null(k).value_or("");
    else
        e.subject = f.text(k);
    return e;
}

Progress read_progress(const Fields& f) {
    Progress e;
    e.image = f.text(key::image);
    e.bytes = f.unsigned_integer(key::bytes, read_limit::bytes);
    e.total = f.unsigned_or_null(key::total, read_limit::bytes);
    e.retries = static_cast<int>(f.integer(key::retries, 0, read_limit::count));
    e.done = f.boolean(key::done);
    return e;
}

// A node's one-character kind.
char read_kind(const Fields& f) {
    const std::string kind = f.text(key::kind);
    // refuse throws, so kind[0] is reached only when the text has exactly one character.
    if (kind.size() != 1) f.refuse(Kind::bad_value, key::kind, "expected one character");
    return kind[0];
}

Node read_node(const Fields& f) {
    Node e;
    e.name = f.text(key::name);
    e.kind = read_kind(f);
    e.address = static_cast<uint32_t>(f.unsigned_integer(key::address, UINT32_MAX));
    e.sub_address = static_cast<uint32_t>(f.unsigned_integer(key::sub_address, UINT32_MAX));
    e.version_before = f.text(key::version_before);
    e.target_version = f.text_or_null(key::target_version);
    e.version_after = f.text_or_null(key::version_after);
    e.result = f.word(key::result, event::NodeOutcome::updated, event::NodeOutcome::state_unknown,
                      outcome_name);
    e.cause = f.cause(key::cause);
    e.downgrade = f.boolean(key::downgrade);
    e.attempts = static_cast<int>(f.integer(key::attempts, 0, read_limit::count));
    e.bytes_sent = f.unsigned_integer(key::bytes_sent, read_limit::bytes);
    // The value may be a whole number or a fraction, matching what seconds() writes; number
    // accepts both.
    e.ms = ms_of(f.number(key::seconds, 0, read_limit::seconds));
    return e;
}

Problem read_problem(const Fields& f, bool error) {
    Problem e;
    e.error = error;
    e.kind = f.word(key::kind, ErrorKind::usage, ErrorKind::memory, kind_name);
    // A line of an earlier release has no cause: the kind's own.
    e.cause = f.cause(key::cause);
    if (e.cause == Cause::none) e.cause = cause_of(e.kind);
    e.message = f.text(key::message);
    return e;
}

End read_end(const Fields& f) {
    End e;
    e.exit_status = static_cast<int>(f.integer(key::exit_status, 0, 255));
    e.outcome = f.text(key::outcome);
    e.cause = f.cause(key::cause);
    if (auto t = f.object_or_null(key::totals)) e.totals = read_totals(*t);
    e.ms = ms_of(f.number(key::seconds, 0, read_limit::seconds));
    return e;
}

}  // namespace


std::string event_line(int64_t ms, const Event& event) {
    ordered j;
    j[key::ms] = ms;
    // ms is set first, and then the put chosen by the variant's held type adds the rest. With
    // indent -1, dump adds no line breaks and escapes control characters inside strings, so the
    // result is always a single line.
    std::visit([&](const auto& e) { put(j, e); }, event);
    // Names and versions come from the gateway and the package: bytes that
    // are no UTF-8 are replaced rather than failing the line.
    return j.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

std::string event_line(const EventLine& line) {
    return event_line(line.ms, line.event);
}

std::string event_stream_text(std::span<const EventLine> lines) {
    std::string text;
    // Each line is followed by a line feed, so an empty span gives an empty string and the text
    // splits on line feeds into inputs for read_event_line.
    for (const EventLine& line : lines) text += event_line(line) + "\n";
    return text;
}

Result<EventLine, ReadError> read_event_line(std::string_view line) {
    // Only one trailing line feed is removed; a carriage return before it is JSON whitespace.
    if (line.ends_with('\n')) line.remove_suffix(1);
    return detail::read_object<EventLine>(line, read_limit::line, [](const Fields& f) {
        EventLine out;
        out.ms = f.integer(key::ms, 0, read_limit::bytes);
        const std::string type = f.text(key::type);
        // Warning and error both use read_problem and differ only in the error flag. Any other
        // type throws unknown_type, so the final return is reached only after an event has been
        // set.
        if (type == type_word::start)
            out.event = read_start(f);
        else if (type == type_word::package)
            out.event = read_package(f);
        else if (type == type_word::signature)
            out.event = read_signature(f);
        else if (type == type_word::phase)
            out.event = read_phase(f);
        else if (type == type_word::progress)
            out.event = read_progress(f);
        else if (type == type_word::node)
            out.event = read_node(f);
        else if (type == type_word::warning || type == type_word::error)
            out.event = read_problem(f, type == type_word::error);
        else if (type == type_word::end)
            out.event = read_end(f);
        else
            f.refuse(Kind::unknown_type, key::type, "unknown event type '" + type + "'");
        return out;
    });
}

}  // namespace kestro::contract
