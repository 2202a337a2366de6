// The event stream's lines as values: what kestro_up writes with --events
// and kestro-fleet reads back, one definition of each event for both.
//
// This layer sits above util and below both app and fleet. Neither program
// owns the format: kestro_up writes it and kestro-fleet (and its tests)
// read it, so it lives beside them rather than in either, as leveldb's
// db/log_format.h is the one definition of its log records for the writer
// and for the recovery that reads them. It uses util's vocabularies (Cause,
// ErrorKind, the outcomes and steps) and nlohmann-json, nothing else.
//
// Values are owned: a line read back outlives its text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/read_error.h"
#include "util/report.h"
#include "util/result.h"

namespace kestro::contract {

// The serial line a run set.
struct SerialLine {
    uint32_t baud = 0;
    std::string flow;  // "rtscts", "none"
    bool operator==(const SerialLine&) const = default;
};

// The first line of a run: what it was asked to do.
struct Start {
    std::string mode;  // "update", "view", "interactive", "stop", "reset"
    std::string package;
    std::string link_kind;  // "serial", "telnet", "rfc2217"
    std::string link_address;
    std::optional<SerialLine> line;  // none on a plain telnet link
    std::string started;             // ISO 8601 UTC
    bool operator==(const Start&) const = default;
};

// The package file was read.
struct Package {
    uint64_t size = 0;
    std::optional<std::string> sha256;  // only when a run report asks for it
    bool operator==(const Package&) const = default;
};

// One signature file of the package and what became of it.
struct SignatureEntry {
    std::string file;
    std::optional<std::string> key_id;           // none: not read that far
    std::optional<std::string> trusted_comment;  // none: it did not verify
    std::optional<std::string> expires;          // YYYY-MM-DD
    bool counted = false;
    std::optional<std::string> reason;  // why it did not count
    bool operator==(const SignatureEntry&) const = default;
};

// The verdict (the first signature that counted, or the reason of the
// refusal) and every signature read.
struct Signature {
    event::Signature::State state = event::Signature::State::not_checked;
    std::optional<std::string> key_id;
    std::optional<std::string> trusted_comment;
    std::optional<std::string> reason;  // why it was refused
    std::vector<SignatureEntry> signatures{};
    bool operator==(const Signature&) const = default;
};

// A step of the run entered. `subject` is what the step is about (the image
// for controller and controller_found, the configuration's name, empty when
// none fits, the node for node_update and node_verify); `value` the number
// of protocol (the version) and inventory (its lines).
struct Phase {
    event::Phase::Step step = event::Phase::Step::unlock;
    std::string subject;
    int value = 0;
    bool operator==(const Phase&) const = default;
};

// A transfer's progress: at each further tenth of the image and at its end.
struct Progress {
    std::string image;
    uint64_t bytes = 0;
    std::optional<uint64_t> total;  // none: a receive of unknown length
    int retries = 0;
    bool done = false;
    bool operator==(const Progress&) const = default;
};

// How the run ended for one node.
struct Node {
    std::string name;
    char kind = 0;
    uint32_t address = 0;
    uint32_t sub_address = 0;
    std::string version_before;
    std::optional<std::string> target_version;  // none: the package lacks the node
    std::optional<std::string> version_after;   // none: not known after a transfer
    event::NodeOutcome result = event::NodeOutcome::skipped;
    Cause cause = Cause::none;  // why a failed node failed
    bool downgrade = false;
    int attempts = 0;
    uint64_t bytes_sent = 0;
    int64_t ms = 0;  // written as seconds, to the millisecond
    bool operator==(const Node&) const = default;
};

// A warning or an error, without its prefix and line end.
struct Problem {
    bool error = false;  // an error; a warning otherwise
    ErrorKind kind = ErrorKind::none;
    Cause cause = Cause::none;  // none: the kind's own (cause_of)
    std::string message;
    bool operator==(const Problem&) const = default;
};

// The nodes of a run by their outcome: the counts the run itself keeps.
using Totals = event::Counts;

// The last line of every run.
struct End {
    int exit_status = 0;
    std::string outcome;  // "done", "failed", "refused", "link unusable", "stopped"
    Cause cause = Cause::none;
    std::optional<Totals> totals;  // none: no inventory was read
    int64_t ms = 0;                // the run's duration, written as seconds
    bool operator==(const End&) const = default;
};

using Event = std::variant<Start, Package, Signature, Phase, Progress, Node, Problem, End>;

// One line: the event and the milliseconds since the run started.
struct EventLine {
    int64_t ms = 0;
    Event event;
    bool operator==(const EventLine&) const = default;
};

// The line's JSON object, without its line end. Texts that are no UTF-8 have
// their bad bytes replaced (U+FFFD) rather than failing the line.
std::string event_line(const EventLine& line);
std::string event_line(int64_t ms, const Event& event);
// A stream of lines, each with its line end, as --events writes them: for
// tests and tools that need a run's stream without a run.
std::string event_stream_text(std::span<const EventLine> lines);

// Reads one line (with or without its line end). Keys it does not know are
// left alone; an event type it does not know is an error of its own kind
// (unknown_type), which a watcher may skip.
Result<EventLine, ReadError> read_event_line(std::string_view line);

}  // namespace kestro::contract
