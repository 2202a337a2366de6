// Failures seen from the gateway side: a busy console, refused controller
// images, an unsupported protocol version, a line that drops during a node
// update, and line noise and garbled answers that the XMODEM retries absorb.
#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

TEST(E2eFailures, BusyConsoleEndsWithStatus2) {
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/busy.scn"});
    std::vector<std::string> args = record_args(dir);
    args.insert(args.end(), {"-p", sim.line(), kPackage});
    proc::Result r = run_up(args, dir.path);
    EXPECT_EQ(r.status, 2) << r.err;
    // Worth a retry later: the records tell it from a dead line.
    EXPECT_EQ(recorded_cause(dir), "console_busy");
    EXPECT_EQ(messages_from(r.err, "Serial line: 115200 baud, 8N1, flow control rtscts."),
              (std::vector<std::string>{
                  "Serial line: 115200 baud, 8N1, flow control rtscts.",
                  "Device is in use. Please close active UI and wait a minute.!!!",
                  "Error - initial communication broken, giving up.",
                  "Closing device '" + sim.line() + "'...",
              }));
    ASSERT_TRUE(sim.wait_trace("run end"));
    std::string trace = sim.trace();
    EXPECT_TRUE(contains(trace, "code1 ok, busy")) << trace;
    EXPECT_FALSE(contains(trace, "code2")) << "the second code must not be sent\n" << trace;
}

// The boot loader takes both images of the package but accepts only some:
// a refusal cancels the transfer at its end (CAN CAN).
struct AcceptCase {
    const char* name;
    const char* accept;
    int status;
    const char* last_message;
};
void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.name;
}

class E2eController : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(E2eController, TriesEveryImageInPackageOrder) {
    const AcceptCase& c = GetParam();
    proc::TempDir dir;
    Sim sim(dir, {"--set", std::string("accept=") + c.accept, kExamples + "/clean.scn"});
    proc::Result r = run_up({"-p", sim.line(), "-g", "s", kPackage}, dir.path);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> want = {
        "--- Try ctrl gw-r2",
        "poll boot ver",
        "got boot ver",
        "got early nak",
        "xm: start, 24 blocks, 3000 B",
        "xm: gw-r2 100%, 3000/3000 B",
        "xm: eot, total retries 0",
        "xm: cancel",
        "Error - send failed: -34",
        "--- Try ctrl gw-r1",
        "poll boot ver",
        "got boot ver",
        "got early nak",
        "xm: start, 22 blocks, 2800 B",
        "xm: gw-r1 100%, 2800/2800 B",
        "xm: eot, total retries 0",
    };
    if (c.status == 2) {
        want.insert(want.end(), {"xm: cancel", "Error - send failed: -34"});
    } else {
        want.push_back("xm: gw-r1 done, 2800 B");
    }
    want.push_back(c.last_message);
    want.push_back("Closing device '" + sim.line() + "'...");
    EXPECT_EQ(messages_from(r.err, "--- Try ctrl"), want);
    EXPECT_EQ(sim.dump("ctrl_1.bin"), package().ctrl_images.at("gw-r2"));
    EXPECT_EQ(sim.dump("ctrl_2.bin"), package().ctrl_images.at("gw-r1"));
    // Each try stopped and reset the controller again.
    ASSERT_TRUE(sim.wait_trace("run end"));
    EXPECT_EQ(count_of(sim.trace(), "\nstop\n"), 2u) << sim.trace();
}

INSTANTIATE_TEST_SUITE_P(
    Accepts, E2eController,
    ::testing::Values(AcceptCase{"NoneAccepted", "none", 2,
                                 "Error - no ctrl found! Try updating boot first."},
                      AcceptCase{"SecondAccepted", "gw-r1", 0, "found ctrl gw-r1 (GWCa)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(E2eFailures, ProtocolVersion3IsRefusedWithStatus1) {
    proc::TempDir dir;
    Sim sim(dir, {"--protocol", "3", kExamples + "/clean.scn"});
    proc::Result r = run_up({"-p", sim.line(), kPackage}, dir.path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(messages_from(r.err, "--- Protocol version query"),
              (std::vector<std::string>{
                  "--- Protocol version query", "Error - unsupported protocol version 3!",
                  "--- Exit via reset", "Closing device '" + sim.line() + "'..."}));
    ASSERT_TRUE(sim.wait_trace("run end"));
    EXPECT_FALSE(contains(sim.trace(), "cmd A")) << sim.trace();
}

// The line goes away in the middle of the relay's image. On TCP the
// simulator closes the connection; on the pseudo-terminal it closes the
// master side. Either way the link is lost: the run ends at once with status
// 7 and names the node left in an unknown state.
class E2eDrop : public ::testing::TestWithParam<LinkCase> {};

TEST_P(E2eDrop, DroppedLineDuringANodeUpdateIsALostLink) {
    proc::TempDir dir;
    Sim sim(dir, sim_args_for(GetParam(), {"--fault-in", "RLY2b", "--drop-after", "600",
                                           kExamples + "/clean.scn"}));
    std::vector<std::string> args = up_link_args(GetParam(), sim.line());
    args.insert(args.end(), {"--json", dir.file("report.json"), "--events",
                             dir.file("events.jsonl"), kPackage});
    proc::Result r = run_up(args, dir.path);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(recorded_cause(dir), "link_lost");
    std::string err = r.err;
    EXPECT_TRUE(contains(err, "- update GWCa ok\n")) << err;
    EXPECT_TRUE(
        contains(err, "Error - comms broken, node RLY2b at unknown state!\nError - link lost: "))
        << err;
    EXPECT_FALSE(contains(err, "-- update TMPc")) << err;
    EXPECT_FALSE(contains(err, "--- Versions after update")) << err;
    EXPECT_FALSE(contains(err, "--- Exit via reset")) << err;
    EXPECT_EQ(sim.dump("GWCa_1.bin"), package().node_images.at("GWCa"));
    EXPECT_FALSE(sim.has_dump("RLY2b_1.bin"));
    EXPECT_TRUE(contains(sim.trace(), "drop after 600 bytes")) << sim.trace();
}

INSTANTIATE_TEST_SUITE_P(Links, E2eDrop, both_links(), link_name);

TEST(E2eFailures, NoiseOnAFewPercentOfBlocksIsAbsorbedByRetries) {
    proc::TempDir dir;
    Sim sim(dir, {"--noise", "6", "--seed", "11", kExamples + "/clean.scn"});
    proc::Result r = run_up({"-p", sim.line(), kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string trace = sim.trace();
    size_t damaged = count_of(trace, "noise in frame");
    EXPECT_GE(damaged, 2u) << trace;
    // Every damaged block was asked for again, and the resends add up.
    EXPECT_EQ(count_of(trace, ", damaged)"), damaged) << trace;
    int total = 0;
    for (const std::string& line : messages(r.err)) {
        if (line.rfind("xm: eot, total retries ", 0) == 0) total += std::stoi(line.substr(23));
    }
    EXPECT_EQ(static_cast<size_t>(total), damaged) << r.err;
    EXPECT_EQ(sim.dump("ctrl_1.bin"), package().ctrl_images.at("gw-r2"));
    for (const char* node : {"GWCa", "RLY2b", "TMPc"})
        EXPECT_EQ(sim.dump(std::string(node) + "_1.bin"), package().node_images.at(node)) << node;
}

// Garbage in place of 5 % of the boot loader's and the nodes' answers, on
// either line: each garbled answer is a refusal, the line is drained and the
// frame goes out again; the run ends well with every image exact.
class E2eGarbage : public ::testing::TestWithParam<LinkCase> {};

TEST_P(E2eGarbage, InFivePercentOfTheAnswersIsAbsorbedByRetries) {
    proc::TempDir dir;
    Sim sim(dir,
            sim_args_for(GetParam(), {"--garbage", "5", "--seed", "1", kExamples + "/clean.scn"}));
    std::vector<std::string> args = up_link_args(GetParam(), sim.line());
    args.push_back(kPackage);
    proc::Result r = run_up(args, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string trace = sim.trace();
    size_t garbled = count_of(trace, "garbage answer to frame");
    EXPECT_GE(garbled, 2u) << trace;
    // Each garbled answer was told and counted as a retry.
    EXPECT_EQ(count_of(r.err, "xm: garbage '?' (0x3f)"), garbled) << r.err;
    int total = 0;
    for (const std::string& line : messages(r.err)) {
        if (line.rfind("xm: eot, total retries ", 0) == 0) total += std::stoi(line.substr(23));
    }
    EXPECT_EQ(static_cast<size_t>(total), garbled) << r.err;
    EXPECT_EQ(sim.dump("ctrl_1.bin"), package().ctrl_images.at("gw-r2"));
    for (const char* node : {"GWCa", "RLY2b", "TMPc"})
        EXPECT_EQ(sim.dump(std::string(node) + "_1.bin"), package().node_images.at(node)) << node;
    // Every transfer the device completed got the package's bytes.
    EXPECT_EQ(count_of(trace, "image complete, differs"), 0u) << trace;
    EXPECT_GE(count_of(trace, "image complete, exact"), 4u) << trace;
}

INSTANTIATE_TEST_SUITE_P(Links, E2eGarbage, both_links(), link_name);

TEST(E2eFailures, NodeThatRefusesIsGivenUpAfterFourAttempts) {
    proc::TempDir dir;
    Sim sim(dir, {package_scenario(dir,
                                   "node g01 \"GWCa 2.10\"\n"
                                   "node a02 \"RLY2b 1.03\" y=n\n"
                                   "node b04 \"TMPc 3.2.1\"\n")});
    std::vector<std::string> args = record_args(dir);
    args.insert(args.end(), {"-p", sim.line(), kPackage});
    proc::Result r = run_up(args, dir.path, "", 240);
    EXPECT_EQ(recorded_cause(dir), "node_image_refused");
    EXPECT_EQ(report_node(read_report(dir.file("report.json")), "RLY2b")["cause"],
              "node_image_refused");
    std::vector<std::string> want = {
        "-- update RLY2b",
        "Warning - got nok",
        "Warning - node update RLY2b error -102, 3 tries left.",
        "Warning - got nok",
        "Warning - node update RLY2b error -102, 2 tries left.",
        "Warning - got nok",
        "Warning - node update RLY2b error -102, 1 tries left.",
        "Warning - got nok",
        "Error - node update RLY2b error -102, giving up.",
        "- cause: RLY2b refused its image ('n' to its update command): 4 times in 4 attempts",
        "--- Versions after update",
        "--- Configuration basic",
        "-- versions",
        "GWCa 2.10",
        "RLY2b 1.03 (to RLY2b 1.04)",
        "TMPc 3.2.1",
    };
    std::vector<std::string> m = messages_from(r.err, "-- update RLY2b");
    ASSERT_GE(m.size(), want.size()) << r.err;
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + static_cast<long>(want.size())),
              want);
    EXPECT_EQ(count_of(sim.trace(), "node RLY2b answers 'n'"), 4u);
    // A node that was given up does not make the run a success.
    EXPECT_TRUE(contains(r.err, "Error - 1 node(s) not brought up to date\n")) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
}

TEST(E2eFailures, WrongVersionAfterUpdateIsRetriedThenGivenUp) {
    proc::TempDir dir;
    Sim sim(dir, {package_scenario(dir,
                                   "node g01 \"GWCa 2.10\"\n"
                                   "node a02 \"RLY2b 1.04\"\n"
                                   "node b04 \"TMPc 3.1.9\" after=\"TMPc 3.1.9\" end_mark=no\n")});
    std::vector<std::string> args = record_args(dir);
    args.insert(args.end(), {"-p", sim.line(), kPackage});
    proc::Result r = run_up(args, dir.path, "", 240);
    EXPECT_EQ(recorded_cause(dir), "wrong_version_after_update");
    std::string err = r.err;
    EXPECT_EQ(count_of(err, "Warning - no end mark: 0\n"), 4u) << err;
    EXPECT_EQ(count_of(err,
                       "Warning - wrong response from TMPc after update:\nwant TMPc 3.2.1\n"
                       ".got TMPc 3.1.9\n"),
              4u)
        << err;
    EXPECT_TRUE(contains(err,
                         "Error - giving up.\n- cause: TMPc did not report the package's version "
                         "after its update: 4 times in 4 attempts\n"))
        << err;
    EXPECT_TRUE(
        contains(err, "TMPc 3.1.9 (to TMPc 3.2.1)\nError - 1 node(s) not brought up to date\n"))
        << err;
    for (int k = 1; k <= 4; k++)
        EXPECT_EQ(sim.dump("TMPc_" + std::to_string(k) + ".bin"), package().node_images.at("TMPc"));
    EXPECT_TRUE(contains(err, "Error - 1 node(s) not brought up to date\n")) << err;
    EXPECT_EQ(r.status, 1) << err;
}

}  // namespace

// A node that takes its update command but answers it late: its receiver is
// open from the command on, so whatever reaches it before it is cancelled
// becomes image data (the 0x04 of the address payload of a node behind
// sub-address 4 an EOT that completes an empty image). The relay's 'k' comes
// late for its first command, or for every one; after either, the device
// never completes an image that differs, and the node holds only its own.
struct LateCase {
    const char* name;
    const char* delays;  // the node's y_delay
    bool updated;        // a later command is answered in time
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class E2eLateAnswer : public ::testing::TestWithParam<LateCase> {};

TEST_P(E2eLateAnswer, LeavesNoImageThatIsNotTheNodes) {
    const LateCase& c = GetParam();
    proc::TempDir dir;
    Sim sim(dir, {package_scenario(dir, std::string("node g01 \"GWCa 2.10\"\n"
                                                    "node a02 \"RLY2b 1.04\"\n"
                                                    "node b04 \"TMPc 3.1.9\" y_delay=") +
                                            c.delays + "\n")});
    proc::Result r = run_up({"-p", sim.line(), kPackage}, dir.path, "", 240);
    const std::string trace = sim.trace();
    EXPECT_EQ(count_of(trace, "image complete, differs"), 0u) << trace;
    EXPECT_EQ(count_of(trace, "stray byte"), 0u) << trace;
    EXPECT_TRUE(contains(trace, "xmodem TMPc cancelled by the sender (CAN CAN)")) << trace;
    EXPECT_TRUE(contains(r.err, "Error - no response: 0\n")) << r.err;
    if (c.updated) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(trace, "xmodem TMPc image complete, exact"), 1u) << trace;
        EXPECT_EQ(sim.dump("TMPc_1.bin"), package().node_images.at("TMPc"));
        EXPECT_FALSE(sim.has_dump("TMPc_2.bin"));
    } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "Error - node update TMPc error -100, giving up.\n")) << r.err;
        EXPECT_FALSE(sim.has_dump("TMPc_1.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, E2eLateAnswer,
                         ::testing::Values(LateCase{"once_1800ms", "1800,0", true},
                                           LateCase{"once_2500ms", "2500,0", true},
                                           LateCase{"once_4000ms", "4000,0", true},
                                           LateCase{"always_1800ms", "1800", false}),
                         [](const auto& info) { return std::string(info.param.name); });
