// Why a line of the event stream or a run report was not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestro::contract {

// The bounds of what the readers take. A line of the stream holds one event
// (a message is at most 2 KiB); a report holds one entry per node of an
// inventory. Anything larger, or nested deeper than the objects these hold,
// was not written by kestro_up.
namespace read_limit {
inline constexpr size_t line = size_t{64} << 10;
inline constexpr size_t report = size_t{4} << 20;
inline constexpr int depth = 32;
// Byte counts and milliseconds: 2^53, the integers a double holds exactly
// (what a JavaScript dashboard reads without loss).
inline constexpr int64_t bytes = int64_t{1} << 53;
// Node totals, attempts, retries, inventory lines, protocol versions.
inline constexpr int64_t count = 1'000'000;
// Durations in seconds: over 31 years.
inline constexpr double seconds = 1e9;
}  // namespace read_limit

struct ReadError {
    enum class Kind : uint8_t {
        too_large,     // a line or report beyond its size limit
        too_deep,      // nested beyond read_limit::depth
        not_json,      // not JSON, or truncated
        missing,       // a key the writer always writes is absent
        wrong_type,    // a value of another type than the key's
        out_of_range,  // a number beyond the key's range
        bad_value,     // a text that is no word of the key's vocabulary
        unknown_type,  // an event type this reader does not know
        unsupported,   // a report of a later schema version
        file,          // the report's file could not be read
    };
    Kind kind = Kind::not_json;
    // What was wrong, naming the key where there is one:
    // "mode: expected a string", "nodes[2].attempts: out of range".
    std::string reason;
};

}  // namespace kestro::contract
