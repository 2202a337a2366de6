// The command line: "kestro_up [OPTIONS] PACKAGE".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/run_mode.h"
#include "link/open.h"
#include "trust/policy.h"

namespace kestro {

extern const char build_stamp[];

// What a run does with a node whose version in the package is lower than the one found.
enum class DowngradeRule {
    allow,   // update it, with a warning that names the downgrade
    refuse,  // hold it back: not flashed, named in a warning
};

struct Options {
    LinkSettings link;
    // The line settings as given on the command line; `link.line` holds the
    // ones the run uses once the site's rules are applied.
    std::optional<uint32_t> baud;            // --baud
    std::optional<FlowControl> flow;         // --flow
    std::optional<DowngradeRule> downgrade;  // --no-downgrade: refuse
    std::optional<std::string_view> config;  // --config FILE: the site's policy file
    // --wait-limit and --byte-limit as given (`link.wait_limits` holds the
    // ones in force), and -t as given before it was fitted to the wait limit.
    std::optional<int32_t> wait_limit;
    std::optional<size_t> byte_limit;
    int read_timeout_asked = -1;
    RunMode mode = RunMode::update;
    std::optional<std::string_view> mode_text;  // -g as given
    bool log = false;                           // -l
    bool quiet = false;                         // -q: errors and the closing summary only
    std::optional<std::string_view> json;       // --json FILE: the run report
    std::optional<std::string_view>
        events;                 // --events FILE: the event stream ("-": standard output)
    SignaturePolicy signature;  // --trusted-key (KESTRO_TRUSTED_KEYS is added later), --signature
    std::string_view package_path;
};

// How reading the command line ended. Parsing has no side effects: the
// caller opens the log, shows the message and ends the run.
struct CommandLine {
    enum class End {
        run,          // options and a package path
        usage,        // no package path
        build_stamp,  // -v
        help,         // -h, --help
        version,      // --version
        error,        // `error` says what was wrong
    } end = End::run;
    Options options;
    // -l was read before the parse ended (the log holds what follows).
    bool log_requested = false;
    std::string error;  // the error message with its line end, without "Error - "
    // What the run shows when it starts (End::run only): each message with
    // its line end, without "Warning - ".
    std::vector<std::string> warnings;
};

// Parses the arguments after the program name.
CommandLine parse_command_line(std::span<const char* const> args);

// Sets the wait limit in force (from the site's policy) and fits the read
// time-out asked for to it again: a warning of the old limit goes, one of
// the new limit comes when -t is above it.
void set_wait_limit(CommandLine& cl, int32_t limit_ms);

// Reads a -t value; -1 when invalid.
int32_t parse_timeout(const char* text);

// The text of --help and of --version.
std::string help_text();
std::string version_lines();

}  // namespace kestro
