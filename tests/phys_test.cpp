// The link table's wrappers, link selection and the connect step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "phys/phys.h"
#include "phys/rs232.h"
#include "phys/telnet.h"
#include "tests/support/fake_link.h"

namespace {

// A link that records the arguments each operation gets.
struct Call {
    // Names the table entry that was called; a, b and c hold its int arguments in order, and
    // unused ones stay 0 so whole records can be compared.
    std::string op;
    int a = 0, b = 0, c = 0;
    // The defaulted comparison lets a test check the entire call sequence with one EXPECT_EQ on
    // the vector.
    bool operator==(const Call&) const = default;
};
// Shared by every lambda in recording_ops and cleared in SetUp, so each test sees only the calls
// it made.
std::vector<Call> calls;

// Fills phys_ops in member order. Each entry logs its call; handle answers 5, write reports all n
// bytes taken, read delivers 0 bytes, and get_name hands back "rec".
const phys_ops recording_ops = {
    [](int r, int s) {
        calls.push_back({"open", r, s});
        return 0;
    },
    [] {
        calls.push_back({"handle"});
        return 5;
    },
    [] {
        calls.push_back({"close"});
        return 0;
    },
    [](int h, int r, int s) {
        calls.push_back({"set_timeouts", h, r, s});
        return 0;
    },
    [](int h, const uint8_t*, int n) {
        calls.push_back({"write", h, n});
        return n;
    },
    [](int h, uint8_t*, int n) {
        calls.push_back({"read", h, n});
        return 0;
    },
    [](const char*) {
        calls.push_back({"set_name"});
        return 0;
    },
    [](const char** name) {
        *name = "rec";
        calls.push_back({"get_name"});
        return 0;
    },
};

class PhysWrappers : public ::testing::Test {
   protected:
    // Saves the global table and swaps in the recorder; TearDown puts the saved one back, so a
    // phys_select inside a test does not reach later tests.
    void SetUp() override {
        saved = phys_table;
        phys_table = recording_ops;
        calls.clear();
    }
    void TearDown() override { phys_table = saved; }
    phys_ops saved{};
};

TEST_F(PhysWrappers, TimeOutMapping) {
    // A negative value other than -2 means the 200 ms default; -2, 0 and
    // positive values pass unchanged.
    struct Case {
        int in_read, in_second, out_read, out_second;
    };
    // Worked row: {-1, -2} gives read 200, because -1 is negative but not -2, while second -2
    // passes as is. Row {-2, -7} keeps -2 and turns -7 into 200.
    const Case cases[] = {
        {-1, -1, 200, 200}, {-1, -2, 200, -2}, {3000, -1, 3000, 200},
        {0, 0, 0, 0},       {-2, -7, -2, 200}, {1500, 4000, 1500, 4000},
    };
    for (const Case& k : cases) {
        calls.clear();
        phys_open(k.in_read, k.in_second);
        // The same mapping must hold for set_timeouts, and the handle 9 must reach the link
        // untouched.
        phys_set_timeouts(9, k.in_read, k.in_second);
        EXPECT_EQ(calls, (std::vector<Call>{{"open", k.out_read, k.out_second},
                                            {"set_timeouts", 9, k.out_read, k.out_second}}))
            << "in " << k.in_read << ", " << k.in_second;
    }
}

TEST_F(PhysWrappers, PassThroughAndNoName) {
    uint8_t buf[4] = {};
    const char* name = nullptr;
    EXPECT_EQ(phys_handle(), 5);
    EXPECT_EQ(phys_write(5, buf, 4), 4);
    EXPECT_EQ(phys_read(5, buf, 3), 0);
    EXPECT_EQ(phys_get_name(&name), 0);
    EXPECT_STREQ(name, "rec");
    EXPECT_EQ(phys_close(), 0);
    // No name: the link is not asked and keeps its own.
    EXPECT_EQ(phys_set_name(nullptr), 0);
    // Only this call is recorded: a null name returns 0 without calling the link's set_name.
    EXPECT_EQ(phys_set_name("x"), 0);
    EXPECT_EQ(
        calls,
        (std::vector<Call>{
            {"handle"}, {"write", 5, 4}, {"read", 5, 3}, {"get_name"}, {"close"}, {"set_name"}}));
}

TEST_F(PhysWrappers, SelectFillsTheTable) {
    EXPECT_EQ(phys_select(LINK_SERIAL), 0);
    EXPECT_EQ(phys_table.open, phys_rs232_open);
    EXPECT_EQ(phys_table.read, phys_rs232_read);
    EXPECT_EQ(phys_table.get_name, phys_rs232_get_name);
    EXPECT_EQ(phys_select(LINK_TELNET), 0);
    EXPECT_EQ(phys_table.open, phys_telnet_open);
    EXPECT_EQ(phys_table.write, phys_telnet_write);
    EXPECT_EQ(phys_table.set_name, phys_telnet_set_name);

    // Any other type leaves the table as it was.
    phys_table = recording_ops;
    // Each value here is expected to be refused with -1 and to leave the recording open entry in
    // place.
    for (int type : {0, 3, -1}) {
        EXPECT_EQ(phys_select(type), -1);
        EXPECT_EQ(phys_table.open, recording_ops.open);
    }
}

TEST_F(PhysWrappers, ConnectWithUnknownTypeDoesNothing) {
    fake::Capture cap;
    run_options opts{};
    opts.link_type = 7;
    opts.link_name = "somewhere";
    opts.read_timeout_ms = -1;
    opts.second_timeout_ms = -1;
    // Type 7 fails before any table use: no call is recorded, the table is not replaced and
    // nothing is printed.
    EXPECT_EQ(link_connect(&opts), -1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(phys_table.open, recording_ops.open);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "");
}

TEST_F(PhysWrappers, ConnectSelectsNamesAndOpens) {
    fake::Capture cap;
    run_options opts{};
    opts.link_type = LINK_SERIAL;
    opts.link_name = "/nonexistent/ttyS77";
    opts.read_timeout_ms = -1;
    opts.second_timeout_ms = -1;
    // The device path does not exist, so the open fails, but the output still shows the name was
    // set before the open began.
    EXPECT_EQ(link_connect(&opts), -1);
    EXPECT_EQ(phys_table.open, phys_rs232_open);
    std::string err = cap.err();
    // rfind with position 0 only matches at the start, so this checks the text is a prefix of the
    // error output.
    EXPECT_EQ(err.rfind("Set device name '/nonexistent/ttyS77'.\n"
                        "Opening USB device '/nonexistent/ttyS77'...\n",
                        0),
              0u)
        << err;

    // Without a name the link keeps the one it has.
    cap.clear();
    // With no name, the serial link keeps the path from the previous call, which the failure
    // message then repeats.
    opts.link_name = nullptr;
    EXPECT_EQ(link_connect(&opts), -1);
    err = cap.err();
    EXPECT_EQ(err.find("Set device name"), std::string::npos);
    EXPECT_NE(err.find("Error - Failed to open '/nonexistent/ttyS77', aborting.\n"),
              std::string::npos)
        << err;
    // The serial link's name persists between calls, so a real-looking name replaces the missing
    // path before the next test.
    phys_rs232_set_name("/dev/ttyUSB0");
}

TEST(PhysReport, PerrorFormOnTheErrorStream) {
    fake::Capture cap;
    // errno is set by hand so the expected perror-style line, "op: message", is known exactly.
    errno = ENOENT;
    phys_report_errno("some_op");
    EXPECT_EQ(cap.err(), std::string("some_op: ") + strerror(ENOENT) + "\n");
}

}  // namespace
