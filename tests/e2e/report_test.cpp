// The closing summary, the run report (--json) and quiet mode, against the
// virtual gateway: each report is checked against its JSON Schema and field
// by field against what the simulator saw.
#include <filesystem>
#include <map>

#include "tests/e2e/harness.h"

using namespace e2e;
using nlohmann::json;

namespace {

// The example package's SHA-256, as coreutils computes it.
std::string example_sha256() {
    // The sum is computed once per test process, since the local is static. sha256sum prints 64
    // hex characters and then the path, so only those first 64 are kept.
    static const std::string sum = proc::run({"/usr/bin/sha256sum", kPackage}).out.substr(0, 64);
    return sum;
}

// The fields every report of a run that read the example package holds.
void expect_package_and_tool(const json& report) {
    EXPECT_EQ(report["schema_version"], 1);
    EXPECT_EQ(report["tool"]["name"], "kestro_up");
    EXPECT_EQ(report["package"]["path"], kPackage);
    // This is the example package's size in bytes as the report gives it, so it must change
    // whenever the example package does.
    EXPECT_EQ(report["package"]["size"], 13659);
    EXPECT_EQ(report["package"]["sha256"], example_sha256());
}

// The versions the simulator's nodes report, from the trace lines
// "node NAME now VERSION" or the scenario; here simply the package's targets.
const std::map<std::string, std::pair<std::string, std::string>> kExampleNodes = {
    // name: version before (clean.scn), target
    {"GWCa", {"GWCa 2.00", "GWCa 2.10"}},
    {"RLY2b", {"RLY2b 1.03", "RLY2b 1.04"}},
    {"TMPc", {"TMPc 3.1.9", "TMPc 3.2.1"}},
};

// The simulator serves two runs against the same state. The first run updates all three nodes, and
// the second then finds every one of them already current.
TEST(E2eReport, FullUpdateThenAllCurrent) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", "--runs", "2", kExamples + "/clean.scn"});
    // An empty address would send the runs nowhere, so the test stops here instead.
    ASSERT_FALSE(sim.line().empty());

    proc::Result r = run_up({"-x", "-p", sim.line(), "--json", "first.json", kPackage}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    json first = read_report(dir.file("first.json"));
    expect_package_and_tool(first);
    // No trusted key is given, so the signature is not checked at all.
    EXPECT_EQ(first["package"]["signature"]["state"], "not_checked");
    EXPECT_EQ(first["link"]["kind"], "telnet");
    EXPECT_EQ(first["link"]["address"], sim.line());
    EXPECT_EQ(first["mode"], "update");
    EXPECT_EQ(first["controller_image"], "gw-r2");
    EXPECT_EQ(first["protocol_version"], 2);
    EXPECT_EQ(first["configuration"], "basic");
    EXPECT_EQ(first["outcome"], "done");
    EXPECT_EQ(first["exit_status"], 0);
    EXPECT_TRUE(first["error"].is_null());
    // Only the three nodes of kExampleNodes are counted here; the controller image gw-r2 is
    // reported in its own field.
    ASSERT_EQ(first["nodes"].size(), 3u);
    for (const auto& [name, versions] : kExampleNodes) {
        json n = report_node(first, name);
        ASSERT_FALSE(n.is_null()) << name;
        EXPECT_EQ(n["result"], "updated") << name;
        EXPECT_EQ(n["version_before"], versions.first) << name;
        EXPECT_EQ(n["target_version"], versions.second) << name;
        EXPECT_EQ(n["version_after"], versions.second) << name;
        EXPECT_EQ(n["attempts"], 1) << name;
        // What reached the simulator is the image; the line carried it in
        // 132-byte frames plus the commands.
        std::string dump = sim.dump(name + "_1.bin");
        // The dump is compared with the image that read_package took out of the package itself,
        // not with anything the updater parsed.
        EXPECT_EQ(dump, package().node_images.at(name)) << name;
        // This rounds up to whole 128-byte frames. For example, a 1000-byte image gives (1000 +
        // 127) / 128 = 8 frames, so bytes_sent must lie in [1056, 1120), with the 64 bytes of
        // slack left for the commands.
        size_t frames = (dump.size() + 127) / 128;
        EXPECT_GE(n["bytes_sent"].get<size_t>(), frames * 132) << name;
        EXPECT_LT(n["bytes_sent"].get<size_t>(), frames * 132 + 64) << name;
        EXPECT_GT(n["seconds"].get<double>(), 0.0) << name;
    }
    EXPECT_EQ(first["totals"]["updated"], 3);
    EXPECT_EQ(summary_without_time(r.err),
              "--- Summary: done (exit status 0): 3 updated, 0 current, 0 failed, 0 unknown");
    // The run's elapsed time includes each node's own time, so it is at least the first node's
    // seconds.
    EXPECT_GE(first["elapsed_seconds"].get<double>(), first["nodes"][0]["seconds"].get<double>());

    // This run uses the same simulator, whose nodes now report their target versions.
    proc::Result again =
        run_up({"-x", "-p", sim.line(), "--json", "second.json", kPackage}, dir.path);
    ASSERT_EQ(again.status, 0) << again.err;
    json second = read_report(dir.file("second.json"));
    for (const auto& [name, versions] : kExampleNodes) {
        json n = report_node(second, name);
        ASSERT_FALSE(n.is_null()) << name;
        EXPECT_EQ(n["result"], "current") << name;
        EXPECT_EQ(n["version_before"], versions.second) << name;
        EXPECT_EQ(n["version_after"], versions.second) << name;
        EXPECT_EQ(n["attempts"], 0) << name;
        EXPECT_EQ(n["bytes_sent"], 0) << name;
        // Nothing went out in the second run, so the simulator holds no dump for run 2.
        EXPECT_FALSE(sim.has_dump(name + "_2.bin")) << name;
    }
    EXPECT_EQ(second["totals"]["current"], 3);
    // The heading is followed directly by the up-to-date line, with no version query of any node
    // in between.
    EXPECT_TRUE(contains(again.err, "--- Do updates\nall nodes up to date\n")) << again.err;
    EXPECT_EQ(summary_without_time(again.err),
              "--- Summary: done (exit status 0): 0 updated, 3 current, 0 failed, 0 unknown");
}

// a02 carries the scenario's y=n setting, and RLY2b, whose version is on that line, is the node
// expected to fail. The other two nodes show one current and one updated node in the same run.
TEST(E2eReport, NodeThatRefusesItsImage) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0",
                  package_scenario(dir,
                                   "node g01 \"GWCa 2.10\"\n"
                                   "node a02 \"RLY2b 1.03\" y=n\n"
                                   "node b04 \"TMPc 3.1.9\"\n")});
    proc::Result r =
        run_up({"-x", "-p", sim.line(), "--json", "r.json", kPackage}, dir.path, "", 240);
    EXPECT_EQ(r.status, 1) << r.err;
    json report = read_report(dir.file("r.json"));
    expect_package_and_tool(report);
    EXPECT_EQ(report["outcome"], "failed");
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["error"], "1 node(s) not brought up to date");
    json rly = report_node(report, "RLY2b");
    EXPECT_EQ(rly["result"], "failed");
    // Four attempts were made, yet no image reached the simulator, so both the version and the
    // absence of a dump stay as they were before.
    EXPECT_EQ(rly["attempts"], 4);
    EXPECT_EQ(rly["version_after"], "RLY2b 1.03") << "no image went out: its version stands";
    EXPECT_FALSE(sim.has_dump("RLY2b_1.bin"));
    // The scenario already gives g01 the target version GWCa 2.10.
    EXPECT_EQ(report_node(report, "GWCa")["result"], "current");
    EXPECT_EQ(report_node(report, "TMPc")["result"], "updated");
    EXPECT_EQ(sim.dump("TMPc_1.bin"), package().node_images.at("TMPc"));
    EXPECT_EQ(summary_without_time(r.err),
              "--- Summary: failed (exit status 1): 1 updated, 1 current, 1 failed, 0 unknown");
}

TEST(E2eReport, BusyConsoleAndRefusedSignature) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", kExamples + "/busy.scn"});
    proc::Result busy = run_up({"-x", "-p", sim.line(), "--json", "busy.json", kPackage}, dir.path);
    // busy.scn ends the run with status 2 before the inventory is read, so there is no controller
    // image and there are no nodes.
    EXPECT_EQ(busy.status, 2) << busy.err;
    json b = read_report(dir.file("busy.json"));
    expect_package_and_tool(b);
    EXPECT_EQ(b["outcome"], "failed");
    EXPECT_EQ(b["exit_status"], 2);
    EXPECT_EQ(b["error"], "initial communication broken, giving up.");
    EXPECT_TRUE(b["controller_image"].is_null());
    EXPECT_FALSE(b["inventory_read"]);
    EXPECT_TRUE(b["nodes"].empty());
    EXPECT_EQ(summary_without_time(busy.err), "--- Summary: failed (exit status 2): no nodes read");

    // A trusted key and no signature file: the package is refused before the link.
    dir.write("key.pub",
              "untrusted comment: minisign public key 0102030405060708\n"
              "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico\n");
    // No .minisig file lies next to the package. With a trusted key given, the run ends with
    // status 8 and the reason names the signature file it looked for.
    proc::Result refused = run_up({"-x", "-p", sim.line(), "--trusted-key", dir.file("key.pub"),
                                   "--json", "refused.json", kPackage},
                                  dir.path);
    EXPECT_EQ(refused.status, 8) << refused.err;
    json s = read_report(dir.file("refused.json"));
    expect_package_and_tool(s);
    EXPECT_EQ(s["package"]["signature"]["state"], "refused");
    EXPECT_TRUE(contains(s["package"]["signature"]["reason"].get<std::string>(), "v21.dax.minisig"))
        << s.dump();
    EXPECT_EQ(s["outcome"], "refused");
    EXPECT_EQ(s["exit_status"], 8);
    // The report's error is the signature reason with a fixed prefix added.
    EXPECT_EQ("package signature: " + s["package"]["signature"]["reason"].get<std::string>(),
              s["error"]);
    EXPECT_EQ(summary_without_time(refused.err),
              "--- Summary: refused (exit status 8): no nodes read");
    // The busy run was run 1 of this simulator. A second start would mean the refused run
    // connected.
    EXPECT_EQ(count_of(sim.trace(), "run 2 start"), 0u) << "the refused run never connected";
}

// A report that cannot be made ends the run before the link is opened:
// nothing reaches the gateway, nothing is left behind.
TEST(E2eReport, UnwritableReportPath) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", kExamples + "/clean.scn"});
    dir.write("plain", "a regular file");
    // Both paths fail to be created: one because its directory is missing, the other because its
    // parent is a regular file.
    for (const std::string& target : {dir.file("missing/r.json"), dir.file("plain/r.json")}) {
        SCOPED_TRACE(target);
        proc::Result r = run_up({"-x", "-p", sim.line(), "--json", target, kPackage}, dir.path);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "Error - creating the run report '" + target + "'!")) << r.err;
        // The run ended before it began, so it prints no summary.
        EXPECT_FALSE(contains(r.err, "--- Summary")) << r.err;
    }
    EXPECT_EQ(count_of(sim.trace(), "run 1 start"), 0u) << "no run connected";
    // A failed run must not create the missing directory as a side effect.
    EXPECT_FALSE(file_exists(dir.file("missing")));
}

// Quiet mode: only errors and the summary on the terminal; the log keeps
// every line.
TEST(E2eReport, QuietModeShowsErrorsAndTheSummaryOnly) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", kExamples + "/current.scn"});
    proc::Result r = run_up({"-q", "-l", "-x", "-p", sim.line(), "-g", "v", kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "the gateway's console text is not shown either";
    std::vector<std::string> lines = split_lines(r.err);
    // Quiet mode leaves exactly one line on standard error: the summary.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(summary_without_time(r.err),
              "--- Summary: done (exit status 0): 0 updated, 3 current, 0 failed, 0 unknown");
    std::string log;
    // The log is found by its log_ prefix, and the last match found is kept.
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        if (e.path().filename().string().rfind("log_", 0) == 0) log = read_file(e.path().string());
    EXPECT_TRUE(contains(log, "--- Initial version query\n")) << log;
    EXPECT_TRUE(contains(log, "KESTRO GW-200 console")) << "the log keeps the console text";
    EXPECT_TRUE(contains(log, "--- Summary: done (exit status 0)")) << log;

    // Nothing listens on port 1 of the loopback address, so the connect is refused. The test
    // checks that in quiet mode this error is still shown.
    proc::Result failed =
        run_up({"--quiet", "-x", "-p", "127.0.0.1:1", "-g", "v", kPackage}, dir.path);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(messages(failed.err),
              (std::vector<std::string>{"connect: Connection refused",
                                        "Error - Failed to connect '127.0.0.1:1', aborting."}))
        << failed.err;
    EXPECT_EQ(summary_without_time(failed.err),
              "--- Summary: failed (exit status 1): no nodes read");
}

// A node's version text and the console's greeting with escape sequences
// (the window title, a clear screen, the cursor up and the line above
// erased) drive nothing: the console, its echo and the log show them
// escaped, the echo with the console's own line ends, while the run report
// and the event stream keep the exact text.
TEST(E2eReport, OutsideTextsEscapedOnTheConsoleExactInTheReports) {
    proc::TempDir dir;
    // The version contains a window-title sequence ended by BEL, then a cursor-up and an
    // erase-line sequence.
    const std::string version = "GWCa 2.00\x1b]0;owned\x07\x1b[1A\x1b[2K";
    // The scenario spells these same bytes as backslash escapes, so the node reports exactly the
    // value of version.
    const std::string scn =
        package_scenario(dir,
                         "console = \"\\r\\nKESTRO\\x1b]0;owned\\x07 console\\x1b[2J\\r\\n\"\n"
                         "console_delay_ms = 300\n"
                         "node g01 \"GWCa 2.00\\x1b]0;owned\\x07\\x1b[1A\\x1b[2K\"\n"
                         "node a02 \"RLY2b 1.03\"\nnode b04 \"TMPc 3.1.9\"\n");
    Sim sim(dir, {"--port", "0", scn});
    proc::Result r = run_up({"-x", "-p", sim.line(), "-g", "v", "-l", "--json", "run.json",
                             "--events", "events.jsonl", kPackage},
                            dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // On the console and in the log, ESC is shown as \x1B and BEL as \x07, with the rest of the
    // text left as is.
    const std::string shown_version = "GWCa 2.00\\x1B]0;owned\\x07\\x1B[1A\\x1B[2K";
    EXPECT_TRUE(contains(r.err, "\n" + shown_version + " (to GWCa 2.10)\n")) << r.err;
    // The greeting keeps the console's own CR LF line ends; only its escape sequences are shown
    // escaped.
    const std::string greeting = "\r\nKESTRO\\x1B]0;owned\\x07 console\\x1B[2J\r\n";
    EXPECT_EQ(r.out, greeting);
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        if (e.path().filename().string().rfind("log_", 0) == 0) log = read_file(e.path().string());
    EXPECT_TRUE(contains(log, greeting)) << log;
    EXPECT_TRUE(contains(log, "\n" + shown_version + " (to GWCa 2.10)\n")) << log;
    // No raw ESC byte reaches standard error, standard output or the log.
    for (const std::string* text : {&r.err, &r.out, &log})
        EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;

    json report = read_report(dir.file("run.json"));
    // The report keeps the exact version bytes, escapes included.
    EXPECT_EQ(report_node(report, "GWCa")["version_before"], version);
    bool found = false;
    for (const std::string& line : split_lines(read_file(dir.file("events.jsonl")))) {
        json e = json::parse(line);
        // Only GWCa's node events are checked, and each one must carry the exact text; found
        // proves at least one was seen.
        if (e["type"] != "node" || e["name"] != "GWCa") continue;
        EXPECT_EQ(e["version_before"], version);
        found = true;
    }
    EXPECT_TRUE(found) << "no node event for GWCa";
}

}  // namespace
