// kestro-fleet's command line, parsed in this process: what each option
// sets, and the message of each command line it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/options.h"

namespace kestro::fleet {
namespace {

// Passes the arguments without a program name first, so the first entry is already an option or
// the inventory.
FleetCommandLine parse(const std::vector<const char*>& args) {
    return parse_fleet_command_line(args);
}

// Each command line must end in error with exactly the given message; the reading stops at the
// first problem, so only that one is reported.
TEST(FleetOptions, RefusedCommandLines) {
    struct Case {
        std::vector<const char*> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "no inventory given"},
        {{"--resume"}, "no inventory given"},
        {{"a.csv", "b.csv"}, "one inventory only ('a.csv', then 'b.csv')"},
        {{"a.csv", "--", "b.csv"}, "one inventory only ('a.csv', then 'b.csv')"},
        // Options by their whole names, values in the next argument only.
        {{"--jobs=3", "a.csv"}, "unknown option '--jobs=3'"},
        {{"-j3", "a.csv"}, "unknown option '-j3'"},
        {{"--job", "3", "a.csv"}, "unknown option '--job'"},
        {{"-nj", "3", "a.csv"}, "unknown option '-nj'"},
        {{"---", "a.csv"}, "unknown option '---'"},
        {{"a.csv", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"a.csv", "-j"}, "-j needs a value"},
        {{"a.csv", "--per-host"}, "--per-host needs a value"},
        // The first problem ends it.
        {{"--bad", "-j"}, "unknown option '--bad'"},
        {{"-j", "0", "--bad"}, "-j '0': a number of at least 1"},
        {{"--jobs", "1234567", "a"}, "--jobs '1234567': a number of at least 1"},
        {{"--retries", "-1", "a"}, "--retries '-1': a number"},
        {{"--retry-delay", "1.5", "a"}, "--retry-delay '1.5': whole seconds"},
        {{"--canary", "", "a"}, "--canary '': a number"},
        {{"--per-host", "0", "a"}, "--per-host '0': a number of at least 1"},
        {{"--max-failures", "0", "a"}, "--max-failures '0': a number of at least 1, or 1% to 100%"},
        {{"--max-failures", "101%", "a"},
         "--max-failures '101%': a number of at least 1, or 1% to 100%"},
        {{"--max-failures", "%", "a"}, "--max-failures '%': a number of at least 1, or 1% to 100%"},
    };
    // Builds a bracketed list of the arguments so a failure shows their bounds. For example,
    // {"--canary", "", "a"} prints " [--canary] [] [a]", which makes the empty value visible.
    for (const Case& c : cases) {
        std::string what;
        for (const char* a : c.args) what += std::string(" [") + a + "]";
        const FleetCommandLine cl = parse(c.args);
        EXPECT_EQ(cl.end, FleetCommandLine::End::error) << what;
        EXPECT_EQ(cl.error, c.error) << what;
    }
}

// Help and version end the reading as soon as they are met, so anything after them is not checked.
// A problem met before them still wins: "-j 0" then "--help" ends in error.
TEST(FleetOptions, HelpAndVersionEndTheReading) {
    EXPECT_EQ(parse({"-h"}).end, FleetCommandLine::End::help);
    EXPECT_EQ(parse({"a.csv", "--help", "--bad"}).end, FleetCommandLine::End::help);
    EXPECT_EQ(parse({"--version", "-j"}).end, FleetCommandLine::End::version);
    EXPECT_EQ(parse({"-j", "0", "--help"}).end, FleetCommandLine::End::error);
    // After "--", even "--help" is read as the inventory.
    EXPECT_EQ(parse({"--", "--help"}).options.inventory, "--help");
}

// The inventory may stand among the options. "-o first" is overridden by the later "--out", whose
// value "--" is taken as a value. "--trusted-key" collects its values in the order given.
TEST(FleetOptions, EveryOptionSetsItsSetting) {
    const FleetCommandLine cl = parse({"-n",
                                       "--resume",
                                       "--no-downgrade",
                                       "--canary",
                                       "2",
                                       "--per-host",
                                       "1",
                                       "--events",
                                       "-",
                                       "inv.csv",
                                       "-j",
                                       "4",
                                       "--retries",
                                       "3",
                                       "--retry-delay",
                                       "0",
                                       "-o",
                                       "first",
                                       "--out",
                                       "--",
                                       "--kestro-up",
                                       "/k/up",
                                       "--config",
                                       "site.toml",
                                       "--trusted-key",
                                       "a.pub",
                                       "--trusted-key",
                                       "b.pub",
                                       "--max-failures",
                                       "25%"});
    ASSERT_EQ(cl.end, FleetCommandLine::End::run) << cl.error;
    const FleetOptions& o = cl.options;
    EXPECT_TRUE(o.dry_run);
    EXPECT_TRUE(o.resume);
    EXPECT_TRUE(o.no_downgrade);
    EXPECT_EQ(o.canary, 2u);
    EXPECT_EQ(o.per_host, 1u);
    EXPECT_EQ(o.events, "-");
    EXPECT_EQ(o.inventory, "inv.csv");
    EXPECT_EQ(o.jobs, 4u);
    EXPECT_EQ(o.retries, 3u);
    EXPECT_EQ(o.retry_delay_s, 0u);
    EXPECT_EQ(o.out, "--");  // the last one given; a value, not the end of the options
    EXPECT_EQ(o.kestro_up, "/k/up");
    EXPECT_EQ(o.config, "site.toml");
    EXPECT_EQ(o.trusted_keys, (std::vector<std::string>{"a.pub", "b.pub"}));
    // A value ending in % sets only the percent and leaves the count unset; a plain number does
    // the reverse, as the last check shows.
    EXPECT_EQ(o.max_failures_percent, 25u);
    EXPECT_EQ(o.max_failures, std::nullopt);

    // A lone "-" is taken as the inventory, not as an option.
    EXPECT_EQ(parse({"-"}).options.inventory, "-");
    EXPECT_EQ(parse({"--", "-j"}).options.inventory, "-j");
    EXPECT_EQ(parse({"--max-failures", "3", "a"}).options.max_failures, 3u);
}

}  // namespace
}  // namespace kestro::fleet
