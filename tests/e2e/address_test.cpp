// The telnet link's address end to end: a host name and the IPv6 loopback
// against the simulator, a name that does not resolve, and the simulator's
// own choice of where it listens.
#include <netdb.h>

#include <algorithm>

#include "tests/e2e/harness.h"
#include "tests/support/ipv6.h"

using namespace e2e;

namespace {

using test_support::has_ipv6_loopback;

// The port at the end of the simulator's line ("127.0.0.1:PORT", "[::1]:PORT").
std::string port_of(const std::string& line) {
    return line.substr(line.rfind(':') + 1);
}

struct AddressCase {
    const char* name;
    const char* listen;    // the simulator's --listen
    const char* host;      // kestro_up's -p is HOST:PORT
    const char* sim_host;  // the host in the simulator's line; empty: either loopback
    bool needs_ipv6;
};
void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.name;
}

class E2eAddress : public ::testing::TestWithParam<AddressCase> {};

// A view-mode run over the link opened by that address: the same messages
// as over "127.0.0.1:PORT", with the text given on the command line.
TEST_P(E2eAddress, ViewModeRun) {
    const AddressCase& c = GetParam();
    if (c.needs_ipv6 && !has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
    proc::TempDir dir;
    Sim sim(dir, {"--listen", c.listen, "--port", "0", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());
    const std::string port = port_of(sim.line());
    if (*c.sim_host) {
        EXPECT_EQ(sim.line(), std::string(c.sim_host) + ":" + port);
    }
    const std::string address = std::string(c.host) + ":" + port;

    proc::Result r = run_up({"-x", "-p", address, "-g", "v", kPackage}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> m = messages_from(r.err, "Set telnet address");
    ASSERT_GE(m.size(), 3u) << r.err;
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 3),
              (std::vector<std::string>{"Set telnet address '" + address + "'.",
                                        "Opening telnet connection to '" + address + "'...",
                                        "Telnet connection opened successfully."}));
    EXPECT_EQ(messages_from(r.err, "--- Configuration"),
              (std::vector<std::string>{"--- Configuration basic", "-- versions",
                                        "GWCa 2.00 (to GWCa 2.10)", "RLY2b 1.03 (to RLY2b 1.04)",
                                        "TMPc 3.1.9 (to TMPc 3.2.1)", "--- Exit via reset",
                                        "Closing connection '" + address + "'..."}))
        << r.err;
    ASSERT_TRUE(sim.wait_trace("run end"));
    std::string trace = sim.trace();
    EXPECT_EQ(trace_lines(trace, "cmd Y").size(), 0u) << trace;
    expect_in_order(trace, {"code1 ok", "code2 ok", "cmd A", "cmd r", "run end"});
}

INSTANTIATE_TEST_SUITE_P(
    Forms, E2eAddress,
    ::testing::Values(AddressCase{"Localhost", "localhost", "localhost", "", false},
                      AddressCase{"Ipv6Loopback", "::1", "[::1]", "[::1]", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A name that does not resolve ends the run as a refused connection does,
// with the resolver's reason on a line of its own. Names under .invalid
// never resolve.
TEST(E2eAddressFailures, NameThatDoesNotResolve) {
    proc::TempDir dir;
    const std::string address = "nonexistent.invalid:10001";
    proc::Result r = run_up({"-x", "-p", address, "-g", "v", kPackage}, dir.path);
    std::vector<std::string> m = messages_from(r.err, "Opening telnet connection");
    ASSERT_EQ(m.size(), 3u) << r.err;
    EXPECT_EQ(m[0], "Opening telnet connection to '" + address + "'...");
    EXPECT_EQ(m[2], "Error - Failed to connect '" + address + "', aborting.");
    // Which of its reasons the resolver gives depends on the name service
    // the machine has; any of them is the resolver's own text.
    std::vector<std::string> reasons;
    for (int e : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA})
        reasons.push_back(std::string("Cannot resolve 'nonexistent.invalid': ") + gai_strerror(e));
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), m[1]), reasons.end()) << m[1];

    // A port where nobody listens: the connect is refused.
    const std::string refused = "127.0.0.1:" + std::to_string(free_port());
    proc::Result c = run_up({"-x", "-p", refused, "-g", "v", kPackage}, dir.path);
    std::vector<std::string> cm = messages_from(c.err, "Opening telnet connection");
    ASSERT_FALSE(cm.empty()) << c.err;
    EXPECT_EQ(cm.back(), "Error - Failed to connect '" + refused + "', aborting.") << c.err;
    EXPECT_EQ(c.status, 1) << c.err;
    EXPECT_EQ(r.status, c.status) << r.err;
}

// A serial device that does not exist but reads as HOST:PORT is most likely
// a telnet address given without -x: the run says so after the failed open.
// Nothing else gets the hint: a path, a bare IPv6 address, a name without a
// port.
TEST(E2eAddressFailures, TcpAddressWithoutXIsNamed) {
    struct Case {
        const char* address;
        bool hint;
    };
    const Case cases[] = {
        {"127.0.0.1:10014", true},
        {"gw17.example.net:10001", true},
        {"[::1]:10014", true},
        {"::1", false},
        {"gw17", false},
        {"/dev/ttyKESTRO-none:1", false},
        {"127.0.0.1:99999", false},
    };
    proc::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        proc::Result r = run_up({"-p", c.address, kPackage}, dir.path);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string failed =
            "Error - Failed to open '" + std::string(c.address) + "', aborting.";
        const std::string hint =
            "'" + std::string(c.address) + "' looks like a TCP address: add -x";
        std::vector<std::string> m = messages_from(r.err, failed);
        ASSERT_FALSE(m.empty()) << r.err;
        EXPECT_EQ(contains(r.err, hint), c.hint) << r.err;
        if (c.hint) {
            ASSERT_GE(m.size(), 2u) << r.err;
            EXPECT_EQ(m[1], hint) << r.err;
        }
    }
}

// The simulator listens on loopback only, and says why it cannot.
TEST(E2eAddressFailures, SimulatorListensOnLoopbackOnly) {
    proc::Result help = proc::run({KESTRO_SIM_PATH, "--help"});
    EXPECT_TRUE(contains(help.out, "--listen ADDR")) << help.out;
    struct Case {
        const char* listen;
        std::string error;
    };
    const Case cases[] = {
        {"10.0.0.1", "kestro_sim: 10.0.0.1: not a loopback address\n"},
        {"0.0.0.0", "kestro_sim: 0.0.0.0: not a loopback address\n"},
        {"::", "kestro_sim: ::: not a loopback address\n"},
        {"nonexistent.invalid", "kestro_sim: nonexistent.invalid: "},
    };
    for (const Case& c : cases) {
        proc::Result r = proc::run({KESTRO_SIM_PATH, "--listen", c.listen, "--port", "0"});
        EXPECT_EQ(r.status, 2) << c.listen;
        EXPECT_EQ(r.out, "") << c.listen;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.listen << ": " << r.err;
    }
}

}  // namespace
