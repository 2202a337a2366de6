// Downgrades against the virtual gateway: a node that runs a newer version
// than the package's is held back under --no-downgrade (nothing reaches it,
// the run succeeds), and flashed with a warning without it.
#include "tests/e2e/harness.h"

using namespace e2e;
using nlohmann::json;

namespace {

// The event stream's lines, each checked against its schema.
std::vector<json> read_checked_events(const std::string& path) {
    // Runs the repository's validator script over the stream; a nonzero status is only recorded as
    // a failure with its output, so the lines are still parsed, and json::parse throws on a
    // malformed line.
    proc::Result valid = proc::run(
        {"/usr/bin/python3", kSourceDir + "/scripts/validate_report.py", "--events", path});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    std::vector<json> events;
    for (const std::string& line : split_lines(read_file(path)))
        events.push_back(json::parse(line));
    return events;
}

// Returns the first "node" event with that name, or null json when there is none; indexing that
// null copy yields null, so a check on its field fails instead of throwing.
json node_event(const std::vector<json>& events, const std::string& name) {
    for (const json& e : events)
        if (e["type"] == "node" && e["name"] == name) return e;
    return nullptr;
}

TEST(E2eDowngrade, HeldBackThenAllowed) {
    proc::TempDir dir;
    // With "--runs 2" the one simulator serves both runs below and keeps each node's state between
    // them; GWCa starts at 2.20, newer than the package's 2.10.
    Sim sim(dir, {"--port", "0", "--runs", "2",
                  package_scenario(dir,
                                   "node g01 \"GWCa 2.20\"\n"
                                   "node a02 \"RLY2b 1.03\"\n"
                                   "node b04 \"TMPc 3.1.9\"\n")});
    ASSERT_FALSE(sim.line().empty());
    const std::string warning = "Warning - GWCa 2.20 -> 2.10 is a downgrade";

    proc::Result held = run_up({"-x", "-p", sim.line(), "--no-downgrade", "--json", "held.json",
                                "--events", "held.jsonl", kPackage},
                               dir.path);
    EXPECT_EQ(held.status, 0) << held.err;
    // The warning follows TMPc's plan line, so only GWCa is held back.
    EXPECT_TRUE(contains(held.err, "TMPc 3.1.9 (to TMPc 3.2.1)\n" + warning +
                                       ": held back, downgrades are refused\n"))
        << held.err;
    EXPECT_FALSE(sim.has_dump("GWCa_1.bin")) << "GWCa was not flashed";
    EXPECT_EQ(sim.dump("RLY2b_1.bin"), package().node_images.at("RLY2b"));
    EXPECT_EQ(sim.dump("TMPc_1.bin"), package().node_images.at("TMPc"));
    // 2 updated are RLY2b and TMPc; GWCa is the one held back.
    EXPECT_EQ(summary_without_time(held.err),
              "--- Summary: done (exit status 0): 2 updated, 0 current, 0 failed, 0 unknown, "
              "1 held back");
    json report = read_report(dir.file("held.json"));
    json gwca = report_node(report, "GWCa");
    EXPECT_EQ(gwca["result"], "held_back");
    EXPECT_EQ(gwca["downgrade"], true);
    // Held back means nothing was attempted or sent and the version read stays 2.20.
    EXPECT_EQ(gwca["attempts"], 0);
    EXPECT_EQ(gwca["bytes_sent"], 0);
    EXPECT_EQ(gwca["version_after"], "GWCa 2.20");
    EXPECT_EQ(report["totals"]["held_back"], 1);
    EXPECT_EQ(report["exit_status"], 0);
    std::vector<json> events = read_checked_events(dir.file("held.jsonl"));
    EXPECT_EQ(node_event(events, "GWCa")["result"], "held_back");
    // The end event's totals must match the report's, held_back included.
    EXPECT_EQ(events.back()["totals"], report["totals"]);

    // Without the rule the same node is brought down to the package's version.
    proc::Result allowed =
        run_up({"-x", "-p", sim.line(), "--json", "allowed.json", kPackage}, dir.path);
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_TRUE(contains(allowed.err, "TMPc 3.2.1\n" + warning + "\n")) << allowed.err;
    // The first image GWCa ever received.
    EXPECT_EQ(sim.dump("GWCa_1.bin"), package().node_images.at("GWCa"));
    EXPECT_EQ(summary_without_time(allowed.err),
              "--- Summary: done (exit status 0): 1 updated (1 downgraded), 2 current, 0 failed, "
              "0 unknown");
    json after = read_report(dir.file("allowed.json"));
    EXPECT_EQ(report_node(after, "GWCa")["result"], "updated");
    EXPECT_EQ(report_node(after, "GWCa")["downgrade"], true);
    EXPECT_EQ(report_node(after, "GWCa")["version_after"], "GWCa 2.10");
    EXPECT_EQ(after["totals"]["downgraded"], 1);
}

}  // namespace
