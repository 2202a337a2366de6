// The version report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/inventory.h"
#include "gateway/report.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"
#include "util/msg.h"

namespace {

using namespace ktest;

void set_text(char (&buf)[NODE_VERSION_SIZE], const char* text) {
    strncpy(buf, text, NODE_VERSION_SIZE - 1);
}

std::string report(const Inventory& inv, const char* config) {
    fake::Capture cap;
    report_versions(inv.head, config);
    EXPECT_EQ(cap.out(), "");
    return cap.err();
}

TEST(Report, OneLinePerPackageNodeState) {
    struct Case {
        const char* state;
        const char* node;
        uint8_t flags;
        const char* cur;
        const char* prev;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"pending", "ABCd", NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING, "ABCd 1.9",
         "ABCd 1.9", "ABCd 1.9 (to ABCd 2.0)\n"},
        {"given up after an image went out", "ABCd", NODE_KNOWN | NODE_UPDATED, "ABCd ?",
         "ABCd 1.9", "ABCd ? (to ABCd 2.0)\n"},
        {"version line incomplete", "ABCd", NODE_KNOWN, "ABCd 1.9", "ABCd 1.9",
         "ABCd 1.9 (to ABCd 2.0)\n"},
        {"updated and verified", "ABCd",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE | NODE_UPDATED, "ABCd 2.0", "ABCd 1.9",
         "ABCd 2.0 (from ABCd 1.9)\n"},
        {"up to date, no image, other version", "XYZa",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE, "XYZa 1.0", "XYZa 1.0",
         "XYZa 1.0 (no update data!)\n"},
        {"up to date, no image, target version", "XYZa",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE, "XYZa 1.1", "XYZa 1.1",
         "XYZa 1.1 (no update data!)\n"},
        {"up to date with image", "ABCd", NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE,
         "ABCd 2.0", "ABCd 2.0", "ABCd 2.0\n"},
        // Both set (a node named on two lines): not up to date wins.
        {"pending and up to date", "ABCd",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE | NODE_UPDATE_PENDING, "ABCd 2.0",
         "ABCd 2.0", "ABCd 2.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Package p;
        node_entry* n = p.node(c.node);
        n->flags = c.flags;
        set_text(n->cur_version, c.cur);
        set_text(n->prev_version, c.prev);
        Inventory inv(list_new());
        inv.add(n);
        EXPECT_EQ(report(inv, "pair"), "--- Configuration pair\n-- versions\n" + c.line);
    }
}

TEST(Report, EmptyInventoryPrintsTheHeadings) {
    Inventory inv(list_new());
    EXPECT_EQ(report(inv, nullptr), "--- Configuration (unknown)\n-- versions\n");
}

// The example inventory, after ABCd was updated to its target version; no
// configuration matched, so the unknown nodes are still there.
TEST(Report, AfterUpdateWithUnknownNodes) {
    struct Case {
        uint8_t protocol_version;
        std::string reply;
        std::string other;
    };
    const std::vector<Case> cases = {
        {0, "g01:ABCd 1.9\na02:%\nb04:XYZa 1.0\nb08:#boot 3\nz\n",
         "t'%' a02% @02,00 \n"
         "t'#' b08# @02,08 #boot 3\n"},
        // Protocol 1 addresses are masks, printed with all their digits.
        {1, "g00000001:ABCd 1.9\na80000000:?\nb00000004:XYZa 1.0\nb00010000:#boot 3\nz\n",
         "t'?' a1f? @80000000,00 \n"
         "t'#' b10# @80000000,10000 #boot 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Package p;
        p.pkg.protocol_version = c.protocol_version;
        std::vector<char> buf(c.reply.begin(), c.reply.end());
        buf.push_back('\0');
        list_cell* head = nullptr;
        {
            fake::Capture quiet;
            ASSERT_EQ(
                node_parse_inventory(buf.data(), static_cast<int>(c.reply.size()), &p.pkg, &head),
                2);
        }
        Inventory inv(head);
        // What a successful update leaves behind.
        node_entry* abcd = p.node("ABCd");
        abcd->flags = NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE | NODE_UPDATED;
        set_text(abcd->cur_version, "ABCd 2.0");

        EXPECT_EQ(report(inv, nullptr),
                  "--- Configuration (unknown)\n"
                  "-- versions\n"
                  "ABCd 2.0 (from ABCd 1.9)\n"
                  "XYZa 1.0 (no update data!)\n"
                  "-- other\n" +
                      c.other);
        // The report changes nothing.
        EXPECT_EQ(abcd->flags, NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE | NODE_UPDATED);
    }
}

TEST(Report, OnlyPackageNodesHaveNoOtherSection) {
    Package p;
    Inventory inv(list_new());
    for (const char* name : {"XYZa", "ABCd"}) {
        node_entry* n = p.node(name);
        n->flags = NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE;
        strcpy(n->cur_version, n->target_version);
        inv.add(n);
    }
    EXPECT_EQ(report(inv, "pair"),
              "--- Configuration pair\n-- versions\n"
              "XYZa 1.1 (no update data!)\n"
              "ABCd 2.0\n");
}

TEST(Report, EverythingIsAnInfoMessage) {
    // A console level of 1 shows errors only.
    Package p;
    node_entry* n = p.node("ABCd");
    n->flags = NODE_KNOWN | NODE_UPDATE_PENDING;
    set_text(n->cur_version, "ABCd 1.9");
    Inventory inv(list_new());
    inv.add(n);
    msg_level = 1;
    std::string err = report(inv, "pair");
    msg_level = 2;
    EXPECT_EQ(err, "");
}

}  // namespace
