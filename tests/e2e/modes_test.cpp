// The run modes against the virtual gateway: view, reset-only,
// discovery-only and the interactive menu driven through standard input.
#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

// The unknown.scn gateway is shown and never changed: the trace may hold no "cmd Y" line, and "cmd
// A", "cmd r" and "run end" must still come in that order, so the view run resets the gateway as
// it exits.
TEST(E2eModes, ViewModeReportsUnknownNodesAndResetsAtExit) {
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/unknown.scn"});
    proc::Result r = run_up({"-p", sim.line(), "-g", "view", kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {
        "--- Protocol version query",
        "--- Initial version query",
        "Warning - 3 unknown nodes",
        "--- Configuration (unknown)",
        "-- versions",
        "GWCa 2.10",
        "TMPc 3.1.9 (to TMPc 3.2.1)",
        "-- other",
        "t'%' a02% @02,00 ",
        "t'#' b08# @02,08 #boot 3",
        "t'!' a10Q @10,00 ",
        "--- Exit via reset",
        "Closing device '" + sim.line() + "'...",
    };
    // The list starts at the protocol query, so lines printed before it do not take part; the
    // close line is built from sim.line() because the line differs from run to run.
    EXPECT_EQ(messages_from(r.err, "--- Protocol version query"), want);
    // The simulator writes "run end" a moment after kestro_up has closed the line, so the trace is
    // read only after this wait.
    ASSERT_TRUE(sim.wait_trace("run end"));
    std::string trace = sim.trace();
    EXPECT_EQ(trace_lines(trace, "cmd Y").size(), 0u) << trace;
    expect_in_order(trace, {"cmd A", "cmd r", "run end"});
}

TEST(E2eModes, ResetOnlyUnlocksAndResetsOnce) {
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/clean.scn"});
    proc::Result r = run_up({"-p", sim.line(), "-g", "r", kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        messages_from(r.err, "Serial line: 115200 baud, 8N1, flow control rtscts."),
        (std::vector<std::string>{"Serial line: 115200 baud, 8N1, flow control rtscts.",
                                  "--- Exit via reset", "Closing device '" + sim.line() + "'..."}));
    ASSERT_TRUE(sim.wait_trace("run end"));
    std::string trace = sim.trace();
    std::vector<std::string> lines = split_lines(trace);
    // The whole trace is compared, so a reset-only run may send nothing but the two codes, ctrl-a
    // ctrl-c and one "cmd r"; any extra byte sent also changes the received count the simulator
    // writes on the last line.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"run 1 start", "code1 ok", "code2 ok",
                                        "send console \"\\r\\nKESTRO GW-200 console\\r\\n\"",
                                        "ctrl-a ctrl-c", "cmd r", "run end, 29 bytes received"}));
}

// A package without a controller image cannot boot the controller: every
// mode that would is refused before the line is opened, and the gateway sees
// nothing. The reset only needs no image: that run reaches the gateway.
TEST(E2eModes, PackageWithoutControllerImageIsRefusedUnlessResetOnly) {
    proc::TempDir dir;
    std::string without_q;
    for (const std::string& line : split_lines(read_file(kPackage)))
        if (line.rfind("Q:", 0) != 0) without_q += line + "\n";
    ASSERT_NE(without_q.size() + 1, read_file(kPackage).size()) << "the example has a 'Q' record";
    const std::string pkg = dir.file("no-ctrl.dax");
    // The temporary stream is flushed and closed at the end of this statement, before any run
    // reads the file.
    std::ofstream(pkg, std::ios::binary) << without_q;

    Sim sim(dir, {kExamples + "/clean.scn"});
    // The empty entry is a run with no -g at all; each of the others names a mode that would boot
    // the controller.
    const std::vector<std::vector<std::string>> modes = {
        {}, {"-g", "u"}, {"-g", "v"}, {"-g", "s"}, {"-g", "i"}};
    for (const std::vector<std::string>& mode : modes) {
        std::vector<std::string> args{"-p", sim.line()};
        args.insert(args.end(), mode.begin(), mode.end());
        args.push_back(pkg);
        proc::Result r = run_up(args, dir.path);
        // Labels each failure: "no -g", or the letter after -g in mode[1].
        const std::string what = mode.empty() ? "no -g" : mode[1];
        EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
        std::vector<std::string> m = messages(r.err);
        ASSERT_FALSE(m.empty()) << what;
        EXPECT_EQ(m.back(), "Error - '" + pkg + "' has no controller image") << what << "\n"
                                                                             << r.err;
        // No "Opening" message means the refusal came before the line was opened.
        EXPECT_FALSE(contains(r.err, "Opening")) << what << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "no ctrl found")) << what << "\n" << r.err;
    }
    // One simulator serves every refused run, so a single "run 1 start" here would show that one
    // of them reached the gateway.
    EXPECT_FALSE(contains(sim.trace(), "run 1 start")) << sim.trace();

    proc::Result reset = run_up({"-p", sim.line(), "-g", "r", pkg}, dir.path);
    EXPECT_EQ(reset.status, 0) << reset.err;
    ASSERT_TRUE(sim.wait_trace("run end")) << sim.trace();
    std::string trace = sim.trace();
    expect_in_order(trace, {"run 1 start", "code1 ok", "code2 ok", "cmd r", "run end"});
    // The reset-only run is the simulator's first run, so "run 1 start" appears exactly once.
    EXPECT_EQ(count_of(trace, "run 1 start"), 1u) << trace;
}

TEST(E2eModes, DiscoveryOnlyStopsAfterTheController) {
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/clean.scn"});
    proc::Result r = run_up({"-p", sim.line(), "-g", "s", kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> m = messages_from(r.err, "found ctrl");
    EXPECT_EQ(m, (std::vector<std::string>{"found ctrl gw-r2 (GWCa)",
                                           "Closing device '" + sim.line() + "'..."}));
    ASSERT_TRUE(sim.wait_trace("run end"));
    std::string trace = sim.trace();
    // Nothing reached the gateway after the controller image.
    std::vector<std::string> lines = split_lines(trace);
    ASSERT_GE(lines.size(), 2u);
    // The last trace line is the "run end" waited for above, so the line before it must be the end
    // of the controller transfer.
    EXPECT_EQ(lines[lines.size() - 2], "xmodem ctrl complete after 24 blocks") << trace;
    // The dump is compared byte for byte with the package image of gw-r2, the controller named in
    // the "found ctrl" message.
    EXPECT_EQ(sim.dump("ctrl_1.bin"), package().ctrl_images.at("gw-r2"));
}

// The menu reads single characters; the end of input leaves it like 'e'.
// After an update or an invalid choice the prompt comes again.
struct MenuCase {
    const char* name;
    const char* input;
    // True when the run ends with "--- Exit via reset"; the trace then holds two "cmd r" lines
    // instead of one.
    bool reset_at_exit;
    std::vector<std::string> tail;  // the messages from "--- Interactive mode" on
};
void PrintTo(const MenuCase& c, std::ostream* os) {
    *os << c.name;
}

// Nodes are numbered from 1 in package order with 0 for all, so input "2" picks RLY2b, "3" picks
// TMPc and "7" is out of range.
const std::vector<std::string> kChooser = {"- choose node to update", "  0 - all", "  1 - GWCa",
                                           "  2 - RLY2b", "  3 - TMPc"};
const char kPrompt[] = "- (u)pdate, (v)iew, (e)xit, (s)tart, s(t)ay?";

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class E2eMenu : public ::testing::TestWithParam<MenuCase> {};

TEST_P(E2eMenu, DrivenThroughStandardInput) {
    const MenuCase& c = GetParam();
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/clean.scn"});
    // The input goes to standard input; once it is used up, the end of input leaves the menu like
    // 'e'.
    proc::Result r = run_up({"-p", sim.line(), "-g", "i", kPackage}, dir.path, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    // drop_last cuts the run's final message, so tail lists only what comes before it.
    EXPECT_EQ(drop_last(messages_from(r.err, "--- Interactive mode")), c.tail);
    ASSERT_TRUE(sim.wait_trace("run end"));
    std::string trace = sim.trace();
    // One "cmd r" is expected even when the menu does not reset at exit; a second one comes only
    // with the exit reset.
    EXPECT_EQ(trace_lines(trace, "cmd r").size(), c.reset_at_exit ? 2u : 1u) << trace;
}

// In the first case 'v' shows the configuration, then "u" and "2" update RLY2b: 1536 B in 12
// blocks is 128 B a block; the end of input then exits via reset.
INSTANTIATE_TEST_SUITE_P(
    Inputs, E2eMenu,
    ::testing::Values(
        MenuCase{"ViewThenUpdateTheSecondNode", "v\nu\n2\n", true,
                 concat({{"--- Interactive mode", kPrompt, "--- Configuration basic", "-- versions",
                          "GWCa 2.00 (to GWCa 2.10)", "RLY2b 1.03 (to RLY2b 1.04)",
                          "TMPc 3.1.9 (to TMPc 3.2.1)", kPrompt},
                         kChooser,
                         {"-- update RLY2b", "xm: start, 12 blocks, 1536 B",
                          "xm: RLY2b 100%, 1536/1536 B", "xm: eot, total retries 0",
                          "xm: RLY2b done, 1536 B", "got end mark", "- update RLY2b ok", kPrompt,
                          "--- Exit via reset"}})},
        MenuCase{"StayLeavesTheControllerAsItIs", "t\n", false, {"--- Interactive mode", kPrompt}},
        MenuCase{"StartRunsTheFirmware",
                 "x\ns\n",
                 false,
                 {"--- Interactive mode", kPrompt, "--- Start firmware"}},
        MenuCase{"InvalidNodeThenExit", "u\n7\n", true,
                 concat({{"--- Interactive mode", kPrompt},
                         kChooser,
                         {"Error - invalid node", kPrompt, "--- Exit via reset"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// "u" then "3" updates TMPc alone, so it is the only image the simulator dumps.
TEST(E2eMenu, UpdatingOneNodeDeliversOnlyItsImage) {
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/clean.scn"});
    proc::Result r = run_up({"-p", sim.line(), "-g", "i", kPackage}, dir.path, "u\n3\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.dump("TMPc_1.bin"), package().node_images.at("TMPc"));
    EXPECT_FALSE(sim.has_dump("GWCa_1.bin"));
    EXPECT_FALSE(sim.has_dump("RLY2b_1.bin"));
}

}  // namespace
