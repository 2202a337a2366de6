// Several virtual gateways in one kestro_sim process: each keeps its own
// device, line, runs, trace and images, and answers exactly as a lone
// simulator does, also while others are busy at the same time.
#include <sys/stat.h>

#include <future>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

const std::string kClean = kExamples + "/clean.scn";

const std::vector<std::string> kOldVersions = {
    "GWCa 2.00 (to GWCa 2.10)", "RLY2b 1.03 (to RLY2b 1.04)", "TMPc 3.1.9 (to TMPc 3.2.1)"};
const std::vector<std::string> kNewVersions = {"GWCa 2.10", "RLY2b 1.04", "TMPc 3.2.1"};

// kestro_up against `line` in the background, in its own directory below
// `dir`; `mode` is the -g argument (none for an update).
std::future<proc::Result> up_async(const proc::TempDir& dir, const std::string& name,
                                   const LinkCase& link, const std::string& line,
                                   const std::string& mode) {
    std::string cwd = dir.file(name);
    mkdir(cwd.c_str(), 0755);
    std::vector<std::string> args = up_link_args(link, line);
    if (!mode.empty()) args.insert(args.end(), {"-g", mode});
    args.push_back(kPackage);
    return std::async(std::launch::async, [args, cwd] { return run_up(args, cwd); });
}

// The version lines kestro_up showed after "-- versions" (the first list).
std::vector<std::string> versions(const std::string& err) {
    std::vector<std::string> m = messages_from(err, "-- versions");
    std::vector<std::string> out;
    for (size_t i = 1; i < m.size() && m[i].rfind("--", 0) != 0; i++) out.push_back(m[i]);
    return out;
}

// Four paced gateways on TCP: a view of the second and an update of the
// third at the same time, then a view of each of the two. The update reached
// only the third gateway's device; the first and fourth saw nobody.
TEST(SimGateways, ConcurrentViewAndUpdateOnTwoOfFour) {
    proc::TempDir dir;
    const LinkCase tcp{"telnet", true};
    Fleet sim(dir, 4, {"--port", "0", "--pace", "--runs", "2", "--gateways", "4", kClean});
    ASSERT_EQ(sim.lines().size(), 4u);
    for (size_t k = 1; k <= 4; k++)
        for (size_t j = 1; j < k; j++) EXPECT_NE(sim.line(k), sim.line(j));

    auto view = up_async(dir, "view1", tcp, sim.line(2), "view");
    auto update = up_async(dir, "update", tcp, sim.line(3), "");
    proc::Result v1 = view.get(), u = update.get();
    EXPECT_EQ(v1.status, 0) << v1.err;
    EXPECT_EQ(versions(v1.err), kOldVersions) << v1.err;
    EXPECT_EQ(u.status, 0) << u.err;
    std::vector<std::string> um = messages(u.err);
    for (const char* done : {"- update GWCa ok", "- update RLY2b ok", "- update TMPc ok"})
        EXPECT_NE(std::find(um.begin(), um.end(), done), um.end()) << done << "\n" << u.err;
    ASSERT_TRUE(sim.wait_trace(2, "run end"));
    ASSERT_TRUE(sim.wait_trace(3, "run end"));

    auto view2 = up_async(dir, "view2", tcp, sim.line(2), "view");
    auto view3 = up_async(dir, "view3", tcp, sim.line(3), "view");
    proc::Result v2 = view2.get(), v3 = view3.get();
    EXPECT_EQ(v2.status, 0) << v2.err;
    EXPECT_EQ(versions(v2.err), kOldVersions) << v2.err;
    EXPECT_EQ(v3.status, 0) << v3.err;
    EXPECT_EQ(versions(v3.err), kNewVersions) << v3.err;
    // Both served their two runs; the others still wait.
    ASSERT_TRUE(sim.wait_trace(2, "run end", 2));
    ASSERT_TRUE(sim.wait_trace(3, "run end", 2));
    EXPECT_EQ(sim.stop(), 0);

    std::string t2 = sim.trace(2), t3 = sim.trace(3);
    expect_in_order(t2, {"run 1 start", "cmd A", "run end", "run 2 start", "cmd A", "run end"});
    EXPECT_EQ(trace_lines(t2, "cmd Y").size(), 0u) << t2;
    expect_in_order(
        t3, {"run 1 start", "xmodem ctrl complete", "xmodem GWCa complete", "xmodem RLY2b complete",
             "xmodem TMPc complete", "run end", "run 2 start", "cmd A", "run end"});
    EXPECT_EQ(trace_lines(t3, "xmodem TMPc complete").size(), 1u) << t3;
    for (const std::string& t : {t2, t3}) EXPECT_FALSE(contains(t, "terminated")) << t;
    EXPECT_EQ(sim.trace(1), "terminated\n");
    EXPECT_EQ(sim.trace(4), "terminated\n");

    EXPECT_EQ(sim.dump(3, "GWCa_1.bin"), package().node_images.at("GWCa"));
    EXPECT_EQ(sim.dump(3, "TMPc_1.bin"), package().node_images.at("TMPc"));
    EXPECT_FALSE(sim.has_dump(2, "GWCa_1.bin"));
    EXPECT_FALSE(sim.has_dump(1, "ctrl_1.bin"));
}

class SimGatewaysLink : public ::testing::TestWithParam<LinkCase> {};

// A gateway among three answers a view as a lone simulator does: the same
// trace, the same messages. Pseudo-terminals too: each gateway has its own.
TEST_P(SimGatewaysLink, EachAnswersAsALoneSimulator) {
    const LinkCase& link = GetParam();
    proc::TempDir lone_dir, fleet_dir;
    Sim lone(lone_dir, sim_args_for(link, {kClean}));
    Fleet fleet(fleet_dir, 3, sim_args_for(link, {"--gateways", "3", kClean}));
    for (const std::string& l : fleet.lines())
        EXPECT_EQ(l.rfind(link.telnet ? "127.0.0.1:" : "/dev/pts/", 0), 0u) << l;
    auto a = up_async(lone_dir, "up", link, lone.line(), "view");
    auto b = up_async(fleet_dir, "up", link, fleet.line(2), "view");
    proc::Result ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    // All but the last message, which names the line.
    EXPECT_EQ(drop_last(messages_from(rb.err, "--- Protocol version query")),
              drop_last(messages_from(ra.err, "--- Protocol version query")));
    ASSERT_TRUE(lone.wait_exit(5000) == 0);
    ASSERT_TRUE(fleet.wait_trace(2, "run end"));
    EXPECT_EQ(fleet.trace(2), lone.trace());
    EXPECT_EQ(fleet.dump(2, "ctrl_1.bin"), lone.dump("ctrl_1.bin"));
    EXPECT_EQ(fleet.trace(1), "");
    EXPECT_EQ(fleet.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, SimGatewaysLink, both_links(), link_name);

// A TCP connection to `line` (127.0.0.1:PORT); -1 when refused.
int connect_to(const std::string& line) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(line.find(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the two access codes and returns what arrives until the line has
// been quiet for 300 ms.
std::string greeting(int fd) {
    const std::string codes = "7093\r4816\r";
    EXPECT_EQ(write(fd, codes.data(), codes.size()), static_cast<ssize_t>(codes.size()));
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 300) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// --gateway gives each gateway its own scenario, in the order of the lines;
// --runs counts per gateway: one that has served its runs stops listening
// while the others go on, and the simulator ends after the last.
TEST(SimGateways, OwnScenarioAndRunsForEach) {
    proc::TempDir dir;
    dir.write("a.scn", "console = \"alpha\"\n");
    dir.write("b.scn", "console = \"beta\"\n");
    Fleet sim(dir, 2,
              {"--port", "0", "--gateway", dir.file("a.scn"), "--gateway", dir.file("b.scn")});
    int port1 = std::stoi(sim.line(1).substr(10)), port2 = std::stoi(sim.line(2).substr(10));
    int b = connect_to(sim.line(2));
    ASSERT_GE(b, 0);
    EXPECT_EQ(greeting(b), "beta");
    close(b);
    ASSERT_TRUE(sim.wait_trace(2, "run end"));
    int64_t deadline = now_ms() + 5000;
    while (port_listening(port2) && now_ms() < deadline) usleep(10000);
    EXPECT_FALSE(port_listening(port2)) << "the second gateway is done";
    EXPECT_TRUE(port_listening(port1)) << "the first still waits for its run";
    int a = connect_to(sim.line(1));
    ASSERT_GE(a, 0);
    EXPECT_EQ(greeting(a), "alpha");
    close(a);
    EXPECT_EQ(sim.wait_exit(5000), 0);
    EXPECT_EQ(trace_lines(sim.trace(1), "send console"),
              std::vector<std::string>{"send console \"alpha\""});
    EXPECT_EQ(trace_lines(sim.trace(2), "send console"),
              std::vector<std::string>{"send console \"beta\""});
}

// --port N with several gateways: N, N+1, ... (the test looks for three
// free ports in a row, and tries again when another program took one).
TEST(SimGateways, ConsecutivePortsFromTheOneGiven) {
    for (int attempt = 0; attempt < 5; attempt++) {
        int first = free_port();
        if (first > 65533 || port_listening(first + 1) || port_listening(first + 2)) continue;
        proc::TempDir dir;
        std::vector<std::string> argv{KESTRO_SIM_PATH, "--port", std::to_string(first),
                                      "--gateways", "3"};
        proc::Child sim;
        std::vector<std::string> lines = sim.start_for_lines(argv, dir.file("err.txt"), 3);
        if (lines.size() < 3 && sim.wait_exit(5000) == 2) continue;  // a port was taken meanwhile
        EXPECT_EQ(lines, (std::vector<std::string>{"127.0.0.1:" + std::to_string(first),
                                                   "127.0.0.1:" + std::to_string(first + 1),
                                                   "127.0.0.1:" + std::to_string(first + 2)}));
        EXPECT_EQ(sim.stop(), 0);
        return;
    }
    FAIL() << "found no three free ports in a row";
}

// Faults act once per gateway: each pseudo-terminal drops after its own
// five bytes and disappears; the other gateway goes on until it drops too.
TEST(SimGateways, DropClosesOnlyThatGatewaysPseudoTerminal) {
    proc::TempDir dir;
    Fleet sim(dir, 2, {"--gateways", "2", "--drop-after", "5"});
    std::vector<int> fds;
    for (size_t k = 1; k <= 2; k++) {
        int fd = open(sim.line(k).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << sim.line(k);
        fds.push_back(fd);
    }
    ASSERT_EQ(write(fds[0], "7093\r4816\r", 10), 10);
    ASSERT_TRUE(sim.wait_trace(1, "pseudo-terminal closed"));
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    char c;
    EXPECT_LE(read(fds[0], &c, 1), 0) << "the peer reads end of file once the master is gone";
    EXPECT_EQ(sim.wait_exit(300), -1) << "the second gateway still serves";
    ASSERT_EQ(write(fds[1], "7093\r4816\r", 10), 10);
    EXPECT_EQ(sim.wait_exit(5000), 0);
    for (int fd : fds) close(fd);
    for (size_t k = 1; k <= 2; k++) {
        std::string t = sim.trace(k);
        expect_in_order(t, {"run 1 start", "code1 ok", "drop after 5 bytes", "run end",
                            "pseudo-terminal closed"});
    }
}

TEST(SimGateways, CommandLineErrors) {
    proc::TempDir dir;
    dir.write("bad.scn", "protocol = 2\nbogus = 1\n");
    struct Bad {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    for (const Bad& b : std::vector<Bad>{
             {{"--gateways", "0"}, 1, "option '--gateways' needs a valid value"},
             {{"--gateways", "x"}, 1, "option '--gateways' needs a valid value"},
             {{"--gateways", "4097"}, 1, "option '--gateways' needs a valid value"},
             {{"--gateway"}, 1, "option '--gateway' needs a valid value"},
             {{"--gateway", kClean, kClean},
              1,
              "--gateway does not go with --gateways or a SCENARIO argument"},
             {{"--gateways", "2", "--gateway", kClean},
              1,
              "--gateway does not go with --gateways or a SCENARIO argument"},
             {{"--port", "65535", "--gateways", "2"},
              1,
              "2 gateways from port 65535 go past port 65535"},
             {{"--gateway", kClean, "--gateway", dir.file("bad.scn")}, 1, "bad.scn"}}) {
        std::vector<std::string> argv{KESTRO_SIM_PATH};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        proc::Result r = proc::run(argv);
        EXPECT_EQ(r.status, b.status) << b.message;
        EXPECT_TRUE(contains(r.err, b.message)) << r.err;
        EXPECT_EQ(r.out, "") << "no line before the setup is complete";
    }
    proc::Result help = proc::run({KESTRO_SIM_PATH, "--help"});
    for (const char* opt : {"--gateways N", "--gateway SCENARIO"})
        EXPECT_TRUE(contains(help.out, opt)) << opt;
}

}  // namespace
