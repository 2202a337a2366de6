// Protocol version query, configuration matching, and the initial inventory
// with its report.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/protocol.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"

namespace {

using namespace ktest;
using kestro::Configuration;
using kestro::GatewayError;
using kestro::Inventory;
using kestro::Node;

// Tests drive kestro's gateway protocol routines against a scripted fake link. Each case feeds
// bytes, silence, a read error or a write failure into a FakeLink, calls the routine, and then
// checks the returned Result. It also checks what the link's Capture recorded (stderr text,
// phases, event types, causes) and the byte timeline of pauses, writes and reads. ProtoQuery
// covers reply parsing for the version query, ConfigMatch builds inventories by hand for
// match_configuration, and InitialQuery runs inventory_and_match end to end. Every test builds its
// own link and package, so no state carries over between tests.
const std::string query = "--- Protocol version query\n";
// The stderr text expected for every reply the query rejects as malformed or unreadable; cases
// give it after the query header.
const std::string invalid = "Error - invalid response!\n";

using strings = std::vector<std::string>;

// What the query is to give: a version or the error that ended it.
using Expected = kestro::Result<uint8_t, GatewayError>;
// Wraps a version as a successful Expected, so a case's result can be written inline in the table.
Expected version(uint8_t v) {
    return v;
}
// Wraps an error as a failed Expected through kestro::fail.
Expected failure(GatewayError e) {
    return kestro::fail(e);
}

// One table row: script prepares the link before the query runs, result is what
// query_protocol_version must return, and err is the stderr text expected after the header line.
struct ProtoCase {
    const char* name;
    std::function<void(fake::FakeLink&)> script;
    Expected result;
    std::string err;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const ProtoCase& c, std::ostream* os) {
    *os << c.name;
}

class ProtoQuery : public ::testing::TestWithParam<ProtoCase> {};

TEST_P(ProtoQuery, Reply) {
    const ProtoCase& c = GetParam();
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    c.script(link);
    // The second argument is 1 here; the Format0 test below shows that 0 sends no query and gives
    // version 0 without reading anything.
    auto r = kestro::query_protocol_version(link, 1);
    // Success and failure must agree first, because dereferencing the value or reading error() is
    // only meaningful in the matching state.
    ASSERT_EQ(r.ok(), c.result.ok());
    if (r.ok()) {
        EXPECT_EQ(*r, *c.result);
    } else {
        EXPECT_EQ(r.error(), c.result.error());
    }
    // Every case's stderr begins with the query header, so an empty err means nothing was printed
    // beyond it.
    EXPECT_EQ(cap.err(), query + c.err);
    // A version the reply gave is announced; a failed query announces none.
    if (!r.ok()) {
        EXPECT_EQ(phases(cap), strings{});
        // The error's line carries the cause the run ends with.
        EXPECT_EQ(cap.last_error_cause(), kestro::cause_name(kestro::cause_of(r.error())));
        EXPECT_NE(cap.last_error_cause(), "none");
    } else if (c.err.empty()) {
        EXPECT_EQ(phases(cap), strings{"protocol " + std::to_string(*r)});
    }
    // The query: a 200 ms pause, then 'P'.
    std::vector<std::string> tl = byte_timeline(link);
    // Only the first two events are fixed; later entries depend on how each script fed its reply.
    ASSERT_GE(tl.size(), 2u);
    EXPECT_EQ(tl[0], "s200");
    EXPECT_EQ(tl[1], "w:" + frame('P'));
}

// Replies end with "z\n"; the version is the two digits before the one
// character that precedes the end mark.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProtoQuery,
    ::testing::Values(
        ProtoCase{"Version2", [](fake::FakeLink& l) { l.feed("P 02xz\n"); }, version(2), ""},
        ProtoCase{"Version1OverSeveralReads",
                  [](fake::FakeLink& l) {
                      // Silences between the pieces make the reply arrive over several reads, so
                      // the parser must join the pieces before it finds the end mark.
                      l.feed("P 0");
                      l.feed_silence();
                      l.feed("1");
                      l.feed_silence();
                      l.feed(" z\n");
                  },
                  version(1), ""},
        ProtoCase{"ExactlyFiveBytes", [](fake::FakeLink& l) { l.feed("00?z\n"); }, version(0), ""},
        ProtoCase{"FullBufferEndingInEndMark",
                  [](fake::FakeLink& l) { l.feed(std::string(26, '.') + "02xz\n"); }, version(2),
                  ""},
        ProtoCase{"Version3Unsupported", [](fake::FakeLink& l) { l.feed("P 03xz\n"); },
                  failure(GatewayError::version_unsupported),
                  "Error - unsupported protocol version 3!\n"},
        ProtoCase{"VersionShownInHex", [](fake::FakeLink& l) { l.feed("P 1Bxz\n"); },
                  failure(GatewayError::version_unsupported),
                  "Error - unsupported protocol version 1b!\n"},
        ProtoCase{"LowerCaseDigits", [](fake::FakeLink& l) { l.feed("P 0axz\n"); },
                  failure(GatewayError::version_unreadable), invalid},
        ProtoCase{"TooShortForDigits", [](fake::FakeLink& l) { l.feed("2xz\n"); },
                  failure(GatewayError::version_unreadable), invalid},
        ProtoCase{"EndMarkHiddenByLaterByte", [](fake::FakeLink& l) { l.feed("P 02xz\nQ"); },
                  failure(GatewayError::reply_invalid), invalid},
        ProtoCase{"PartialReplyTimesOut", [](fake::FakeLink& l) { l.feed("P 02"); },
                  failure(GatewayError::reply_invalid), invalid},
        ProtoCase{"NoReplyMeansVersion0", [](fake::FakeLink&) {}, version(0),
                  "Warning - no response, assuming protocol v0.\n"},
        ProtoCase{"ReadError",
                  [](fake::FakeLink& l) {
                      // Part of a reply followed by a failed read ends with reply_read, and stderr
                      // reports the read's result.
                      l.feed("P 0");
                      l.feed_read_error();
                  },
                  failure(GatewayError::reply_read), "Error - read -1\n"},
        ProtoCase{"ThirtyOneBytesWithoutEndMark",
                  [](fake::FakeLink& l) { l.feed(std::string(31, 'x')); },
                  failure(GatewayError::reply_invalid), invalid},
        ProtoCase{"LongerReply", [](fake::FakeLink& l) { l.feed(std::string(40, 'x') + "02xz\n"); },
                  failure(GatewayError::reply_invalid), invalid},
        ProtoCase{"CommandNotWritten", [](fake::FakeLink& l) { l.fail_next_write(-1); },
                  failure(GatewayError::command_write), "Error - write cmd 'P' -1 / 17\n"}),
    [](const ::testing::TestParamInfo<ProtoCase>& info) { return std::string(info.param.name); });

// With 0 as the second argument the reply naming version 2 is never read: the result is 0, nothing
// is printed, and the link records no events at all.
TEST(ProtoQueryFormat0, NoQueryAndVersion0) {
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    link.feed("P 02xz\n");
    auto r = kestro::query_protocol_version(link, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(phases(cap), strings{"protocol 0"});
    EXPECT_TRUE(link.events.empty());
}

// Nothing is fed, so every read times out and the query falls back to version 0.
TEST(ProtoQueryTiming, SilenceIsGivenUpAfter1500Ms) {
    fake::FakeLink link;
    auto r = kestro::query_protocol_version(link, 2);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
    // Eight quiet reads of 200 ms: the limit is noticed only after a read.
    std::vector<std::string> want = {"s200", "w:" + frame('P')};
    // After seven timeouts only 1400 ms have passed, under the 1500 ms limit, so an eighth read
    // runs and reaches 1600 ms before the query gives up.
    for (int i = 0; i < 8; i++) want.push_back("t200");
    EXPECT_EQ(byte_timeline(link), want);
}

// --- configuration matching ---

struct ConfigMatch : ::testing::Test {
    // The three package nodes that the configurations below name.
    TestPackage pkg{2};
    Node* a = pkg.add_node("AAAa");
    Node* b = pkg.add_node("BBBb");
    Node* c = pkg.add_node("CCCc");

    // An inventory of those lines as the query leaves them: a name of the
    // package gives its node, marked known; any other an unknown node.
    Inventory inventory(std::initializer_list<std::string_view> lines) {
        // Starts from inventory_for(pkg.pkg); a name whose node_index is negative becomes an
        // unknown node instead.
        Inventory inv = inventory_for(pkg.pkg);
        for (std::string_view name : lines) {
            if (pkg.pkg.node_index(name) >= 0)
                inv.state(add_known(inv, pkg.pkg, name)).flags |= kestro::NODE_KNOWN;
            else
                add_unknown(inv, name);
        }
        return inv;
    }
};

// Configurations are tried in order: just-a lacks BBBb and abc adds CCCc, so ab is the first whose
// nodes equal the known set, whatever order it lists them in. ab-again would also fit but is never
// reached, and the unknown g01% and a02? are removed once a match is found.
TEST_F(ConfigMatch, FirstConfigurationWithExactlyTheKnownNodesAndUnknownsDropped) {
    pkg.add_config("just-a", {"AAAa"});
    pkg.add_config("abc", {"AAAa", "BBBb", "CCCc"});
    const Configuration* ab = pkg.add_config("ab", {"BBBb", "AAAa"});
    pkg.add_config("ab-again", {"AAAa", "BBBb"});
    Inventory inv = inventory({"g01%", "AAAa", "a02?", "BBBb"});
    EXPECT_EQ(kestro::match_configuration(inv, pkg.pkg), ab);
    EXPECT_EQ(names(inv), (std::vector<std::string>{"AAAa", "BBBb"}));
}

// No configuration equals {AAAa, BBBb}, so nullptr comes back and the unknown b04# stays in its
// place.
TEST_F(ConfigMatch, NoMatchKeepsUnknownNodes) {
    pkg.add_config("just-a", {"AAAa"});
    pkg.add_config("abc", {"AAAa", "BBBb", "CCCc"});
    Inventory inv = inventory({"AAAa", "b04#", "BBBb"});
    EXPECT_EQ(kestro::match_configuration(inv, pkg.pkg), nullptr);
    EXPECT_EQ(names(inv), (std::vector<std::string>{"AAAa", "b04#", "BBBb"}));
}

// Unknown nodes alone fit no configuration that names a node, and an empty Inventory fits none
// either.
TEST_F(ConfigMatch, OnlyUnknownNodesMatchNoConfigurationThatNamesANode) {
    pkg.add_config("just-a", {"AAAa"});
    Inventory inv = inventory({"g01%"});
    EXPECT_EQ(kestro::match_configuration(inv, pkg.pkg), nullptr);
    EXPECT_EQ(names(inv), (std::vector<std::string>{"g01%"}));

    Inventory empty;
    EXPECT_EQ(kestro::match_configuration(empty, pkg.pkg), nullptr);
}

// --- "--- Initial version query": inventory, matching, first report ---

struct InitialQuery : ::testing::Test {
    // cap refers into link, so link is declared first and both last for the whole test.
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    TestPackage pkg{0};
    // The third argument is the version the report compares against: ABCd's 1.9 differs and prints
    // "(to ABCd 2.0)", while XYZa's 1.0 matches and prints bare.
    Node* abc = pkg.add_node("ABCd", 1, "ABCd 2.0", "image");
    Node* xyz = pkg.add_node("XYZa", 2, "XYZa 1.0", "image");
};

TEST_F(InitialQuery, MatchDropsUnknownNodesAndReportsTheConfiguration) {
    const Configuration* both = pkg.add_config("both", {"ABCd", "XYZa"});
    // Three inventory lines follow a leading "A\r\n": two known nodes and the unknown a04:%. All
    // three are counted in the inventory phase before matching.
    link.feed("A\r\ng01:ABCd 1.9\ng02:XYZa 1.0\na04:%\nz\n");
    auto r = kestro::inventory_and_match(link, pkg.pkg, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->config, both);
    EXPECT_EQ(cap.err(),
              "--- Initial version query\n"
              "Warning - 1 unknown nodes\n"
              "--- Configuration both\n"
              "-- versions\n"
              "ABCd 1.9 (to ABCd 2.0)\n"
              "XYZa 1.0\n");
    // The inventory's lines once the query read them, then the configuration.
    EXPECT_EQ(cap.types(), (strings{"warning", "phase:inventory", "phase:configuration"}));
    EXPECT_EQ(phases(cap), (strings{"inventory 3", "configuration both"}));
    // Beside a configuration that fits, lines the package does not know are noise.
    EXPECT_EQ(cap.causes(), strings{"gateway_error"});
    std::vector<std::string> tl = byte_timeline(link);
    ASSERT_GE(tl.size(), 2u);
    EXPECT_EQ(tl[0], "s200");
    EXPECT_EQ(tl[1], "w:" + frame('A'));
    // After the match only package nodes remain, in reply order, each pointing at its package
    // Node.
    EXPECT_EQ(names(r->inventory), (std::vector<std::string>{"ABCd", "XYZa"}));
    ASSERT_EQ(r->inventory.size(), 2u);
    EXPECT_EQ(r->inventory[0].package_node, abc);
    EXPECT_EQ(r->inventory[1].package_node, xyz);
}

TEST_F(InitialQuery, NoMatchReportsUnknownConfigurationAndKeepsUnknownNodes) {
    pkg.add_config("both", {"ABCd", "XYZa"});
    // Only ABCd is present, so "both" does not fit; the unknown a02? is kept and listed under "--
    // other".
    link.feed("g01:ABCd 2.0\na02:?\nz\n");
    auto r = kestro::inventory_and_match(link, pkg.pkg, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->config, nullptr);
    EXPECT_EQ(names(r->inventory), (std::vector<std::string>{"ABCd", "a02?"}));
    EXPECT_EQ(cap.err(),
              "--- Initial version query\n"
              "Warning - 1 unknown nodes\n"
              "--- Configuration (unknown)\n"
              "-- versions\n"
              "ABCd 2.0\n"
              "-- other\n"
              "t'?' a02? @02,00 \n");
    // With no match, the configuration phase carries no name.
    EXPECT_EQ(phases(cap), (strings{"inventory 2", "configuration"}));
    // Without one they are why none fits.
    EXPECT_EQ(cap.causes(), strings{"no_configuration_fits"});
}

TEST_F(InitialQuery, FailedQueryGivesNoInventoryAndNoReport) {
    // A reply that has the end mark but no inventory line fails as reply_invalid. Only the header
    // and the invalid text are printed, and the only event recorded is the error.
    link.feed("no reply\nz\n");  // no inventory line at all
    auto r = kestro::inventory_and_match(link, pkg.pkg, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), GatewayError::reply_invalid);
    EXPECT_EQ(cap.err(), "--- Initial version query\n" + invalid);
    EXPECT_EQ(cap.types(), strings{"error"});
    EXPECT_EQ(cap.causes(), strings{"gateway_error"});
}

}  // namespace
