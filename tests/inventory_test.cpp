// The node inventory: collecting the 'A' reply and parsing it into the list
// of package and unknown nodes, with the run's state of each; the package
// itself stays as it was parsed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/inventory.h"
#include "gateway/update.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"
#include "xmodem/xmodem.h"

namespace {

using namespace ktest;
using kestro::GatewayError;
using kestro::NODE_KNOWN;
using kestro::NODE_UP_TO_DATE;
using kestro::NODE_UPDATE_PENDING;
using kestro::NODE_VERSION_READ;
using strings = std::vector<std::string>;

// Everything the package's node records hold, one line per record, with the
// places of the texts and images they refer to: what a run must leave as
// the parse made it.
strings records(const kestro::Package& pkg) {
    strings v;
    for (const kestro::Node& n : pkg.nodes) {
        char b[256];
        snprintf(b, sizeof b, "%.*s/%zu k'%c' @%X,%X target '%.*s' at %p image %zu at %p",
                 static_cast<int>(n.name_text.size()), n.name_text.data(), size_t{n.name_len},
                 n.kind, n.addr, n.sub_addr, static_cast<int>(n.target_version.size()),
                 n.target_version.data(), static_cast<const void*>(n.target_version.data()),
                 n.image.size(), static_cast<const void*>(n.image.data()));
        v.emplace_back(b);
    }
    return v;
}

struct QueryResult {
    std::optional<GatewayError> error;
    int incomplete = 0;
    std::string err;
    std::vector<std::string> items;
};

// Runs the query against a link that sends `reply` at once.
QueryResult query(Package& p, uint8_t protocol_version, std::string_view reply) {
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    link.feed(reply);
    auto r = kestro::query_inventory(link, p.pkg, protocol_version);
    EXPECT_EQ(link.written, "BOOT_GW_COMMAND:A");
    EXPECT_TRUE(link.values(fake::Event::SetTimeout).empty());  // the link's time-out stays
    if (!r.ok()) return {r.error(), 0, cap.err(), {}};
    return {std::nullopt, r->incomplete, cap.err(), describe(r->nodes)};
}

// The example reply: a package node to update, an unknown node without
// version, a package node without update data, an unknown node with a version.
TEST(Inventory, ExampleReplyForEachProtocolVersion) {
    struct Case {
        uint8_t protocol_version;
        std::string reply;
        std::string unknown_a, unknown_b;
    };
    const std::vector<Case> cases = {
        {0, "g01:ABCd 1.9\na02:%\nb04:XYZa 1.0\nb08:#boot 3\nz\n", "a02%", "b08#"},
        {2, "g01:ABCd 1.9\na02:%\nb04:XYZa 1.0\nb08:#boot 3\nz\n", "a02%", "b08#"},
        // Protocol 1: 32-bit one-bit masks; names show the bit index, the
        // addresses keep the mask.
        {1, "g00000001:ABCd 1.9\na00000002:%\nb00000004:XYZa 1.0\nb00000008:#boot 3\nz\n", "a01%",
         "b03#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.protocol_version));
        Package p;
        ASSERT_TRUE(p.parse_result.ok());
        const strings parsed = records(p.pkg);
        fake::FakeLink link;
        fake::Capture& cap = link.capture;
        link.feed("console noise\r\n" + c.reply);  // no 'g' before the reply
        auto r = kestro::query_inventory(link, p.pkg, c.protocol_version);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->incomplete, 2);
        const kestro::Inventory& items = r->nodes;
        ASSERT_EQ(items.size(), 4u);

        // g..:ABCd 1.9 -> the package's own record, to be updated.
        EXPECT_EQ(items[0].package_node, p.node("ABCd"));
        const kestro::NodeState& abc = items.state(items[0]);
        EXPECT_EQ(abc.flags, NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING);
        EXPECT_STREQ(abc.cur_version.data(), "ABCd 1.9");
        EXPECT_STREQ(abc.prev_version.data(), "ABCd 1.9");

        // a..:% -> unknown node without version; becomes the primary address.
        EXPECT_FALSE(items[1].known());
        const kestro::Node& a = items[1].node();
        const kestro::NodeState& a_state = items.state(items[1]);
        EXPECT_EQ(a.name(), c.unknown_a);
        EXPECT_STREQ(a.c_name(), c.unknown_a.c_str());
        EXPECT_EQ(a.kind, '%');
        EXPECT_EQ(a.addr, 2u);
        EXPECT_EQ(a.sub_addr, 0u);
        EXPECT_STREQ(a_state.cur_version.data(), "");
        EXPECT_STREQ(a_state.prev_version.data(), "");
        EXPECT_EQ(a_state.flags, 0);
        EXPECT_TRUE(a.target_version.empty());
        EXPECT_TRUE(a.image.empty());

        // b..:XYZa 1.0 -> package node without update data: up to date, warned.
        EXPECT_EQ(items[2].package_node, p.node("XYZa"));
        EXPECT_EQ(items.state(items[2]).flags, NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE);
        EXPECT_STREQ(items.state(items[2]).cur_version.data(), "XYZa 1.0");

        // b..:#boot 3 -> unknown node behind the 'a' line, with its version text.
        EXPECT_FALSE(items[3].known());
        const kestro::Node& b = items[3].node();
        const kestro::NodeState& b_state = items.state(items[3]);
        EXPECT_EQ(b.name(), c.unknown_b);
        EXPECT_EQ(b.kind, '#');
        EXPECT_EQ(b.addr, 2u);
        EXPECT_EQ(b.sub_addr, 8u);
        EXPECT_STREQ(b_state.cur_version.data(), "#boot 3");
        EXPECT_STREQ(b_state.prev_version.data(), "#boot 3");

        // Each line has a state of its own (no node is named twice).
        for (size_t i = 0; i < items.size(); i++)
            for (size_t j = i + 1; j < items.size(); j++)
                EXPECT_NE(&items.state(items[i]), &items.state(items[j])) << i << " " << j;

        // The node named on no line has no line, and the package's records
        // are as parsed.
        EXPECT_EQ(names(items), (strings{"ABCd", c.unknown_a, "XYZa", c.unknown_b}));
        EXPECT_EQ(records(p.pkg), parsed);
        EXPECT_EQ(cap.err(), "Warning - XYZa found, but no update data exists.\n");
        EXPECT_EQ(link.written, "BOOT_GW_COMMAND:A");
    }
}

TEST(Inventory, LineRules) {
    const std::string v63 = "ABCd " + std::string(58, 'x');  // 63 characters
    const std::string v64 = v63 + "y";
    struct Case {
        const char* name;
        uint8_t protocol_version;
        std::string reply;
        int incomplete;
        std::vector<std::string> items;
        std::string err = "";
    };
    const std::vector<Case> cases = {
        {"two bits set, protocol 0", 0, "g03:%\nz\n", 1, {}},
        {"two bits set, protocol 1", 1, "g00000003:%\nz\n", 1, {}},
        {"any number with protocol 2", 2, "g03:%\nz\n", 1, {"g03% t'%' @3,0 ''"}},
        {"protocol 1 bit 31",
         1,
         "g00000010:%\nb80000000:#x\nz\n",
         2,
         {"g04% t'%' @10,0 ''", "b1f# t'#' @0,80000000 '#x'"}},
        {"protocol 2 high number",
         2,
         "g80:%\naFF:?\nbFE:%\nz\n",
         3,
         {"g80% t'%' @80,0 ''", "aff? t'?' @FF,0 ''", "bfe% t'%' @FF,FE ''"}},
        {"b before any a",
         0,
         "g80:%\nb10:?\na04:%\nb01:%\nz\n",
         4,
         {"g80% t'%' @80,0 ''", "b10? t'?' @0,10 ''", "a04% t'%' @4,0 ''", "b01% t'%' @4,1 ''"}},
        {"an invalid a line sets no primary address",
         0,
         "g80:%\na03:%\nb01:%\nz\n",
         3,
         {"g80% t'%' @80,0 ''", "b01% t'%' @0,1 ''"}},
        {"g line does not change the primary address",
         0,
         "g80:%\na04:%\ng02:%\nb01:%\nz\n",
         4,
         {"g80% t'%' @80,0 ''", "a04% t'%' @4,0 ''", "g02% t'%' @2,0 ''", "b01% t'%' @4,1 ''"}},
        {"malformed lines are skipped and counted",
         0,
         "g0a:%\ng01-%\ng00:%\nx01:%\n\ng1\ng01:ABCd 2.0\nz\n",
         6,
         {"ABCd [KVU] 'ABCd 2.0'"}},
        {"too short for protocol 1", 1, "g0001:%\nz\n", 1, {}},
        {"8 digits read as protocol 0", 0, "g00000001:ABCd 2.0\nz\n", 1, {}},
        {"valid name the package does not list", 0, "g01:QRSt 1.0\nz\n", 1, {"g01Q t'!' @1,0 ''"}},
        {"other kind markers",
         0,
         "g01:?\ng02:-x\ng04: \nz\n",
         3,
         {"g01? t'?' @1,0 ''", "g02- t'!' @2,0 ''", "g04  t'!' @4,0 ''"}},
        {"five-character name", 0, "g08:QRS1t 3.0\nz\n", 0, {"QRS1t [KVU] 'QRS1t 3.0'"}},
        {"name followed by anything", 0, "g01:ABCdxyz\nz\n", 0, {"ABCd [KVP] 'ABCdxyz'"}},
        {"name alone", 0, "g01:ABCd\nz\n", 0, {"ABCd [KVP] 'ABCd'"}},
        {"up to date without image: no warning",
         0,
         "g04:XYZa 1.1\nz\n",
         0,
         {"XYZa [KVU] 'XYZa 1.1'"}},
        {"a and b lines before the first g are ignored",
         0,
         "a02:%\nb01:%\ng01:%\nb04:%\nz\n",
         2,
         {"g01% t'%' @1,0 ''", "b04% t'%' @0,4 ''"}},
        {"named twice: appended twice, flags of both lines",
         0,
         "g01:ABCd 1.9\ng01:ABCd 2.0\nz\n",
         0,
         {"ABCd [KVUP] 'ABCd 2.0'", "ABCd [KVUP] 'ABCd 2.0'"}},
        {"version of exactly 63 characters is complete",
         0,
         "g01:" + v63 + "\nz\n",
         0,
         {"ABCd [KVP] '" + v63 + "'"}},
        {"version of 64 characters is cut and counted",
         0,
         "g01:" + v64 + "\nb04:XYZa 1.1\nz\n",
         1,
         {"ABCd [K] '" + v63 + "'", "XYZa [KVU] 'XYZa 1.1'"}},
        {"long unknown version is cut",
         0,
         "g01:#" + v64 + "\nz\n",
         1,
         {"g01# t'#' @1,0 '#" + v64.substr(0, 62) + "'"}},
        {"a 'g' in the noise starts the parse",
         0,
         "debug\ng01:ABCd 2.0\nz\n",
         1,
         {"ABCd [KVU] 'ABCd 2.0'"}},
        {"nothing behind the ':'", 0, "g01:\nz\n", 1, {"g01\n t'!' @1,0 ''"}},
        {"empty line", 0, "g01:%\n\nz\n", 2, {"g01% t'%' @1,0 ''"}},
        {"lines after the end line are ignored",
         0,
         "g01:%\nz\ng02:%\nz\n",
         1,
         {"g01% t'%' @1,0 ''"}},
        {"version text with a carriage return",
         0,
         "g01:ABCd 2.0\r\nz\n",
         0,
         {"ABCd [KVP] 'ABCd 2.0\r'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Package p;
        QueryResult r = query(p, c.protocol_version, c.reply);
        EXPECT_EQ(r.error, std::nullopt);
        EXPECT_EQ(r.incomplete, c.incomplete);
        EXPECT_EQ(r.items, c.items);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Inventory, CollectingFailures) {
    struct Case {
        const char* name;
        std::function<void(fake::FakeLink&)> script;
        std::optional<GatewayError> error;  // none: the reply was taken
        std::string err;
        int64_t elapsed_ms;  // virtual time the query took
    };
    const std::vector<Case> cases = {
        {"read error",
         [](auto& l) {
             l.feed("g01:ABCd");
             l.feed_read_error();
         },
         GatewayError::reply_read, "Error - read -1\n", 0},
        {"silent link", [](auto&) {}, GatewayError::reply_invalid, "Error - invalid response!\n",
         10000},
        {"no end mark", [](auto& l) { l.feed("g01:ABCd 2.0\n"); }, GatewayError::reply_invalid,
         "Error - invalid response!\n", 10000},
        {"bytes behind the end mark hide it", [](auto& l) { l.feed("g01:ABCd 2.0\nz\nx"); },
         GatewayError::reply_invalid, "Error - invalid response!\n", 10000},
        {"1023 bytes without end mark", [](auto& l) { l.feed(std::string(1100, 'g')); },
         GatewayError::reply_invalid, "Error - invalid response!\n", 0},
        {"no g", [](auto& l) { l.feed("z\n"); }, GatewayError::reply_invalid,
         "Error - invalid response!\n", 200},
        {"binary without g", [](auto& l) { l.feed(std::string("\x00\xff\x01\x80 z\n", 7)); },
         GatewayError::reply_invalid, "Error - invalid response!\n", 200},
        // A read waits up to the time-out for all it asked for, so the last
        // read ends at 10000 ms too: the end mark is tested before the time.
        {"end mark after 49 pauses",
         [](auto& l) {
             for (int i = 0; i < 49; i++) l.feed_silence();
             l.feed("g01:ABCd 2.0\nz\n");
         },
         std::nullopt, "", 10000},
        {"end mark after 50 pauses is too late",
         [](auto& l) {
             for (int i = 0; i < 50; i++) l.feed_silence();
             l.feed("g01:ABCd 2.0\nz\n");
         },
         GatewayError::reply_invalid, "Error - invalid response!\n", 10000},
        {"end mark split over reads",
         [](auto& l) {
             l.feed("g01:AB");
             l.feed_silence();
             l.feed("Cd 2.0\nz");
             l.feed_silence();
             l.feed("\n");
         },
         std::nullopt, "", 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Package p;
        const strings parsed = records(p.pkg);
        fake::FakeLink link;
        fake::Capture& cap = link.capture;
        c.script(link);
        auto r = kestro::query_inventory(link, p.pkg, 0);
        EXPECT_EQ(cap.err(), c.err);
        EXPECT_EQ(link.clock().elapsed_ms(), c.elapsed_ms);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_EQ(records(p.pkg), parsed);
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->incomplete, 0);
            EXPECT_EQ(describe(r->nodes), std::vector<std::string>{"ABCd [KVU] 'ABCd 2.0'"});
        }
    }
}

TEST(Inventory, FullBufferEndingWithTheEndMarkIsComplete) {
    // 1023 bytes exactly, the end mark last: the largest reply accepted.
    std::string reply = "g01:ABCd 2.0\n";
    reply += std::string(1023 - reply.size() - 3, ' ') + "\nz\n";
    ASSERT_EQ(reply.size(), 1023u);
    Package p;
    QueryResult r = query(p, 0, reply + "more");
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.incomplete, 1);  // the blank line is skipped and counted
    EXPECT_EQ(r.items, std::vector<std::string>{"ABCd [KVU] 'ABCd 2.0'"});
}

TEST(Inventory, WriteFailureCreatesNothing) {
    Package p;
    const strings parsed = records(p.pkg);
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    link.fail_next_write(-1);
    link.feed("g01:ABCd 2.0\nz\n");
    auto r = kestro::query_inventory(link, p.pkg, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), GatewayError::command_write);
    EXPECT_EQ(cap.err(), "Error - write cmd 'A' -1 / 17\n");
    EXPECT_EQ(link.pending_input(), "g01:ABCd 2.0\nz\n");  // no reply was read
    EXPECT_EQ(records(p.pkg), parsed);
}

// Nodes behind the gateway that take every image and then report the version
// given for their 2-byte address payload; the payloads of the 'Y' commands.
struct AcceptingNodes {
    std::map<std::string, std::string> versions;  // address payload -> 'V' line
    strings updates;

    void install(fake::FakeLink& link) {
        link.on_write = [this](fake::FakeLink& l, std::string_view w) {
            const std::string y = frame('Y'), v = frame('V');
            if (w.starts_with(y)) {
                updates.push_back(fake::hex(w.substr(y.size())));
                l.feed("k\x15");  // accepted; the XMODEM receiver asks for data
            } else if (w.size() == kestro::xm::frame_size && w[0] == kestro::xm::SOH) {
                l.feed("\x06");
            } else if (w == "\x04") {
                l.feed("\x06z\n");
            } else if (w.starts_with(v)) {
                l.feed(versions[std::string(w.substr(v.size()))]);
            }
        };
    }
};

// A run keeps what it learns in its inventory: the inventory query and the
// updates after it leave the package's records as the parse made them, and
// the next run on the same package starts from nothing. A node the reply
// names twice is one node: updated once, both lines showing its state.
TEST(InventoryRun, LeavesThePackageAsParsed) {
    Package p;
    ASSERT_TRUE(p.parse_result.ok());
    const kestro::Package& pkg = p.pkg;
    const strings parsed = records(pkg);
    const std::vector<uint8_t> bytes = pkg.bytes;
    const std::string reply =
        "g01:ABCd 1.9\nb04:XYZa 1.0\ng01:ABCd 1.9\ng08:QRS1t 2.9\na02:#b 1\nz\n";
    const strings found = {"ABCd [KVP] 'ABCd 1.9'", "XYZa [KVU] 'XYZa 1.0'",
                           "ABCd [KVP] 'ABCd 1.9'", "QRS1t [KVP] 'QRS1t 2.9'",
                           "a02# t'#' @2,0 '#b 1'"};

    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        fake::FakeLink link;
        AcceptingNodes nodes;
        nodes.versions[std::string("\x01\x00", 2)] = "g01:ABCd 2.0\n";
        nodes.versions[std::string("\x08\x02", 2)] = "g08:QRS1t 3.0\n";
        nodes.install(link);
        link.feed(reply);
        auto r = kestro::query_inventory(link, pkg, 0);
        ASSERT_TRUE(r.ok());
        kestro::Inventory& inv = r->nodes;
        EXPECT_EQ(describe(inv), found);
        EXPECT_EQ(records(pkg), parsed);

        auto given_up = kestro::update_pending(link, inv, 0);
        ASSERT_TRUE(given_up.ok());
        EXPECT_EQ(*given_up, 0);
        EXPECT_EQ(nodes.updates, (strings{"01 00", "08 02"}));  // ABCd once
        EXPECT_EQ(describe(inv),
                  (strings{"ABCd [KVUD] 'ABCd 2.0' prev 'ABCd 1.9'", "XYZa [KVU] 'XYZa 1.0'",
                           "ABCd [KVUD] 'ABCd 2.0' prev 'ABCd 1.9'",
                           "QRS1t [KVUD] 'QRS1t 3.0' prev 'QRS1t 2.9'", "a02# t'#' @2,0 '#b 1'"}));
        EXPECT_EQ(&inv.state(inv[0]), &inv.state(inv[2]));
        EXPECT_EQ(inv.state(inv[0]).stats.attempts, 1);
        EXPECT_EQ(records(pkg), parsed);
        EXPECT_EQ(pkg.bytes, bytes);
    }
}

// The parser on replies that do not end with the end mark (as the query never
// hands it, but as the fuzzer does): buffers of exactly the reply's length, so
// that a sanitizer build catches any look past the received bytes.
TEST(InventoryParse, StaysInsideTheReceivedBytes) {
    struct Case {
        uint8_t protocol_version;
        std::string reply;
        int incomplete;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {0, "g01:ABCd 1.9", 1, {"ABCd [K] 'ABCd 1.9'"}},  // no line feed: incomplete
        {0, "g01:ABCd", 1, {"g01A t'!' @1,0 ''"}},        // too short for the name test
        {0, "g01:", 1, {}},                               // too short for a line
        {0, "g01:#", 1, {"g01# t'#' @1,0 '#'"}},
        {0, "g01:#ab\n", 1, {"g01# t'#' @1,0 '#ab'"}},
        {1, "g00000001:%", 1, {"g00% t'%' @1,0 ''"}},
        {1, "g0000000", 1, {}},
        {2, "g", 1, {}},
        {0, std::string("g01:ABCd\0 2.0\n", 14), 0, {"ABCd [KVP] 'ABCd'"}},
        {0, std::string("g01:\0\n", 6), 1, {std::string("g01") + " t'!' @1,0 ''"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Package p;
        fake::Capture cap;
        std::vector<char> buf(c.reply.begin(), c.reply.end());
        auto r = kestro::parse_inventory(cap, std::string_view(buf.data(), buf.size()), p.pkg,
                                         c.protocol_version);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->incomplete, c.incomplete);
        EXPECT_EQ(describe(r->nodes), c.items);
    }
}

TEST(InventoryParse, NoTypeLetterIsInvalid) {
    for (std::string reply : {std::string(), std::string("z\n"), std::string("abc\0g", 5)}) {
        SCOPED_TRACE(printable(reply));
        Package p;
        fake::Capture cap;
        std::vector<char> buf(reply.begin(), reply.end());
        auto r = kestro::parse_inventory(cap, std::string_view(buf.data(), buf.size()), p.pkg, 0);
        if (reply.find('g') == std::string::npos) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), GatewayError::reply_invalid);
            EXPECT_EQ(cap.err(), "Error - invalid response!\n");
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->incomplete, 1);
        }
    }
}

}  // namespace
