// The version report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/inventory.h"
#include "gateway/report.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"
#include "util/msg.h"

namespace {

using namespace ktest;
using kestro::Configuration;
using kestro::Inventory;
using kestro::Node;
using kestro::NODE_KNOWN;
using kestro::NODE_UP_TO_DATE;
using kestro::NODE_UPDATE_PENDING;
using kestro::NODE_UPDATED;
using kestro::NODE_VERSION_READ;

void set_text(kestro::VersionText& buf, std::string_view text) {
    ASSERT_LT(text.size(), buf.size());
    buf.fill('\0');
    text.copy(buf.data(), text.size());
}

std::string report(const Inventory& inv, const Configuration* config) {
    fake::Capture cap;
    kestro::report_versions(inv, config);
    EXPECT_EQ(cap.out(), "");
    return cap.err();
}

// The configuration "pair" of the small package.
const Configuration* pair(const Package& p) {
    for (const Configuration& c : p.pkg.configurations)
        if (c.name == "pair") return &c;
    ADD_FAILURE() << "no configuration pair";
    return nullptr;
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
        ASSERT_TRUE(p.parse_result.ok());
        Node* n = p.node(c.node);
        ASSERT_NE(n, nullptr);
        n->flags = c.flags;
        set_text(n->cur_version, c.cur);
        set_text(n->prev_version, c.prev);
        Inventory inv{found(n)};
        EXPECT_EQ(report(inv, pair(p)), "--- Configuration pair\n-- versions\n" + c.line);
    }
}

TEST(Report, EmptyInventoryPrintsTheHeadings) {
    Inventory inv;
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
        ASSERT_TRUE(p.parse_result.ok());
        Inventory inv;
        {
            fake::Capture quiet;
            auto r = kestro::parse_inventory(c.reply, p.pkg, c.protocol_version);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->incomplete, 2);
            inv = std::move(r->nodes);
        }
        // What a successful update leaves behind.
        Node* abcd = p.node("ABCd");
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
    Inventory inv;
    for (const char* name : {"XYZa", "ABCd"}) {
        Node* n = p.node(name);
        n->flags = NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE;
        set_text(n->cur_version, n->target_version);
        inv.push_back(found(n));
    }
    EXPECT_EQ(report(inv, pair(p)),
              "--- Configuration pair\n-- versions\n"
              "XYZa 1.1 (no update data!)\n"
              "ABCd 2.0\n");
}

TEST(Report, EverythingIsAnInfoMessage) {
    // A console level of 1 shows errors only.
    Package p;
    Node* n = p.node("ABCd");
    n->flags = NODE_KNOWN | NODE_UPDATE_PENDING;
    set_text(n->cur_version, "ABCd 1.9");
    Inventory inv{found(n), unknown_node("a02%", '%')};
    kestro::set_msg_level(1);
    std::string err = report(inv, pair(p));
    kestro::set_msg_level(2);
    EXPECT_EQ(err, "");
}

}  // namespace
