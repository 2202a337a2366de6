// Command-line options seen end to end: the log file (-l), the telnet read
// time-out (-t) and its bound, the run mode that must be named (-g), and the
// access codes the console is unlocked with.
#include <dirent.h>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

std::vector<std::string> log_files(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("log_", 0) == 0 && n.size() == 20 && n.compare(16, 4, ".txt") == 0)
            out.push_back(n);
    }
    closedir(d);
    return out;
}

// The log holds everything standard error showed after the banner, and the
// console bytes echoed on standard output at the place they arrived (during
// the unlock, before the first controller try).
TEST(E2eOptions, LogFileHoldsWhatTheConsoleShowedAfterTheBanner) {
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/clean.scn"});
    proc::Result r = run_up({"-l", "-p", sim.line(), "-g", "v", kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> logs = log_files(dir.path);
    ASSERT_EQ(logs.size(), 1u);
    std::string log = read_file(dir.file(logs[0]));
    size_t banner_end = r.err.find('\n');
    ASSERT_NE(banner_end, std::string::npos);
    ASSERT_EQ(r.err.rfind("--- kestro_up build ", 0), 0u) << r.err;
    std::string after = r.err.substr(banner_end + 1);
    size_t at = after.find("--- Try ctrl");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(log, after.substr(0, at) + r.out + after.substr(at));
    EXPECT_TRUE(contains(log, "--- Exit via reset\n")) << "the exit reset is logged too";
}

// A log that stops taking lines (the file size limit is reached: EFBIG, as
// on a full disk) is given up with one error; the run goes on to its end,
// and a run that went well ends with 1 instead of 0. A run that failed keeps
// its own status.
TEST(E2eOptions, LogThatCannotBeWrittenFailsAGoodRun) {
    struct Case {
        const char* scenario;
        int status;
        const char* outcome;
    };
    const Case cases[] = {{"clean.scn", 1, "failed"}, {"busy.scn", 2, "failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        proc::TempDir dir;
        Sim sim(dir, {kExamples + "/" + c.scenario});
        proc::Options o;
        o.cwd = dir.path;
        o.file_size_limit = 100;
        proc::Result r =
            proc::run({KESTRO_UP_PATH, "-l", "-p", sim.line(), "-g", "v", kPackage}, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(count_of(r.err, "Error - writing to log!\n"), 1u) << r.err;
        EXPECT_TRUE(contains(r.err, "--- Summary: " + std::string(c.outcome) + " (exit status " +
                                        std::to_string(c.status) + ")"))
            << r.err;
        std::vector<std::string> logs = log_files(dir.path);
        ASSERT_EQ(logs.size(), 1u);
        const std::string log = read_file(dir.file(logs[0]));
        EXPECT_LE(log.size(), 100u);
        EXPECT_EQ(r.err.find(log), r.err.find('\n') + 1) << "the log holds the run's first lines";
        if (c.status == 1) {
            EXPECT_TRUE(contains(r.err, "--- Exit via reset\n")) << "the run went on to its end";
        }
    }
}

// The console greets 300 ms after the second code. With the default read
// time-out of 200 ms the second scan has ended by then and the third shows
// the greeting; with -t 1000 the second scan is still reading and swallows
// it unseen. A -t above the wait limit reads as the limit, with a warning:
// -t 2147483647 would otherwise wait on the silent line for weeks.
struct TimeoutCase {
    const char* name;
    std::vector<std::string> option;
    const char* echoed;
    std::string warning;  // the line after the banner and the policy file's, if any
};
void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class E2eTelnetTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(E2eTelnetTimeout, ReadTimeOutDecidesWhichScanSeesTheGreeting) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", kExamples + "/clean.scn"});
    std::vector<std::string> args{"-x", "-p", sim.line()};
    args.insert(args.end(), GetParam().option.begin(), GetParam().option.end());
    args.insert(args.end(), {"-g", "r", kPackage});
    int64_t start = now_ms();
    proc::Result r = run_up(args, dir.path);
    int64_t took = now_ms() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().echoed);
    const std::vector<std::string> shown = messages(r.err);
    ASSERT_GE(shown.size(), 2u) << r.err;
    EXPECT_EQ(shown[0], proc::test_policy_line) << r.err;
    EXPECT_EQ(shown[1] == GetParam().warning, !GetParam().warning.empty()) << r.err;
    EXPECT_EQ(count_of(r.err, "Warning - read time-out"), GetParam().warning.empty() ? 0u : 1u)
        << r.err;
    EXPECT_EQ(
        messages_from(r.err, "Telnet connection opened successfully."),
        (std::vector<std::string>{"Telnet connection opened successfully.", "--- Exit via reset",
                                  "Closing connection '" + sim.line() + "'..."}));
    if (!GetParam().option.empty()) {
        // Four quiet reads of a second each before the reset.
        EXPECT_GE(took, 4000 + 1600) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, E2eTelnetTimeout,
    ::testing::Values(TimeoutCase{"Default", {}, "\r\nKESTRO GW-200 console\r\n", ""},
                      TimeoutCase{"OneSecond", {"-t", "1000"}, "", ""},
                      TimeoutCase{"AboveTheWaitLimit",
                                  {"--wait-limit", "1000", "-t", "2147483647"},
                                  "",
                                  "Warning - read time-out 2147483647 ms is above the wait limit "
                                  "of 1000 ms; using 1000 ms (raise --wait-limit to wait longer)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The access codes are settings (KESTRO_ACCESS_CODE_1 and _2 in the
// environment); a gateway with other codes stays locked without them.
TEST(E2eOptions, AccessCodesFromTheEnvironment) {
    proc::TempDir dir;
    Sim sim(dir, {"--runs", "2", "--set", "code1=1234", "--set", "code2=5678",
                  kExamples + "/clean.scn"});
    proc::Options o;
    o.cwd = dir.path;
    o.env = {{"KESTRO_ACCESS_CODE_1", "1234"}, {"KESTRO_ACCESS_CODE_2", "5678"}};
    proc::Result r = proc::run({KESTRO_UP_PATH, "-p", sim.line(), "-g", "r", kPackage}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sim.wait_trace("run end"));
    expect_in_order(sim.trace(), {"code1 ok", "code2 ok", "ctrl-a ctrl-c", "cmd r", "run end"});

    // Without them the factory codes are sent, and the locked console
    // ignores the reset command.
    proc::Result plain = run_up({"-p", sim.line(), "-g", "r", kPackage}, dir.path);
    EXPECT_EQ(plain.status, 0) << plain.err;
    ASSERT_TRUE(sim.wait_trace("run end", 2));
    std::string trace = sim.trace();
    std::string second = trace.substr(trace.find("run 2 start"));
    expect_in_order(second, {"code1 wrong \"7093\"", "code1 wrong \"4816\"", "cmd r",
                             "ignored: console locked"});
}

// An empty run mode is refused before anything is opened, in each spelling
// (a script's -g "$MODE" with MODE unset). The simulator counts the runs
// that reach it: the reset afterwards is its first.
TEST(E2eOptions, EmptyRunModeOpensNothing) {
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/clean.scn"});
    for (const std::vector<std::string>& mode :
         std::vector<std::vector<std::string>>{{"-g", ""}, {"--mode", ""}, {"--mode="}}) {
        std::vector<std::string> args{"-p", sim.line()};
        args.insert(args.end(), mode.begin(), mode.end());
        args.push_back(kPackage);
        proc::Result r = run_up(args, dir.path);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(messages(r.err),
                  std::vector<std::string>{"Error - empty run mode (r, s, v, i or u)"})
            << r.err;
    }
    proc::Result reset = run_up({"-p", sim.line(), "-g", "r", kPackage}, dir.path);
    EXPECT_EQ(reset.status, 0) << reset.err;
    ASSERT_TRUE(sim.wait_trace("run end")) << sim.trace();
    const std::string trace = sim.trace();
    expect_in_order(trace, {"run 1 start", "cmd r", "run end"});
    EXPECT_EQ(count_of(trace, "run 1 start"), 1u) << trace;
}

}  // namespace
