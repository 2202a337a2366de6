// The event stream (--events) against the virtual gateway: for runs that end
// every way a run ends, each line is valid against its schema, the stream
// starts with "start" and ends with "end", and it agrees with the run report
// (--json) on every node's outcome, the exit status and the totals; both
// read back through the contract's readers as the lines and report they were.
// The stream is written as the run goes: an image's progress can be read
// from the file while that image is still on its way.
#include <poll.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "contract/events.h"
#include "contract/run_report.h"
#include "tests/e2e/harness.h"
#include "tests/support/event_kinds.h"

using namespace e2e;
using nlohmann::json;

namespace {

std::vector<json> read_events(const std::string& path) {
    std::vector<json> events;
    for (const std::string& line : split_lines(read_file(path))) {
        try {
            events.push_back(json::parse(line));
        } catch (const json::exception& e) {
            ADD_FAILURE() << path << ": " << e.what() << ": " << line;
        }
    }
    return events;
}

// Watches the stream file until a progress line of `image` that is not its
// end is in it, while the run goes on (two minutes at most); whether it came.
bool progress_seen(const std::string& path, proc::Child& up, std::string_view image) {
    for (int waited = 0;; waited += 20) {
        for (const json& e : read_events(path))
            if (e["type"] == "progress" && e["image"] == image && !e["done"]) return true;
        if (waited >= 120000 || !up.running()) return false;
        poll(nullptr, 0, 20);
    }
}

// Starts kestro_up against `sim` with its stream in ev.jsonl and its report
// in r.json (in `dir`), and watches the stream until `image` is on its way
// while the run goes on: the moment to send a signal in the middle of it.
::testing::AssertionResult run_until_image(const proc::TempDir& dir, const Sim& sim,
                                           proc::Child& up, std::string_view image) {
    if (sim.line().empty()) return ::testing::AssertionFailure() << "the simulator did not start";
    if (!up.start({KESTRO_UP_PATH, "-x", "-p", sim.line(), "--events", "ev.jsonl", "--json",
                   "r.json", kPackage},
                  -1, -1, dir.path))
        return ::testing::AssertionFailure() << "kestro_up did not start";
    if (!progress_seen(dir.file("ev.jsonl"), up, image) || !up.running())
        return ::testing::AssertionFailure()
               << "no progress of " << image << " while the run went on\n"
               << read_file(dir.file("ev.jsonl"));
    return ::testing::AssertionSuccess();
}

std::string event_problems(const std::string& path) {
    proc::Result r = proc::run(
        {"/usr/bin/python3", kSourceDir + "/scripts/validate_report.py", "--events", path});
    return r.status == 0 ? "" : r.out + r.err;
}

// The stream holds what the report holds: the same nodes with the same
// outcomes, the same exit status and totals, and the report's error as the
// last error event.
void expect_stream_agrees_with_report(const std::string& events_path,
                                      const std::string& report_path, int status) {
    EXPECT_EQ(event_problems(events_path), "") << read_file(events_path);
    // Each line, and the report, read back through the contract's readers
    // and written again to the byte.
    for (const std::string& line : split_lines(read_file(events_path))) {
        auto read = kestro::contract::read_event_line(line);
        ASSERT_TRUE(read.ok()) << line << ": " << read.error().reason;
        EXPECT_EQ(kestro::contract::event_line(*read), line);
    }
    auto record = kestro::contract::read_run_report_file(report_path.c_str());
    ASSERT_TRUE(record.ok()) << record.error().reason;
    EXPECT_EQ(kestro::contract::run_report_text(*record), read_file(report_path));
    std::vector<json> events = read_events(events_path);
    ASSERT_GE(events.size(), 2u);
    json report = read_report(report_path);
    EXPECT_EQ(events.front()["type"], "start");
    EXPECT_EQ(events.front()["mode"], report["mode"]);
    const json& end = events.back();
    EXPECT_EQ(end["type"], "end");
    EXPECT_EQ(end["exit_status"], status);
    EXPECT_EQ(report["exit_status"], status);
    EXPECT_EQ(end["outcome"], report["outcome"]);
    if (report["inventory_read"])
        EXPECT_EQ(end["totals"], report["totals"]);
    else
        EXPECT_TRUE(end["totals"].is_null()) << end.dump();

    std::map<std::string, json> nodes;
    std::string last_error;
    int64_t last_ms = 0;
    for (const json& e : events) {
        EXPECT_GE(e["ms"].get<int64_t>(), last_ms) << "times never go back: " << e.dump();
        last_ms = e["ms"].get<int64_t>();
        if (e["type"] == "node") nodes[e["name"]] = e;
        if (e["type"] == "error") last_error = e["message"];
    }
    ASSERT_EQ(nodes.size(), report["nodes"].size());
    for (const json& n : report["nodes"]) {
        const json& e = nodes[n["name"]];
        for (const char* field : {"result", "version_before", "version_after", "target_version",
                                  "attempts", "bytes_sent"})
            EXPECT_EQ(e[field], n[field]) << n["name"] << " " << field;
    }
    EXPECT_EQ(report["error"].is_null() ? "" : report["error"].get<std::string>(), last_error);
}

struct Case {
    const char* name;
    const char* scenario;           // examples/NAME.scn
    std::vector<std::string> args;  // before the package
    std::vector<std::string> sim;   // further simulator options
    int status;
    std::vector<std::string> steps;  // the sequence of event kinds, from the first phase on
};

class E2eEvents : public ::testing::TestWithParam<Case> {};

TEST_P(E2eEvents, StreamAgreesWithTheReport) {
    const Case& c = GetParam();
    proc::TempDir dir;
    std::vector<std::string> sim_args{"--port", "0"};
    sim_args.insert(sim_args.end(), c.sim.begin(), c.sim.end());
    sim_args.push_back(kExamples + "/" + c.scenario + ".scn");
    Sim sim(dir, sim_args);
    ASSERT_FALSE(sim.line().empty());
    // A key in minisign's form that signed nothing: the package, which has
    // no signature file, is refused.
    dir.write("key.pub",
              "untrusted comment: minisign public key 0102030405060708\n"
              "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico\n");
    std::vector<std::string> args{"-x",       "-p",     sim.line(), "--events",
                                  "ev.jsonl", "--json", "r.json"};
    for (const std::string& a : c.args) args.push_back(a == "@key.pub" ? dir.file("key.pub") : a);
    args.push_back(kPackage);
    proc::Result r = run_up(args, dir.path);
    EXPECT_EQ(r.status, c.status) << r.err;
    expect_stream_agrees_with_report(dir.file("ev.jsonl"), dir.file("r.json"), c.status);

    std::vector<std::string> steps = ktest::event_kinds(read_events(dir.file("ev.jsonl")));
    // From the first phase on (the start, the package and its signature come before).
    auto first = std::find_if(steps.begin(), steps.end(),
                              [](const std::string& s) { return s.rfind("phase:", 0) == 0; });
    if (c.steps.front().rfind("phase:", 0) != 0) first = steps.begin();
    EXPECT_EQ(std::vector<std::string>(first, steps.end()), c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, E2eEvents,
    ::testing::Values(
        Case{"Update",
             "clean",
             {},
             {},
             0,
             {"phase:unlock", "phase:controller", "progress", "phase:controller_found",
              "phase:protocol", "phase:inventory", "phase:configuration", "phase:node_update",
              "progress", "phase:node_verify", "phase:node_update", "progress", "phase:node_verify",
              "phase:node_update", "progress", "phase:node_verify", "phase:reset", "node", "end"}},
        Case{"View",
             "clean",
             {"-g", "v"},
             {},
             0,
             {"phase:unlock", "phase:controller", "progress", "phase:controller_found",
              "phase:protocol", "phase:inventory", "phase:configuration", "phase:reset", "node",
              "end"}},
        Case{"BusyConsole", "busy", {}, {}, 2, {"phase:unlock", "error", "end"}},
        Case{"RefusedSignature",
             "clean",
             {"--trusted-key", "@key.pub"},
             {},
             8,
             {"start", "package", "error", "signature", "end"}},
        Case{"LostLink",
             "clean",
             {},
             {"--fault-in", "GWCa", "--drop-after", "600"},
             7,
             {"phase:unlock", "phase:controller", "progress", "phase:controller_found",
              "phase:protocol", "phase:inventory", "phase:configuration", "phase:node_update",
              "progress", "error", "node", "end"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A SIGINT in the middle of a node's image: its progress is in the file
// while the image still goes out (the stream is live), and the stream ends
// like the report, with the status of the signal.
TEST(E2eEventsLive, ProgressReadableWhileTheImageGoesOut) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", "--baud", "9600", kExamples + "/clean.scn"});
    proc::Child up;
    // Watch the file until a tenth of GWCa's image is in it, while the run
    // goes on with that image: it is still running to take the signal.
    ASSERT_TRUE(run_until_image(dir, sim, up, "GWCa"));
    kill(up.pid(), SIGINT);
    int status = up.wait_exit(60000);
    EXPECT_EQ(status, 130);
    expect_stream_agrees_with_report(dir.file("ev.jsonl"), dir.file("r.json"), 130);
    std::vector<json> events = read_events(dir.file("ev.jsonl"));
    bool interrupted = false;
    for (const json& e : events)
        if (e["type"] == "error" && e["kind"] == "interrupted") interrupted = true;
    EXPECT_TRUE(interrupted) << read_file(dir.file("ev.jsonl"));
    bool gwca_done = false;
    for (const json& e : events)
        if (e["type"] == "progress" && e["image"] == "GWCa" && e["done"]) gwca_done = true;
    EXPECT_FALSE(gwca_done) << "the signal came in the middle of the image";
}

// SIGTERM in the middle of an image, then one or two more 50 ms or 300 ms
// apart (Ctrl-C pressed twice by habit). The clean-up is hurried or given
// up, never abandoned: the image is cancelled, the run report and the end
// event are written with the first signal's status, and with two signals
// the controller's reset still reaches the gateway.
struct MoreSignals {
    const char* name;
    int signals;
    int gap_ms;  // between two signals: an input of the case, not a wait for anything
};

void PrintTo(const MoreSignals& c, std::ostream* os) {
    *os << c.name;
}

class E2eMoreSignals : public ::testing::TestWithParam<MoreSignals> {};

TEST_P(E2eMoreSignals, CleanUpStillReportsWithTheFirstSignalsStatus) {
    const MoreSignals& c = GetParam();
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", "--baud", "19200", kExamples + "/clean.scn"});
    proc::Child up;
    ASSERT_TRUE(run_until_image(dir, sim, up, "GWCa"));
    kill(up.pid(), SIGTERM);
    for (int i = 1; i < c.signals && up.running(); i++) {
        poll(nullptr, 0, c.gap_ms);
        kill(up.pid(), i == 1 ? SIGINT : SIGHUP);
    }
    EXPECT_EQ(up.wait_exit(60000), 143);
    expect_stream_agrees_with_report(dir.file("ev.jsonl"), dir.file("r.json"), 143);
    const std::string trace = sim.trace();
    EXPECT_TRUE(contains(trace, "xmodem GWCa cancelled by the sender (CAN CAN)")) << trace;
    if (c.signals == 2) {
        // The reset into the boot loader at the start, and the one at the end.
        EXPECT_EQ(trace_lines(trace, "cmd r").size(), 2u) << trace;
        expect_in_order(trace, {"xmodem GWCa cancelled by the sender", "cmd r"});
    }
}

INSTANTIATE_TEST_SUITE_P(Gaps, E2eMoreSignals,
                         ::testing::Values(MoreSignals{"two_50ms_apart", 2, 50},
                                           MoreSignals{"two_300ms_apart", 2, 300},
                                           MoreSignals{"three_50ms_apart", 3, 50},
                                           MoreSignals{"three_300ms_apart", 3, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// A SIGINT in the middle of RLY2b's image: GWCa was updated and read back,
// RLY2b took part of an image and was never read back (its state is not
// known), TMPc was not reached. The report is at its name only once whole.
TEST(E2eEventsLive, ReportOfARunStoppedInTheMiddleOfAnImage) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", "--baud", "19200", kExamples + "/clean.scn"});
    proc::Child up;
    ASSERT_TRUE(run_until_image(dir, sim, up, "RLY2b"));
    EXPECT_FALSE(file_exists(dir.file("r.json"))) << "no partial report at its name";
    kill(up.pid(), SIGINT);
    EXPECT_EQ(up.wait_exit(60000), 130);

    json report = read_report(dir.file("r.json"));
    ASSERT_EQ(report["nodes"].size(), 3u) << report.dump(2);
    const json& gwca = report["nodes"][0];
    const json& rly = report["nodes"][1];
    const json& tmp = report["nodes"][2];
    EXPECT_EQ(gwca["version_after"], "GWCa 2.10");
    EXPECT_EQ(gwca["result"], "updated");
    EXPECT_EQ(rly["name"], "RLY2b");
    EXPECT_TRUE(rly["version_after"].is_null()) << rly.dump();
    EXPECT_EQ(rly["result"], "state_unknown");
    EXPECT_EQ(rly["attempts"], 1);
    EXPECT_EQ(tmp["version_after"], "TMPc 3.1.9");
    EXPECT_EQ(tmp["result"], "skipped");
    EXPECT_EQ(report["totals"]["state_unknown"], 1);
    EXPECT_EQ(report["exit_status"], 130);
    EXPECT_EQ(report["outcome"], "stopped");
    expect_stream_agrees_with_report(dir.file("ev.jsonl"), dir.file("r.json"), 130);
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        EXPECT_FALSE(e.path().filename().string().starts_with(".r.json"))
            << "temporary file left: " << e.path();
}

// With "--events -" standard output holds the events only; what went there
// before (the console's echo) goes to standard error.
TEST(E2eEventsLive, OnStandardOutputAlone) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());
    proc::Result r =
        run_up({"-x", "-p", sim.line(), "-g", "v", "--events", "-", kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        json e = json::parse(line, nullptr, false);
        EXPECT_FALSE(e.is_discarded()) << line;
    }
    EXPECT_EQ(json::parse(lines.back())["type"], "end");
    EXPECT_TRUE(contains(r.err, "KESTRO GW-200 console")) << "the console's echo: " << r.err;
}

}  // namespace
