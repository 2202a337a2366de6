// Package records: node names, appending with the duplicate check, lookup
// through the name index, controllers and configurations that refer to nodes
// by index, and inventory entries that are either package records or records
// of their own.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/inventory.h"
#include "gateway/protocol.h"
#include "package/package.h"
#include "tests/support/model_support.h"

namespace {

using kestro::Configuration;
using kestro::Controller;
using kestro::Inventory;
using kestro::Node;
using kestro::NODE_KNOWN;
using kestro::NODE_UP_TO_DATE;
using kestro::NODE_VERSION_READ;

Node node_named(std::string_view name, uint32_t addr = 0, char kind = 'A') {
    Node n;
    n.set_name(name);
    n.addr = addr;
    n.kind = kind;
    return n;
}

std::vector<std::string> node_names(const kestro::Package& pkg) {
    std::vector<std::string> out;
    for (const Node& n : pkg.nodes) out.emplace_back(n.name());
    return out;
}

TEST(NodeName, KeptInTheRecordWithItsNul) {
    struct Case {
        std::string name;
    } cases[] = {{"ABCa"}, {"ABC1b"}, {"a02%"}, {"b1f#"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        n.set_name(c.name);
        EXPECT_EQ(n.name(), c.name);
        EXPECT_EQ(n.name_len, c.name.size());
        EXPECT_STREQ(n.c_name(), c.name.c_str());
        EXPECT_EQ(n.name().data(), n.c_name()) << "one text, in the record";
    }

    // A shorter name in place of a longer one leaves nothing of the old behind.
    Node n;
    n.set_name("ABC1b");
    n.set_name("XYZa");
    EXPECT_EQ(n.name(), "XYZa");
    EXPECT_STREQ(n.c_name(), "XYZa");

    // The name is a copy: the text it came from may go away.
    std::string source = "QRS1t";
    n.set_name(source);
    source = "?????";
    EXPECT_EQ(n.name(), "QRS1t");
}

TEST(PackageRecords, NewPackageIsEmpty) {
    kestro::Package pkg;
    EXPECT_TRUE(pkg.bytes.empty());
    EXPECT_EQ(pkg.format_version, 0);
    EXPECT_TRUE(pkg.nodes.empty());
    EXPECT_TRUE(pkg.controllers.empty());
    EXPECT_TRUE(pkg.configurations.empty());
    EXPECT_EQ(pkg.find_node("ABCa"), nullptr);
    EXPECT_EQ(pkg.node_index("ABCa"), -1);
}

TEST(PackageRecords, AddNodeRefusesTakenNamesAndKeepsOrder) {
    kestro::Package pkg;
    EXPECT_TRUE(pkg.add_node(node_named("ABCa", 1)));
    EXPECT_FALSE(pkg.add_node(node_named("ABCa", 2)));
    EXPECT_EQ(node_names(pkg), (std::vector<std::string>{"ABCa"}));
    EXPECT_TRUE(pkg.add_node(node_named("ABCb", 3)));
    EXPECT_TRUE(pkg.add_node(node_named("ABCa1", 4))) << "a longer name with the same start";
    EXPECT_TRUE(pkg.add_node(node_named("ABC", 5))) << "a shorter name with the same start";
    EXPECT_FALSE(pkg.add_node(node_named("ABCa", 6))) << "taken by a record that is not the last";
    EXPECT_FALSE(pkg.add_node(node_named("ABCa1", 7)));
    EXPECT_EQ(node_names(pkg), (std::vector<std::string>{"ABCa", "ABCb", "ABCa1", "ABC"}));
    // The refused records changed nothing.
    std::vector<uint32_t> addrs;
    for (const Node& n : pkg.nodes) addrs.push_back(n.addr);
    EXPECT_EQ(addrs, (std::vector<uint32_t>{1, 3, 4, 5}));
}

TEST(PackageRecords, FindNodeTakesTheWholeNameOnly) {
    kestro::Package pkg;
    for (const char* name : {"ABCa", "XYZ1q", "ABCb"}) ASSERT_TRUE(pkg.add_node(node_named(name)));
    const kestro::Package& cpkg = pkg;
    struct Case {
        std::string name;
        int index;
        const char* why = "";
    } cases[] = {
        {"ABCa", 0},
        {"XYZ1q", 1},
        {"ABCb", 2},
        {"abca", -1, "case matters"},
        {"ABC", -1, "a prefix is not a match"},
        {"XYZ1qq", -1, "nor is a longer name"},
        {"", -1},
        {std::string("ABCa\0", 5), -1, "the NUL belongs to the name asked for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.why);
        EXPECT_EQ(pkg.node_index(c.name), c.index);
        if (c.index < 0) {
            EXPECT_EQ(pkg.find_node(c.name), nullptr);
            EXPECT_EQ(cpkg.find_node(c.name), nullptr);
        } else {
            EXPECT_EQ(pkg.find_node(c.name), &pkg.nodes[c.index]);
            EXPECT_EQ(cpkg.find_node(c.name), &pkg.nodes[c.index]);
        }
    }
}

// The index stays right while the vector grows and moves its records, and
// when the whole package is moved.
TEST(PackageRecords, IndexFollowsTheRecordsAsTheyMove) {
    kestro::Package pkg;
    auto name = [](int i) {
        return std::string{static_cast<char>('A' + i % 26), static_cast<char>('A' + i / 26 % 26),
                           'Q', static_cast<char>('a' + i / 676)};
    };
    const int count = 2000;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(pkg.add_node(node_named(name(i), i)));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(pkg.find_node(name(i)), &pkg.nodes[i]) << name(i);
        ASSERT_EQ(pkg.node_index(name(i)), i) << name(i);
    }
    for (int i = 0; i < count; i += 97) ASSERT_FALSE(pkg.add_node(node_named(name(i)))) << name(i);
    ASSERT_EQ(pkg.nodes.size(), size_t{count});

    kestro::Package moved = std::move(pkg);
    ASSERT_EQ(moved.nodes.size(), size_t{count});
    for (int i = 0; i < count; i += 37) {
        ASSERT_EQ(moved.find_node(name(i)), &moved.nodes[i]) << name(i);
        EXPECT_EQ(moved.find_node(name(i))->addr, uint32_t(i));
    }
    EXPECT_FALSE(moved.add_node(node_named(name(5)))) << "the moved index still knows every name";
    EXPECT_TRUE(moved.add_node(node_named("ZZZz")));
    EXPECT_EQ(moved.find_node("ZZZz"), &moved.nodes.back());
}

// Controller and configuration names are unique within their own kind only.
TEST(PackageRecords, ControllersAndConfigurationsHaveTheirOwnNames) {
    kestro::Package pkg;
    ASSERT_TRUE(pkg.add_node(node_named("GWCa", 1)));
    ASSERT_TRUE(pkg.add_node(node_named("TMP2b", 2, 'n')));

    EXPECT_TRUE(pkg.add_controller(Controller{"main", 0, {}}));
    EXPECT_FALSE(pkg.add_controller(Controller{"main", 0, {}}));
    EXPECT_TRUE(pkg.add_controller(Controller{"GWCa", 0, {}})) << "a node's name is free here";
    EXPECT_TRUE(pkg.add_controller(Controller{"", 0, {}}));
    EXPECT_FALSE(pkg.add_controller(Controller{"", 0, {}}));
    ASSERT_EQ(pkg.controllers.size(), 3u);
    EXPECT_EQ(pkg.controllers[1].name, "GWCa");
    EXPECT_EQ(&pkg.node_of(pkg.controllers[0]), &pkg.nodes[0]);

    EXPECT_TRUE(pkg.add_configuration(Configuration{"std", {1, 0}}));
    EXPECT_FALSE(pkg.add_configuration(Configuration{"std", {0}}));
    EXPECT_TRUE(pkg.add_configuration(Configuration{"main", {0}})) << "a controller's name is free";
    EXPECT_TRUE(pkg.add_configuration(Configuration{"GWCa", {1}}));
    ASSERT_EQ(pkg.configurations.size(), 3u);
    EXPECT_EQ(pkg.configurations[0].nodes, (std::vector<uint32_t>{1, 0})) << "the first std stays";
    EXPECT_EQ(pkg.configurations[2].name, "GWCa");

    // None of this touched the nodes or their index.
    EXPECT_EQ(node_names(pkg), (std::vector<std::string>{"GWCa", "TMP2b"}));
    EXPECT_EQ(pkg.node_index("TMP2b"), 1);
}

// A package built by hand the way the parser leaves it: texts and images are
// views into the loaded bytes, controllers and configurations name nodes by
// index. Moving the package keeps all of it valid.
TEST(PackageRecords, RecordsPointIntoTheBufferAndSurviveAMove) {
    auto pkg = std::make_unique<kestro::Package>();
    const std::string text = "GWCa 2.10|IMG|main|CTRL|std";
    pkg->bytes.assign(text.begin(), text.end());
    pkg->format_version = 2;
    const char* base = reinterpret_cast<const char*>(pkg->bytes.data());
    auto bytes = [&](size_t off, size_t len) {
        return std::span<const uint8_t>(pkg->bytes.data() + off, len);
    };

    Node gw = node_named("GWCa", 1);
    gw.target_version = std::string_view(base, 9);
    gw.image = bytes(10, 3);
    ASSERT_TRUE(pkg->add_node(gw));
    ASSERT_TRUE(pkg->add_node(node_named("TMP2b", 0x12, 'n')));
    ASSERT_TRUE(pkg->add_controller(Controller{std::string_view(base + 14, 4), 0, bytes(19, 4)}));
    ASSERT_TRUE(pkg->add_configuration(Configuration{std::string_view(base + 24, 3), {1, 0}}));

    kestro::Package moved = std::move(*pkg);
    pkg.reset();
    ASSERT_EQ(moved.controllers.size(), 1u);
    const Controller& ctrl = moved.controllers[0];
    EXPECT_EQ(ctrl.name, "main");
    const Node& node = moved.node_of(ctrl);
    EXPECT_EQ(&node, moved.find_node("GWCa"));
    EXPECT_EQ(node.target_version, "GWCa 2.10");
    EXPECT_EQ(std::string(node.image.begin(), node.image.end()), "IMG");
    EXPECT_EQ(std::string(ctrl.image.begin(), ctrl.image.end()), "CTRL");
    EXPECT_EQ(moved.format_version, 2);
    ASSERT_EQ(moved.configurations.size(), 1u);
    std::vector<std::string> members;
    for (uint32_t i : moved.configurations[0].nodes) members.emplace_back(moved.nodes[i].name());
    EXPECT_EQ(members, (std::vector<std::string>{"TMP2b", "GWCa"}));
}

// An inventory entry either is a package record or holds a record of its own
// for a node the package lacks. What the run learns of either is kept in the
// inventory, beside the records: one state per node, shared by the lines that
// name the same package node.
TEST(InventoryEntry, PackageRecordOrItsOwn) {
    ktest::TestPackage pkg;
    const Node* gw = pkg.add_node("GWCa");

    Inventory inv = ktest::inventory_of(pkg.pkg, {"GWCa"});
    ktest::add_unknown(inv, "a02%", '%');
    ktest::add_known(inv, pkg.pkg, "GWCa");
    ASSERT_EQ(inv.size(), 3u);
    ASSERT_TRUE(inv[0].known());
    EXPECT_EQ(&inv[0].node(), gw);
    inv.state(inv[0]).flags = NODE_KNOWN | NODE_VERSION_READ;
    EXPECT_EQ(inv.state(inv[0]).flags, NODE_KNOWN | NODE_VERSION_READ);
    EXPECT_EQ(&inv[2].node(), gw);
    EXPECT_EQ(&inv.state(inv[2]), &inv.state(inv[0])) << "the same node, the same state";
    EXPECT_EQ(inv.state(inv[1]).flags, 0) << "the unknown node's state is its own";

    ASSERT_FALSE(inv[1].known());
    EXPECT_EQ(&inv[1].node(), &inv[1].own);
    EXPECT_EQ(inv[1].node().name(), "a02%");
    EXPECT_EQ(inv[1].node().kind, '%');
    EXPECT_EQ(pkg.node("a02%"), nullptr) << "an unknown node never enters the package";

    // Copying the inventory copies the unknown records and the states, not
    // the package's records.
    Inventory copy = inv;
    copy[1].own.set_name("b04#");
    copy.state(copy[0]).flags |= NODE_UP_TO_DATE;
    EXPECT_EQ(inv[1].node().name(), "a02%");
    EXPECT_EQ(&copy[0].node(), gw);
    EXPECT_EQ(copy.state(copy[2]).flags, NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE);
    EXPECT_EQ(inv.state(inv[0]).flags, NODE_KNOWN | NODE_VERSION_READ) << "a state of its own";
    EXPECT_EQ(pkg.pkg.nodes.size(), 1u);
}

// Once a configuration matches, the unknown nodes leave the inventory; the
// package's own records stay, in their order, still the package's.
TEST(InventoryEntry, MatchDropsUnknownNodesAndKeepsTheRest) {
    struct Case {
        const char* pattern;  // K = known (kept), u = unknown (dropped)
    };
    const Case cases[] = {{"KuuK"}, {"KKKu"}, {"uKKK"}, {"KKKK"}, {"uKuK"}, {"uuKuu"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        fake::Capture quiet;
        ktest::TestPackage pkg;
        std::vector<std::string> expected;
        std::vector<const Node*> known;
        for (int i = 0; c.pattern[i]; ++i) {
            std::string name = "ABC" + std::to_string(i) + "a";
            if (c.pattern[i] == 'K') {
                known.push_back(pkg.add_node(name));
                expected.push_back(name);
            }
        }
        Inventory inv = ktest::inventory_for(pkg.pkg);
        for (int i = 0; c.pattern[i]; ++i) {
            std::string name = "ABC" + std::to_string(i) + "a";
            if (c.pattern[i] == 'K')
                inv.state(ktest::add_known(inv, pkg.pkg, name)).flags =
                    NODE_KNOWN | NODE_UP_TO_DATE;
            else
                ktest::add_unknown(inv, name);
        }
        Configuration all;
        all.name = "all";
        for (const Node* n : known)
            all.nodes.push_back(static_cast<uint32_t>(pkg.pkg.node_index(n->name())));
        ASSERT_TRUE(pkg.pkg.add_configuration(std::move(all)));
        const Configuration* config = &pkg.pkg.configurations.back();
        EXPECT_EQ(kestro::match_configuration(inv, pkg.pkg), config);
        EXPECT_EQ(ktest::names(inv), expected);
        ASSERT_EQ(inv.size(), known.size());
        for (size_t i = 0; i < inv.size(); ++i) {
            EXPECT_TRUE(inv[i].known());
            EXPECT_EQ(&inv[i].node(), known[i]);
            EXPECT_EQ(inv.state(inv[i]).flags, NODE_KNOWN | NODE_UP_TO_DATE) << "its state stays";
        }
    }
}

}  // namespace
