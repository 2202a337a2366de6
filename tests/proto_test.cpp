// Protocol version query, configuration matching, and the initial inventory
// with its report.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/session.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"

namespace {

using namespace ktest;

const std::string query = "--- Protocol version query\n";
const std::string invalid = "Error - invalid response!\n";

struct ProtoCase {
    const char* name;
    std::function<void(fake::FakeLink&)> script;
    int result;
    int version;  // protocol_version afterwards (preset to 9); -1: not checked
    std::string err;
};

void PrintTo(const ProtoCase& c, std::ostream* os) {
    *os << c.name;
}

class ProtoQuery : public ::testing::TestWithParam<ProtoCase> {};

TEST_P(ProtoQuery, Reply) {
    const ProtoCase& c = GetParam();
    fake::FakeLink link;
    fake::Capture cap;
    TestPackage pkg{1};
    pkg.pkg.protocol_version = 9;
    c.script(link);
    EXPECT_EQ(proto_query(7, &pkg.pkg), c.result);
    if (c.version >= 0) {
        EXPECT_EQ(pkg.pkg.protocol_version, c.version);
    }
    EXPECT_EQ(cap.err(), query + c.err);
    // The query: a 200 ms pause, then 'P'.
    std::vector<std::string> tl = byte_timeline(link);
    ASSERT_GE(tl.size(), 2u);
    EXPECT_EQ(tl[0], "s200");
    EXPECT_EQ(tl[1], "w:" + frame('P'));
}

// Replies end with "z\n"; the version is the two digits before the one
// character that precedes the end mark.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProtoQuery,
    ::testing::Values(
        ProtoCase{"Version2", [](fake::FakeLink& l) { l.feed("P 02xz\n"); }, 0, 2, ""},
        ProtoCase{"Version1OverSeveralReads",
                  [](fake::FakeLink& l) {
                      l.feed("P 0");
                      l.feed_silence();
                      l.feed("1");
                      l.feed_silence();
                      l.feed(" z\n");
                  },
                  0, 1, ""},
        ProtoCase{"ExactlyFiveBytes", [](fake::FakeLink& l) { l.feed("00?z\n"); }, 0, 0, ""},
        ProtoCase{"FullBufferEndingInEndMark",
                  [](fake::FakeLink& l) { l.feed(std::string(26, '.') + "02xz\n"); }, 0, 2, ""},
        ProtoCase{"Version3Unsupported", [](fake::FakeLink& l) { l.feed("P 03xz\n"); }, -1, -1,
                  "Error - unsupported protocol version 3!\n"},
        ProtoCase{"VersionShownInHex", [](fake::FakeLink& l) { l.feed("P 1Bxz\n"); }, -1, -1,
                  "Error - unsupported protocol version 1b!\n"},
        ProtoCase{"LowerCaseDigits", [](fake::FakeLink& l) { l.feed("P 0axz\n"); }, -2, 9, invalid},
        ProtoCase{"TooShortForDigits", [](fake::FakeLink& l) { l.feed("2xz\n"); }, -2, 9, invalid},
        ProtoCase{"EndMarkHiddenByLaterByte", [](fake::FakeLink& l) { l.feed("P 02xz\nQ"); }, -1, 9,
                  invalid},
        ProtoCase{"PartialReplyTimesOut", [](fake::FakeLink& l) { l.feed("P 02"); }, -1, 9,
                  invalid},
        ProtoCase{"NoReplyMeansVersion0", [](fake::FakeLink&) {}, 0, 0,
                  "Warning - no response, assuming protocol v0.\n"},
        ProtoCase{"ReadError",
                  [](fake::FakeLink& l) {
                      l.feed("P 0");
                      l.feed_read_error(-3);
                  },
                  -3, 9, "Error - read -3\n"},
        ProtoCase{"ThirtyOneBytesWithoutEndMark",
                  [](fake::FakeLink& l) { l.feed(std::string(31, 'x')); }, -1, 9, invalid},
        ProtoCase{"LongerReply", [](fake::FakeLink& l) { l.feed(std::string(40, 'x') + "02xz\n"); },
                  -1, 9, invalid},
        ProtoCase{"CommandNotWritten", [](fake::FakeLink& l) { l.fail_next_write(-1); }, -4, 9,
                  "Error - write cmd 'P' -1 / 17\n"}),
    [](const ::testing::TestParamInfo<ProtoCase>& info) { return std::string(info.param.name); });

TEST(ProtoQueryFormat0, NoQueryAndVersion0) {
    fake::FakeLink link;
    fake::Capture cap;
    TestPackage pkg{0};
    pkg.pkg.protocol_version = 9;
    link.feed("P 02xz\n");
    EXPECT_EQ(proto_query(7, &pkg.pkg), 0);
    EXPECT_EQ(pkg.pkg.protocol_version, 0);
    EXPECT_EQ(cap.err(), "");
    EXPECT_TRUE(link.events.empty());
}

TEST(ProtoQueryTiming, SilenceIsGivenUpAfter1500Ms) {
    fake::FakeLink link;
    fake::Capture cap;
    TestPackage pkg{2};
    ASSERT_EQ(proto_query(7, &pkg.pkg), 0);
    // Eight quiet reads of 200 ms: the limit is noticed only after a read.
    std::vector<std::string> want = {"s200", "w:" + frame('P')};
    for (int i = 0; i < 8; i++) want.push_back("t200");
    EXPECT_EQ(byte_timeline(link), want);
}

// --- configuration matching ---

struct ConfigMatch : ::testing::Test {
    fake::Capture cap;
    TestPackage pkg{2};
    node_entry* a = pkg.add_node("AAAa");
    node_entry* b = pkg.add_node("BBBb");
    node_entry* c = pkg.add_node("CCCc");

    static node_entry* found(node_entry* n) {
        n->flags |= NODE_KNOWN;
        return n;
    }
};

TEST_F(ConfigMatch, FirstConfigurationWithExactlyTheKnownNodesAndUnknownsDropped) {
    pkg.add_config("just-a", {a});
    pkg.add_config("abc", {a, b, c});
    config_entry* ab = pkg.add_config("ab", {b, a});
    pkg.add_config("ab-again", {a, b});
    Inventory inv{unknown_node("g01%"), found(a), unknown_node("a02?"), found(b)};
    EXPECT_EQ(config_match(inv.head, &pkg.pkg), ab);
    EXPECT_EQ(inv.names(), (std::vector<std::string>{"AAAa", "BBBb"}));
    EXPECT_EQ(cap.err(), "");
}

TEST_F(ConfigMatch, NoMatchKeepsUnknownNodes) {
    pkg.add_config("just-a", {a});
    pkg.add_config("abc", {a, b, c});
    Inventory inv{found(a), unknown_node("b04#"), found(b)};
    EXPECT_EQ(config_match(inv.head, &pkg.pkg), nullptr);
    EXPECT_EQ(inv.names(), (std::vector<std::string>{"AAAa", "b04#", "BBBb"}));
}

TEST_F(ConfigMatch, OnlyUnknownNodesMatchNoConfigurationThatNamesANode) {
    pkg.add_config("just-a", {a});
    Inventory inv{unknown_node("g01%")};
    EXPECT_EQ(config_match(inv.head, &pkg.pkg), nullptr);
    EXPECT_EQ(inv.names(), (std::vector<std::string>{"g01%"}));

    Inventory empty;
    EXPECT_EQ(config_match(empty.head, &pkg.pkg), nullptr);
}

// --- "--- Initial version query": inventory, matching, first report ---

struct InitialQuery : ::testing::Test {
    fake::FakeLink link;
    fake::Capture cap;
    TestPackage pkg{0};
    node_entry* abc = pkg.add_node("ABCd", 1, "ABCd 2.0", "image");
    node_entry* xyz = pkg.add_node("XYZa", 2, "XYZa 1.0", "image");
    list_cell* inventory = nullptr;
    config_entry* config = nullptr;

    ~InitialQuery() override {
        if (inventory) list_free(inventory, unknown_node_release);
    }
};

TEST_F(InitialQuery, MatchDropsUnknownNodesAndReportsTheConfiguration) {
    config_entry* both = pkg.add_config("both", {abc, xyz});
    link.feed("A\r\ng01:ABCd 1.9\ng02:XYZa 1.0\na04:%\nz\n");
    EXPECT_EQ(inventory_and_match(7, &pkg.pkg, &inventory, &config), 1);
    EXPECT_EQ(config, both);
    ASSERT_NE(inventory, nullptr);
    EXPECT_EQ(cap.err(),
              "--- Initial version query\n"
              "Warning - 1 unknown nodes\n"
              "--- Configuration both\n"
              "-- versions\n"
              "ABCd 1.9 (to ABCd 2.0)\n"
              "XYZa 1.0\n");
    std::vector<std::string> tl = byte_timeline(link);
    ASSERT_GE(tl.size(), 2u);
    EXPECT_EQ(tl[0], "s200");
    EXPECT_EQ(tl[1], "w:" + frame('A'));
    int known = 0;
    for (const list_cell* c = inventory->next; c; c = c->next) known++;
    EXPECT_EQ(known, 2);
}

TEST_F(InitialQuery, NoMatchReportsUnknownConfigurationAndKeepsUnknownNodes) {
    pkg.add_config("both", {abc, xyz});
    link.feed("g01:ABCd 2.0\na02:?\nz\n");
    EXPECT_EQ(inventory_and_match(7, &pkg.pkg, &inventory, &config), 1);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(cap.err(),
              "--- Initial version query\n"
              "Warning - 1 unknown nodes\n"
              "--- Configuration (unknown)\n"
              "-- versions\n"
              "ABCd 2.0\n"
              "-- other\n"
              "t'?' a02? @02,00 \n");
}

TEST_F(InitialQuery, FailedQueryLeavesNoInventoryAndNoReport) {
    link.feed("no reply\nz\n");  // no inventory line at all
    EXPECT_EQ(inventory_and_match(7, &pkg.pkg, &inventory, &config), -1);
    EXPECT_EQ(inventory, nullptr);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(cap.err(), "--- Initial version query\n" + invalid);
}

}  // namespace
