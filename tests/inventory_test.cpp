// The node inventory: collecting the 'A' reply and parsing it into the list
// of package and unknown nodes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gateway/inventory.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"

namespace {

using namespace ktest;

struct QueryResult {
    int result;
    std::string err;
    std::vector<std::string> items;
};

// Runs the query against a link that sends `reply` at once.
QueryResult query(Package& p, uint8_t protocol_version, std::string_view reply) {
    fake::FakeLink link;
    fake::Capture cap;
    p.pkg.protocol_version = protocol_version;
    link.feed(reply);
    list_cell* head = nullptr;
    int r = node_query_inventory(link.handle_value, &p.pkg, &head);
    Inventory inv(head);
    EXPECT_EQ(link.written, "BOOT_GW_COMMAND:A");
    EXPECT_TRUE(link.values(fake::Event::SetTimeouts).empty());  // the link's time-out stays
    if (r < 0) {
        EXPECT_EQ(head, nullptr);
    }
    return {r, cap.err(), describe(inv.items())};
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
        ASSERT_EQ(p.parse_result, 0);
        fake::FakeLink link;
        fake::Capture cap;
        p.pkg.protocol_version = c.protocol_version;
        link.feed("console noise\r\n" + c.reply);  // no 'g' before the reply
        list_cell* head = nullptr;
        ASSERT_EQ(node_query_inventory(link.handle_value, &p.pkg, &head), 2);
        Inventory inv(head);
        auto items = inv.items();
        ASSERT_EQ(items.size(), 4u);

        // g..:ABCd 1.9 -> the package's own record, to be updated.
        EXPECT_EQ(items[0], p.node("ABCd"));
        EXPECT_EQ(items[0]->flags, NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING);
        EXPECT_STREQ(items[0]->cur_version, "ABCd 1.9");
        EXPECT_STREQ(items[0]->prev_version, "ABCd 1.9");

        // a..:% -> unknown node without version; becomes the primary address.
        EXPECT_STREQ(items[1]->name, c.unknown_a.c_str());
        EXPECT_EQ(items[1]->name_len, 4);
        EXPECT_EQ(items[1]->kind, '%');
        EXPECT_EQ(items[1]->addr, 2u);
        EXPECT_EQ(items[1]->sub_addr, 0u);
        EXPECT_STREQ(items[1]->cur_version, "");
        EXPECT_STREQ(items[1]->prev_version, "");
        EXPECT_EQ(items[1]->flags, 0);
        EXPECT_EQ(items[1]->target_version, nullptr);
        EXPECT_EQ(items[1]->image, nullptr);
        EXPECT_EQ(items[1]->image_len, 0u);

        // b..:XYZa 1.0 -> package node without update data: up to date, warned.
        EXPECT_EQ(items[2], p.node("XYZa"));
        EXPECT_EQ(items[2]->flags, NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE);
        EXPECT_STREQ(items[2]->cur_version, "XYZa 1.0");

        // b..:#boot 3 -> unknown node behind the 'a' line, with its version text.
        EXPECT_STREQ(items[3]->name, c.unknown_b.c_str());
        EXPECT_EQ(items[3]->kind, '#');
        EXPECT_EQ(items[3]->addr, 2u);
        EXPECT_EQ(items[3]->sub_addr, 8u);
        EXPECT_STREQ(items[3]->cur_version, "#boot 3");
        EXPECT_STREQ(items[3]->prev_version, "#boot 3");

        // The node named on no line is untouched.
        EXPECT_EQ(p.node("QRS1t")->flags, 0);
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
        int count;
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
        EXPECT_EQ(r.result, c.count);
        EXPECT_EQ(r.items, c.items);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Inventory, CollectingFailures) {
    struct Case {
        const char* name;
        std::function<void(fake::FakeLink&)> script;
        int result;
        std::string err;
        int64_t elapsed_ms;  // virtual time the query took
    };
    const std::vector<Case> cases = {
        {"read error",
         [](auto& l) {
             l.feed("g01:ABCd");
             l.feed_read_error(-1);
         },
         -3, "Error - read -1\n", 0},
        {"silent link", [](auto&) {}, -1, "Error - invalid response!\n", 10000},
        {"no end mark", [](auto& l) { l.feed("g01:ABCd 2.0\n"); }, -1,
         "Error - invalid response!\n", 10000},
        {"bytes behind the end mark hide it", [](auto& l) { l.feed("g01:ABCd 2.0\nz\nx"); }, -1,
         "Error - invalid response!\n", 10000},
        {"1023 bytes without end mark", [](auto& l) { l.feed(std::string(1100, 'g')); }, -1,
         "Error - invalid response!\n", 0},
        {"no g", [](auto& l) { l.feed("z\n"); }, -1, "Error - invalid response!\n", 200},
        {"binary without g", [](auto& l) { l.feed(std::string("\x00\xff\x01\x80 z\n", 7)); }, -1,
         "Error - invalid response!\n", 200},
        // A read waits up to the time-out for all it asked for, so the last
        // read ends at 10000 ms too: the end mark is tested before the time.
        {"end mark after 49 pauses",
         [](auto& l) {
             for (int i = 0; i < 49; i++) l.feed_silence();
             l.feed("g01:ABCd 2.0\nz\n");
         },
         0, "", 10000},
        {"end mark after 50 pauses is too late",
         [](auto& l) {
             for (int i = 0; i < 50; i++) l.feed_silence();
             l.feed("g01:ABCd 2.0\nz\n");
         },
         -1, "Error - invalid response!\n", 10000},
        {"end mark split over reads",
         [](auto& l) {
             l.feed("g01:AB");
             l.feed_silence();
             l.feed("Cd 2.0\nz");
             l.feed_silence();
             l.feed("\n");
         },
         0, "", 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Package p;
        fake::FakeLink link;
        fake::Capture cap;
        c.script(link);
        auto* const untouched = reinterpret_cast<list_cell*>(&link);
        list_cell* head = untouched;
        int r = node_query_inventory(link.handle_value, &p.pkg, &head);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(cap.err(), c.err);
        EXPECT_EQ(link.clock().elapsed_ms(), c.elapsed_ms);
        if (r < 0) {
            EXPECT_EQ(head, untouched);
            EXPECT_EQ(p.node("ABCd")->flags, 0);
        } else {
            Inventory inv(head);
            EXPECT_EQ(describe(inv.items()), std::vector<std::string>{"ABCd [KVU] 'ABCd 2.0'"});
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
    EXPECT_EQ(r.result, 1);  // the blank line is skipped and counted
    EXPECT_EQ(r.items, std::vector<std::string>{"ABCd [KVU] 'ABCd 2.0'"});
}

TEST(Inventory, WriteFailureCreatesNothing) {
    Package p;
    fake::FakeLink link;
    fake::Capture cap;
    link.fail_next_write(-1);
    link.feed("g01:ABCd 2.0\nz\n");
    list_cell* head = nullptr;
    EXPECT_EQ(node_query_inventory(link.handle_value, &p.pkg, &head), -4);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(cap.err(), "Error - write cmd 'A' -1 / 17\n");
    EXPECT_EQ(link.pending_input(), "g01:ABCd 2.0\nz\n");  // no reply was read
}

// The parser on replies that do not end with the end mark (as the query never
// hands it, but as the fuzzer does): buffers of exactly the reply's length, so
// that a sanitizer build catches any look past the received bytes.
TEST(InventoryParse, StaysInsideTheReceivedBytes) {
    struct Case {
        uint8_t protocol_version;
        std::string reply;
        int result;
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
        p.pkg.protocol_version = c.protocol_version;
        std::vector<char> buf(c.reply.begin(), c.reply.end());
        list_cell* head = nullptr;
        EXPECT_EQ(node_parse_inventory(buf.data(), static_cast<int>(buf.size()), &p.pkg, &head),
                  c.result);
        Inventory inv(head);
        EXPECT_EQ(describe(inv.items()), c.items);
    }
}

TEST(InventoryParse, NoTypeLetterCreatesNoList) {
    for (std::string reply : {std::string(), std::string("z\n"), std::string("abc\0g", 5)}) {
        Package p;
        fake::Capture cap;
        std::vector<char> buf(reply.begin(), reply.end());
        list_cell* head = nullptr;
        int expected = reply.find('g') == std::string::npos ? -1 : 1;
        EXPECT_EQ(node_parse_inventory(buf.data(), static_cast<int>(buf.size()), &p.pkg, &head),
                  expected);
        Inventory inv(head);
        if (expected < 0) {
            EXPECT_EQ(head, nullptr);
            EXPECT_EQ(cap.err(), "Error - invalid response!\n");
        }
    }
}

}  // namespace
