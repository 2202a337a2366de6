// Full updates of the example package through the serial link (a
// pseudo-terminal), the telnet link (TCP) and ser2net in front of the
// serial line: the images the gateway received must equal the package's,
// and a second run must find every node current.
#include <memory>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

// What kestro_up prints from the first controller try to the exit reset in
// an update of examples/clean.scn, the tenth lines of each transfer shown
// by their last one.
const std::vector<std::string> kFullUpdate = {
    "--- Try ctrl gw-r2",
    "poll boot ver",
    "got boot ver",
    "got early nak",
    "xm: start, 24 blocks, 3000 B",
    "xm: gw-r2 100%, 3000/3000 B",
    "xm: eot, total retries 0",
    "xm: gw-r2 done, 3000 B",
    "found ctrl gw-r2 (GWCa)",
    "--- Protocol version query",
    "--- Initial version query",
    "--- Configuration basic",
    "-- versions",
    "GWCa 2.00 (to GWCa 2.10)",
    "RLY2b 1.03 (to RLY2b 1.04)",
    "TMPc 3.1.9 (to TMPc 3.2.1)",
    "--- Do updates",
    "-- update GWCa",
    "xm: start, 17 blocks, 2100 B",
    "xm: GWCa 100%, 2100/2100 B",
    "xm: eot, total retries 0",
    "xm: GWCa done, 2100 B",
    "got end mark",
    "- update GWCa ok",
    "-- update RLY2b",
    "xm: start, 12 blocks, 1536 B",
    "xm: RLY2b 100%, 1536/1536 B",
    "xm: eot, total retries 0",
    "xm: RLY2b done, 1536 B",
    "got end mark",
    "- update RLY2b ok",
    "-- update TMPc",
    "xm: start, 8 blocks, 1000 B",
    "xm: TMPc 100%, 1000/1000 B",
    "xm: eot, total retries 0",
    "xm: TMPc done, 1000 B",
    "got end mark",
    "- update TMPc ok",
    "--- Versions after update",
    "--- Configuration basic",
    "-- versions",
    "GWCa 2.10 (from GWCa 2.00)",
    "RLY2b 1.04 (from RLY2b 1.03)",
    "TMPc 3.2.1 (from TMPc 3.1.9)",
    "--- Exit via reset",
};

// The same gateway on the next run: nothing left to do.
const std::vector<std::string> kAllCurrent = {
    "found ctrl gw-r2 (GWCa)",
    "--- Protocol version query",
    "--- Initial version query",
    "--- Configuration basic",
    "-- versions",
    "GWCa 2.10",
    "RLY2b 1.04",
    "TMPc 3.2.1",
    "--- Do updates",
    "all nodes up to date",
    "--- Versions after update",
    "--- Configuration basic",
    "-- versions",
    "GWCa 2.10",
    "RLY2b 1.04",
    "TMPc 3.2.1",
    "--- Exit via reset",
};

void expect_delivered(const Sim& sim) {
    EXPECT_EQ(sim.dump("ctrl_1.bin"), package().ctrl_images.at("gw-r2"));
    for (const char* node : {"GWCa", "RLY2b", "TMPc"}) {
        ASSERT_TRUE(sim.has_dump(std::string(node) + "_1.bin")) << node;
        EXPECT_EQ(sim.dump(std::string(node) + "_1.bin"), package().node_images.at(node)) << node;
    }
    EXPECT_FALSE(sim.has_dump("DSPd_1.bin"));
}

// The device saw the unlock, the stop and reset, the boot commands and one
// update per node with its own address, in this order.
void expect_device_sequence(const std::string& trace) {
    std::vector<std::string> want = {"run 1 start", "code1 ok",   "code2 ok",   "ctrl-a ctrl-c",
                                     "stop",        "resetall",   "cmd r",      "cmd v",
                                     "cmd F",       "cmd u",      "cmd P",      "cmd A",
                                     "cmd Y 0100",  "cmd V 0100", "cmd Y 0200", "cmd V 0200",
                                     "cmd Y 0204",  "cmd V 0204", "cmd r",      "run end"};
    expect_in_order(trace, want);
    EXPECT_EQ(trace_lines(trace, "cmd Y").size(), 3u) << trace;
}

class E2eUpdate : public ::testing::TestWithParam<LinkCase> {};

TEST_P(E2eUpdate, FullUpdateDeliversThePackageImagesAndASecondRunFindsAllCurrent) {
    proc::TempDir dir;
    bool telnet = GetParam().telnet;
    Sim sim(dir, sim_args_for(GetParam(), {"--runs", "2", kExamples + "/clean.scn"}));
    ASSERT_FALSE(sim.line().empty());
    std::vector<std::string> args = up_link_args(GetParam(), sim.line());
    args.push_back(kPackage);

    proc::Result r = run_up(args, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> m = messages(r.err);
    std::vector<std::string> opening =
        telnet ? std::vector<std::string>{"Set telnet address '" + sim.line() + "'.",
                                          "Opening telnet connection to '" + sim.line() + "'...",
                                          "Telnet connection opened successfully."}
               : std::vector<std::string>{"Set device name '" + sim.line() + "'.",
                                          "Opening USB device '" + sim.line() + "'...",
                                          "Flushing device...",
                                          "Setting attributes...",
                                          "uart communication opened successfully.",
                                          "Serial line: 115200 baud, 8N1, flow control rtscts."};
    std::vector<std::string> want{proc::test_policy_line, "--- Loading '" + kPackage + "'",
                                  "got 13659 bytes",
                                  "Warning - package signature not checked (no trusted key "
                                  "configured)",
                                  "without a signature, a damaged or altered package cannot be "
                                  "told from a good one"};
    want.insert(want.end(), opening.begin(), opening.end());
    want.insert(want.end(), kFullUpdate.begin(), kFullUpdate.end());
    want.push_back(telnet ? "Closing connection '" + sim.line() + "'..."
                          : "Closing device '" + sim.line() + "'...");
    EXPECT_EQ(m, want);
    EXPECT_EQ(summary_without_time(r.err),
              "--- Summary: done (exit status 0): 3 updated, 0 current, 0 failed, 0 unknown");
    expect_delivered(sim);
    EXPECT_TRUE(sim.wait_trace("run end"));
    expect_device_sequence(sim.trace());

    proc::Result again = run_up(args, dir.path);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(drop_last(messages_from(again.err, "found ctrl")), kAllCurrent);
    EXPECT_EQ(summary_without_time(again.err),
              "--- Summary: done (exit status 0): 0 updated, 3 current, 0 failed, 0 unknown");
    // The second run loaded the controller again and updated no node.
    EXPECT_EQ(sim.dump("ctrl_2.bin"), package().ctrl_images.at("gw-r2"));
    EXPECT_FALSE(sim.has_dump("GWCa_2.bin"));
    EXPECT_EQ(sim.wait_exit(10000), 0) << "the simulator serves two runs, then ends";
}

INSTANTIATE_TEST_SUITE_P(Links, E2eUpdate, both_links(), link_name);

// Protocol versions 1 (eight-digit numbers, eight-byte addresses) and a
// controller that does not answer 'P' (version 0 assumed): the same update.
struct ProtocolCase {
    const char* name;
    const char* protocol;
    const char* warning;
};
void PrintTo(const ProtocolCase& c, std::ostream* os) {
    *os << c.name;
}

class E2eProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(E2eProtocol, FullUpdateWithThatProtocolVersion) {
    proc::TempDir dir;
    Sim sim(dir, {"--protocol", GetParam().protocol, kExamples + "/clean.scn"});
    proc::Result r = run_up({"-p", sim.line(), kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> m = messages_from(r.err, "--- Protocol version query");
    ASSERT_GE(m.size(), 2u) << r.err;
    if (*GetParam().warning) {
        EXPECT_EQ(m[1], GetParam().warning);
    } else {
        EXPECT_EQ(m[1], "--- Initial version query");
    }
    expect_delivered(sim);
    std::string trace = sim.trace();
    if (std::string(GetParam().protocol) == "1") {
        EXPECT_TRUE(contains(trace, "g00000001:GWCa 2.00\\na00000002:RLY2b 1.03\\n")) << trace;
        EXPECT_TRUE(contains(trace, "cmd Y 0000000200000004\n")) << trace;
        EXPECT_TRUE(contains(trace, "send version \"b00000004:TMPc 3.2.1\\n\"")) << trace;
    } else {
        EXPECT_TRUE(contains(trace, "cmd Y 0204\n")) << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, E2eProtocol,
                         ::testing::Values(ProtocolCase{"v1", "1", ""},
                                           ProtocolCase{
                                               "silent", "silent",
                                               "Warning - no response, assuming protocol v0."}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kSer2net = "/usr/sbin/ser2net";

// ser2net in front of the simulator's pseudo-terminal, on a free port of
// loopback, with the telnet accepter's options given (rfc2217 or not).
class Ser2net {
   public:
    Ser2net(const proc::TempDir& dir, const Sim& sim, const std::string& telnet_options)
        : port(free_port()) {
        dir.write("ser2net.yaml",
                  "connection: &gateway\n"
                  "    accepter: telnet(" +
                      telnet_options + "),tcp,127.0.0.1," + std::to_string(port) +
                      "\n"
                      "    connector: serialdev," +
                      sim.line() +
                      ",115200n81,local\n"
                      "    options:\n"
                      "      kickolduser: true\n");
        daemon = std::make_unique<Daemon>(
            dir, "ser2net",
            std::vector<std::string>{kSer2net, "-n", "-d", "-c", dir.file("ser2net.yaml")});
        int64_t deadline = now_ms() + 10000;
        while (!port_listening(port) && now_ms() < deadline && daemon->running()) usleep(20000);
    }
    bool listening() const { return port_listening(port); }
    std::string log() const { return daemon->log(); }

    int port;
    std::unique_ptr<Daemon> daemon;
};

// ser2net in telnet mode in front of the simulator's pseudo-terminal. The
// bridge undoes the 0xFF doubling of kestro_up's telnet link before the
// serial side, so the simulator takes serial input as it comes
// (--raw-input); toward the network ser2net doubles 0xFF itself. The example
// images hold 0xFF bytes, so this checks that every byte arrives exactly once.
TEST(E2eSer2net, FullUpdateThroughTheBridge) {
    if (!file_exists(kSer2net)) GTEST_SKIP() << "ser2net is not installed";
    proc::TempDir dir;
    Sim sim(dir, {"--raw-input", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());
    Ser2net bridge(dir, sim, "rfc2217=false");
    ASSERT_TRUE(bridge.listening()) << bridge.log();

    std::string addr = "127.0.0.1:" + std::to_string(bridge.port);
    proc::Result r = run_up({"-x", "-p", addr, kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err << "\nser2net:\n" << bridge.log();
    std::vector<std::string> m = messages_from(r.err, "--- Try ctrl");
    EXPECT_EQ(drop_last(m), kFullUpdate);
    expect_delivered(sim);
    EXPECT_FALSE(contains(sim.trace(), "NAK")) << sim.trace();
}

}  // namespace

namespace {

// ser2net with the Com Port Control option in front of the simulator's
// pseudo-terminal: kestro_up sets the bridge's serial side (the simulator
// traces the speed its peer set on the pseudo-terminal), and the update
// delivers every image exactly. The report and the event stream name the
// link and the line, and pass their schemas.
TEST(E2eSer2net, Rfc2217SetsTheSerialLineAndUpdates) {
    if (!file_exists(kSer2net)) GTEST_SKIP() << "ser2net is not installed";
    proc::TempDir dir;
    Sim sim(dir, {"--raw-input", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());
    Ser2net bridge(dir, sim, "rfc2217");
    ASSERT_TRUE(bridge.listening()) << bridge.log();

    const std::string addr = "rfc2217://127.0.0.1:" + std::to_string(bridge.port);
    proc::Result r = run_up({"-p", addr, "--baud", "57600", "--flow", "none", "--json", "r.json",
                             "--events", "e.jsonl", kPackage},
                            dir.path);
    EXPECT_EQ(r.status, 0) << r.err << "\nser2net:\n" << bridge.log();
    EXPECT_TRUE(contains(r.err,
                         "Setting the device server's serial line: 57600 baud, 8N1, flow "
                         "control none...\nDevice server's serial line set.\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "Warning - the device server")) << r.err;
    std::vector<std::string> m = messages_from(r.err, "--- Try ctrl");
    EXPECT_EQ(drop_last(m), kFullUpdate);
    expect_delivered(sim);
    const std::string trace = sim.trace();
    EXPECT_EQ(trace_lines(trace, "line speed"),
              std::vector<std::string>{"line speed 57600 baud, no flow control"})
        << trace;
    EXPECT_FALSE(contains(trace, "NAK")) << trace;

    nlohmann::json report = read_report(dir.file("r.json"));
    EXPECT_EQ(report["link"], (nlohmann::json{{"kind", "rfc2217"},
                                              {"address", addr},
                                              {"line", {{"baud", 57600}, {"flow", "none"}}}}));
    proc::Result events = proc::run({"/usr/bin/python3", kSourceDir + "/scripts/validate_report.py",
                                     "--events", dir.file("e.jsonl")});
    EXPECT_EQ(events.status, 0) << events.out << events.err;
}

// The same bridge without the Com Port Control option refuses it (DONT
// COM-PORT-OPTION): the run ends with status 1 before anything reaches the
// gateway, and says how to reach such a server.
TEST(E2eSer2net, Rfc2217ToAServerWithoutTheOptionIsRefused) {
    if (!file_exists(kSer2net)) GTEST_SKIP() << "ser2net is not installed";
    proc::TempDir dir;
    Sim sim(dir, {"--raw-input", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());
    Ser2net bridge(dir, sim, "rfc2217=false");
    ASSERT_TRUE(bridge.listening()) << bridge.log();

    const std::string addr = "rfc2217://127.0.0.1:" + std::to_string(bridge.port);
    proc::Result r = run_up({"-p", addr, "--baud", "57600", kPackage}, dir.path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "Error - the device server refuses COM-PORT-OPTION: it cannot set "
                         "its serial line to 57600 baud"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "--- Try ctrl")) << r.err;
    // Nothing reached the gateway: no input at all on its line.
    EXPECT_FALSE(contains(sim.trace(), "code1")) << sim.trace();
    EXPECT_TRUE(trace_lines(sim.trace(), "line speed").empty()) << sim.trace();
}

}  // namespace
