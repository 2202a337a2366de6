/*
 * Turns kestro-fleet's arguments into FleetOptions. CommandLineReader walks the arguments against
 * options_table, and each option it finds goes to apply_option, which checks the value and stores
 * it. Operands are collected as inventories, and exactly one is required. --help or --version ends
 * parsing at once. failure_budget turns a --max-failures count or percentage into a number of
 * gateways, and fleet_help_text returns the usage text.
 */
#include "fleet/options.h"

#include <charconv>
#include <string_view>

#include "util/command_line.h"

namespace kestro::fleet {
namespace {

// Whole numbers as the fleet reads them: digits only, at most six.
std::optional<uint32_t> count(std::string_view text) {
    // At most six characters keeps the value at 999999 or below, so it always fits a uint32_t.
    // Empty text is refused here rather than read as 0.
    if (text.empty() || text.size() > 6) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A sign, a space or a trailing character such as the "s" in "12s" makes from_chars fail or
    // stop early, and either way the text is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Each value is cast to int as the OptionSpec id and cast back in parse_fleet_command_line, so
// these ids and options_table must stay matched.
enum class Opt {
    help,
    version,
    resume,
    dry_run,
    no_downgrade,
    jobs,
    out,
    retries,
    retry_delay,
    kestro_up,
    trusted_key,
    config,
    canary,
    max_failures,
    per_host,
    events,
};

// `value` says whether the option takes the next argument as its value. The last field is false
// for every option built here.
constexpr OptionSpec option(Opt opt, char letter, std::string_view name, bool value = false) {
    return {static_cast<int>(opt), letter, name, value, false};
}

// Every option, by its letter or its whole name; a value is the next argument.
constexpr OptionSpec options_table[] = {
    option(Opt::help, 'h', "help"),
    option(Opt::version, 0, "version"),
    option(Opt::resume, 0, "resume"),
    option(Opt::dry_run, 'n', "dry-run"),
    option(Opt::no_downgrade, 0, "no-downgrade"),
    option(Opt::jobs, 'j', "jobs", true),
    option(Opt::out, 'o', "out", true),
    option(Opt::retries, 0, "retries", true),
    option(Opt::retry_delay, 0, "retry-delay", true),
    option(Opt::kestro_up, 0, "kestro-up", true),
    option(Opt::trusted_key, 0, "trusted-key", true),
    option(Opt::config, 0, "config", true),
    option(Opt::canary, 0, "canary", true),
    option(Opt::max_failures, 0, "max-failures", true),
    option(Opt::per_host, 0, "per-host", true),
    option(Opt::events, 0, "events", true),
};

}  // namespace

namespace {

// One option's value into `o`; the message when the value is refused.
// `quoted` names the option and its value for that message.
std::optional<std::string> apply_option(Opt id, std::string_view value, const std::string& quoted,
                                        FleetOptions& o) {
    // The value as a count of at least `least`; none when it is not one.
    auto number = [&](uint32_t least) -> std::optional<uint32_t> {
        // count has already limited the text to digits, so only the lower bound is left to check.
        // For example, "0" passes for --retries but not for --jobs.
        auto n = count(value);
        if (!n || *n < least) return std::nullopt;
        return n;
    };
    switch (id) {
        // parse_fleet_command_line returns before calling apply_option for these two, so nothing
        // is stored for them.
        case Opt::help:
        case Opt::version:
            break;
        case Opt::resume:
            o.resume = true;
            break;
        case Opt::dry_run:
            o.dry_run = true;
            break;
        case Opt::no_downgrade:
            o.no_downgrade = true;
            break;
        case Opt::jobs:
            // o.jobs is optional. A refused value leaves it empty just before the message is
            // returned.
            o.jobs = number(1);
            if (!o.jobs) return quoted + ": a number of at least 1";
            break;
        case Opt::out:
            o.out = value;
            break;
        case Opt::retries: {
            auto n = number(0);
            if (!n) return quoted + ": a number";
            o.retries = *n;
            break;
        }
        case Opt::retry_delay: {
            auto n = number(0);
            if (!n) return quoted + ": whole seconds";
            o.retry_delay_s = *n;
            break;
        }
        case Opt::kestro_up:
            o.kestro_up = value;
            break;
        case Opt::trusted_key:
            // --trusted-key may be repeated, and each key is appended in the order given.
            o.trusted_keys.emplace_back(value);
            break;
        case Opt::config:
            o.config = value;
            break;
        case Opt::canary: {
            auto n = number(0);
            if (!n) return quoted + ": a number";
            o.canary = *n;
            break;
        }
        case Opt::per_host: {
            auto n = number(1);
            if (!n) return quoted + ": a number of at least 1";
            o.per_host = *n;
            break;
        }
        case Opt::max_failures: {
            // "25%" strips to "25" and sets max_failures_percent to 25, while "3" sets
            // max_failures to 3. "0", "0%", "101%" and a bare "%" are all refused. Giving the
            // option both ways can set both fields.
            const bool percent = value.ends_with('%');
            auto n = count(percent ? value.substr(0, value.size() - 1) : value);
            if (!n || *n == 0 || (percent && *n > 100))
                return quoted + ": a number of at least 1, or 1% to 100%";
            (percent ? o.max_failures_percent : o.max_failures) = *n;
            break;
        }
        case Opt::events:
            o.events = value;
            break;
    }
    return std::nullopt;
}

}  // namespace

FleetCommandLine parse_fleet_command_line(std::span<const char* const> args) {
    FleetCommandLine cl;
    // Returns a copy of the partly filled command line, with the end marked as an error and the
    // message kept.
    auto fail = [&](std::string message) {
        cl.end = FleetCommandLine::End::error;
        cl.error = std::move(message);
        return cl;
    };
    std::vector<std::string_view> inventories;
    CommandLineReader reader(args, options_table);
    while (const std::optional<ArgumentItem> item = reader.next()) {
        switch (item->kind) {
            case ArgumentItem::Kind::end_of_options:
                // The end-of-options marker itself is skipped, and the arguments after it arrive
                // as operands.
                continue;
            case ArgumentItem::Kind::operand:
                inventories.push_back(item->value);
                continue;
            case ArgumentItem::Kind::unknown:
            case ArgumentItem::Kind::unexpected_value:
                // A value attached to an option that takes none is reported the same way as an
                // unknown option, quoting the argument's text.
                return fail("unknown option '" + std::string(item->text) + "'");
            case ArgumentItem::Kind::missing_value:
                return fail(std::string(item->name) + " needs a value");
            case ArgumentItem::Kind::option:
                break;
        }
        const auto id = static_cast<Opt>(item->option->id);
        // Help or version ends parsing here, so later arguments are not checked and no inventory
        // is required. Any error earlier in the arguments has already returned.
        if (id == Opt::help || id == Opt::version) {
            cl.end = id == Opt::help ? FleetCommandLine::End::help : FleetCommandLine::End::version;
            return cl;
        }
        // For example, "--jobs 0" gives the message "NAME '0': a number of at least 1", where NAME
        // is the option's name as the reader gives it.
        const std::string quoted = std::string(item->name) + " '" + std::string(item->value) + "'";
        if (auto refused = apply_option(id, item->value, quoted, cl.options)) return fail(*refused);
    }
    // All operands are collected first, so an error names the first two inventories. A missing
    // inventory is reported only after every option has been accepted.
    if (inventories.empty()) return fail("no inventory given");
    if (inventories.size() > 1)
        return fail("one inventory only ('" + std::string(inventories[0]) + "', then '" +
                    std::string(inventories[1]) + "')");
    cl.options.inventory = inventories[0];
    return cl;
}

std::optional<uint32_t> failure_budget(const FleetOptions& options, size_t gateways) {
    // A plain count takes precedence over a percentage when both are set.
    if (options.max_failures) return options.max_failures;
    if (options.max_failures_percent) {
        // The share is rounded up. For example, 10% of 25 gateways is (250 + 99) / 100 = 3. With 0
        // gateways the share is 0 and is raised to 1. The 64-bit product avoids overflow on large
        // gateway counts.
        const uint64_t share = (uint64_t{*options.max_failures_percent} * gateways + 99) / 100;
        return static_cast<uint32_t>(std::max<uint64_t>(share, 1));
    }
    // No budget set means failures do not stop new runs from starting.
    return std::nullopt;
}

// The whole usage text is a single raw string, so its line breaks and indentation print exactly as
// written.
std::string fleet_help_text() {
    return R"(usage: kestro-fleet [OPTIONS] INVENTORY.csv

Updates many gateways at once: one kestro_up run per gateway of the inventory,
several at a time, each in its own folder with its log, its run report and its
event stream, then a summary table and a fleet report (fleet.json).

The inventory is CSV (RFC 4180: quoted fields may hold commas, doubled quotes
and line breaks) with a header line naming at least the columns
  name      the gateway's name (letters, digits, '.', '_', '-'; a folder name)
  link      serial, telnet or rfc2217
  address   the serial device (absolute path) or the TCP address HOST[:PORT]
  package   the update package (.dax), relative to the inventory's folder
  mode      u update (also empty), v view, r reset only, s stop; i is refused
and optionally
  baud      the serial line's speed (serial and rfc2217)
  flow      rtscts or none (serial and rfc2217)
Further columns are ignored; lines starting with '#' and blank lines too.
The whole inventory is checked first and every problem listed; then nothing
runs (exit status 2). Each package is read and its signature checked once,
before any gateway is contacted.

Options:
  -j, --jobs N          run N gateways at a time (default: all, up to the limit
                        this machine's process and file limits allow; shown)
  -o, --out DIR         the folder for the results (default: INVENTORY's name
                        without .csv, plus .out, in the current folder):
                        DIR/NAME/ for each gateway (kestro_up's log, report.json,
                        events.jsonl, stdout.txt, stderr.txt; earlier attempts
                        in attempt-K/) and DIR/fleet.json
      --retries N       run a gateway again, up to N times, when kestro_up
                        ended with exit status 7 (the link was lost or never
                        went quiet); any other failure is not retried (default 0)
      --retry-delay S   seconds to wait before a retry (default 10)
      --resume          skip the gateways whose last report in DIR says the run
                        ended with exit status 0 and every node is updated or
                        current, for the same package (SHA-256) and mode
      --canary N        run the first N gateways first, alone; the others start
                        only if every one of them ended with exit status 0
      --max-failures N  once N gateways have failed (after their retries),
                        start no more; N% is that share of the gateways to run,
                        rounded up
      --per-host N      at most N runs at once through one device server (the
                        host of a telnet or rfc2217 address); a serial device
                        always takes one run at a time
      --events FILE     every run's events as JSON lines, each with its
                        gateway's name, and the fleet's own; '-' for standard
                        output (the view and the table then go to standard
                        error)
  -n, --dry-run         check the inventory and list what would run; run nothing
      --kestro-up PATH  the kestro_up to run (default: the one beside this
                        program, else kestro_up on PATH)
      --trusted-key FILE
                        a minisign public key for kestro_up (repeatable);
                        KESTRO_TRUSTED_KEYS and KESTRO_ACCESS_CODE_1/_2 in the
                        environment pass through as well
      --config FILE     the site's policy file, passed on to each kestro_up
      --no-downgrade    passed on: kestro_up holds back a node whose version in
                        the package is lower than the one it has
  -h, --help            this help
      --version         the version

Exit status:
  0        every gateway's run ended with exit status 0
  1        one or more gateways failed or were held back (see the table and
           fleet.json), or the fleet report or standard output could not be
           written
  2        a bad inventory, option or set-up; nothing was run
  8        a package's signature was refused; nothing was run
  128+N    stopped by signal N (130: Ctrl-C) after every running kestro_up
           had reset its gateway

Ctrl-C or SIGTERM stops the fleet: no new run starts, and every running
kestro_up gets one SIGTERM and up to 10 s for its clean abort.
)";
}

}  // namespace kestro::fleet
