// kestro_sim's command line: the message of each one it refuses, before any
// line is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

// Runs the simulator binary with `args` after its name and returns the status and both output
// streams that proc::run collects.
proc::Result kestro_sim(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTRO_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc::run(argv);
}

// Each refused command line must exit with status 1, print nothing on standard output, and put
// exactly its one message and the help hint on standard error, so a second message would fail the
// case.
TEST(SimOptions, RefusedCommandLines) {
    const auto unknown = [](const std::string& a) { return "unknown option '" + a + "'"; };
    const auto bad_value = [](const std::string& a) {
        return "option '" + a + "' needs a valid value";
    };
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty value counts as invalid, as for --gateway, and options such as --pace and -v take
    // no value, so b.scn is the second scenario.
    const std::vector<Case> cases = {
        // Whole names only, values in the next argument; no "--", no "-".
        {{"--port=5"}, unknown("--port=5")},
        {{"--verb"}, unknown("--verb")},
        {{"-vv"}, unknown("-vv")},
        {{"--"}, unknown("--")},
        {{"-"}, unknown("-")},
        {{"---"}, unknown("---")},
        // The first problem ends it.
        {{"--bogus", "--port"}, unknown("--bogus")},
        {{"--port", "x", "--bogus"}, bad_value("--port")},
        // Values: missing, or not what the option takes.
        {{"--port"}, bad_value("--port")},
        {{"--port", "65536"}, bad_value("--port")},
        {{"--port", "-1"}, bad_value("--port")},
        {{"--port", "1x"}, bad_value("--port")},
        {{"--runs", "-1"}, bad_value("--runs")},
        {{"--set", "noise"}, bad_value("--set")},
        {{"--set"}, bad_value("--set")},
        {{"--gateway", ""}, bad_value("--gateway")},
        {{"--noise"}, bad_value("--noise")},
        {{"--trace"}, bad_value("--trace")},
        // One scenario.
        {{"a.scn", "b.scn"}, "more than one scenario file: 'b.scn'"},
        {{"--pace", "a.scn", "-v", "b.scn"}, "more than one scenario file: 'b.scn'"},
    };
    for (const Case& c : cases) {
        std::string what;
        // Labels failures like " [--port] [65536]"; the brackets keep an empty argument visible.
        for (const std::string& a : c.args) what += " [" + a + "]";
        const proc::Result r = kestro_sim(c.args);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, "kestro_sim: " + c.message + "\n(kestro_sim --help shows the options)\n")
            << what;
    }
}

// -h and --version answer at once, whatever follows them.
TEST(SimOptions, HelpAndVersion) {
    // -h comes first, before a refused option, or after a valid option and its value, so help must
    // win wherever it stands.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help", "--bogus"}, {"--port", "0", "-h"}}) {
        const proc::Result r = kestro_sim(args);
        EXPECT_EQ(r.status, 0) << args[0];
        // rfind at position 0 checks only that the output starts with the usage line.
        EXPECT_EQ(r.out.rfind("usage: kestro_sim [OPTIONS] [SCENARIO]\n", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const proc::Result v = kestro_sim({"--version", "--bogus"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("kestro_sim ", 0), 0u) << v.out;
}

}  // namespace
