// Package records and lists: append with and without the duplicate check,
// lookup, removal by predicate, freeing, and the release of a whole package.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/model.h"
#include "util/util.h"

namespace {

std::vector<std::string> names(const list_cell* head) {
    std::vector<std::string> out;
    for (const list_cell* c = head->next; c; c = c->next) {
        out.emplace_back(*static_cast<char* const*>(c->item));
    }
    return out;
}

// A node record as the inventory makes it: heap record, heap name unless known.
node_entry* heap_node(const char* name, uint8_t flags) {
    auto* n = static_cast<node_entry*>(util_calloc(sizeof(node_entry)));
    n->name = static_cast<char*>(util_calloc(strlen(name) + 1));
    strcpy(n->name, name);
    n->flags = flags;
    return n;
}

// Frees a heap_node whatever its flags (what the package would do for a known one).
void free_heap_node(node_entry* n) {
    util_free(n->name);
    util_free(n);
}

struct ListFixture : ::testing::Test {
    list_cell* list = list_new();
    ~ListFixture() override { list_free(list, nullptr); }
};

using ListAppend = ListFixture;

TEST_F(ListAppend, DuplicateCheckComparesWholeNamesAndKeepsOrder) {
    char a1[] = "ABCa", a2[] = "ABCa", b[] = "ABCb", longer[] = "ABCa1";
    node_entry first{}, dup{}, other{}, prefix{};
    first.name = a1;
    dup.name = a2;
    other.name = b;
    prefix.name = longer;

    ASSERT_EQ(list->next, nullptr) << "a new list is an empty head cell";
    ASSERT_EQ(list->item, nullptr);
    EXPECT_EQ(list_append(list, &first, true), 0);
    EXPECT_EQ(list_append(list, &dup, true), -1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"ABCa"}));
    EXPECT_EQ(list_append(list, &other, true), 0);
    EXPECT_EQ(list_append(list, &prefix, true), 0);
    EXPECT_EQ(list_append(list, &dup, true), -1) << "duplicate of an item that is not the last";
    EXPECT_EQ(list_append(list, &dup, false), 0);
    EXPECT_EQ(names(list), (std::vector<std::string>{"ABCa", "ABCb", "ABCa1", "ABCa"}));
    EXPECT_EQ(list->item, nullptr);
    EXPECT_EQ(list->next->item, &first);
    EXPECT_EQ(list->next->next->next->next->item, &dup);
}

using ListFind = ListFixture;

TEST_F(ListFind, ReturnsFirstExactMatchOrNone) {
    EXPECT_EQ(list_find(list, "ABCa"), nullptr);
    char n1[] = "ABCa", n2[] = "ABCa", n3[] = "XYZ1q";
    ctrl_entry c1{}, c2{}, c3{};  // any record that begins with its name
    c1.name = n1;
    c2.name = n2;
    c3.name = n3;
    list_append(list, &c1, false);
    list_append(list, &c2, false);
    list_append(list, &c3, false);
    EXPECT_EQ(list_find(list, "ABCa"), &c1);
    EXPECT_EQ(list_find(list, "XYZ1q"), &c3);
    EXPECT_EQ(list_find(list, "abca"), nullptr) << "case matters";
    EXPECT_EQ(list_find(list, "ABC"), nullptr) << "a prefix is not a match";
    EXPECT_EQ(list_find(list, "XYZ1qq"), nullptr);
}

// The inventory's pruning: unknown_node_drop frees the unknown records and
// keeps the package's own (NODE_KNOWN) ones in their order.
TEST(ListRemoveIf, DropsUnknownNodesAndRelinksTheRest) {
    struct Case {
        const char* pattern;  // K = known (kept), u = unknown (dropped)
    };
    const Case cases[] = {{"uuuu"}, {"KuuK"}, {"KKKu"}, {"uKKK"}, {"KKKK"}, {"uKuK"}, {""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        list_cell* list = list_new();
        std::vector<node_entry*> known;
        std::vector<std::string> expected;
        for (int i = 0; c.pattern[i]; ++i) {
            std::string name = "ABC" + std::to_string(i) + "a";
            bool is_known = c.pattern[i] == 'K';
            node_entry* n = heap_node(name.c_str(), is_known ? NODE_KNOWN | NODE_UP_TO_DATE : 0);
            list_append(list, n, false);
            if (is_known) {
                known.push_back(n);
                expected.push_back(name);
            }
        }
        list_remove_if(list, unknown_node_drop);
        EXPECT_EQ(names(list), expected);
        // Appending still works on the pruned list (its last cell is linked right).
        node_entry* extra = heap_node("ZZZz", NODE_KNOWN);
        list_append(list, extra, false);
        expected.push_back("ZZZz");
        EXPECT_EQ(names(list), expected);
        list_free(list, nullptr);
        for (node_entry* n : known) free_heap_node(n);
        free_heap_node(extra);
    }
}

TEST(ListRemoveIf, WithoutPredicateKeepsEverything) {
    list_cell* list = list_new();
    node_entry* n = heap_node("ABCa", 0);
    list_append(list, n, false);
    list_remove_if(list, nullptr);
    EXPECT_EQ(names(list), std::vector<std::string>{"ABCa"});
    list_free(list, unknown_node_release);
}

int released = 0;
void count_release(void* item) {
    ++released;
    static_cast<node_entry*>(item)->flags |= NODE_UPDATED;  // still alive when handed over
}

TEST(ListFree, HandsEveryItemToTheCallbackOnce) {
    char n1[] = "ABCa", n2[] = "ABCb";
    node_entry a{}, b{};
    a.name = n1;
    b.name = n2;

    released = 0;
    list_cell* list = list_new();
    list_append(list, &a, false);
    list_append(list, &b, false);
    list_free(list, count_release);
    EXPECT_EQ(released, 2) << "the head cell has no item";
    EXPECT_EQ(a.flags, NODE_UPDATED);
    EXPECT_EQ(b.flags, NODE_UPDATED);

    released = 0;
    list = list_new();
    list_append(list, &a, false);
    list_free(list, nullptr);  // cells only: a stack item would crash a free
    EXPECT_EQ(released, 0);
    EXPECT_STREQ(a.name, "ABCa");

    list_free(nullptr, count_release);
    EXPECT_EQ(released, 0);
}

TEST(NodeRelease, UnknownNodeReleaseLeavesPackageRecordsAlone) {
    // A package record is not a heap block of its own here: freeing it would be fatal.
    char name[] = "GWCa";
    node_entry known{};
    known.name = name;
    known.flags = NODE_KNOWN | NODE_VERSION_READ;
    unknown_node_release(&known);
    EXPECT_EQ(unknown_node_drop(&known), 0);
    EXPECT_STREQ(known.name, "GWCa");

    // The inventory's own record goes with its name text (a leak shows under ASan).
    unknown_node_release(heap_node("XYZa", NODE_VERSION_READ));
    EXPECT_EQ(unknown_node_drop(heap_node("XYZb", 0)), 1);
}

TEST(Package, InitGivesEmptyListsAndReleaseIsRepeatable) {
    update_package pkg;
    memset(&pkg, 0xA5, sizeof pkg);
    ASSERT_EQ(pkg_init(&pkg), 0);
    EXPECT_EQ(pkg.data, nullptr);
    EXPECT_EQ(pkg.size, 0u);
    EXPECT_EQ(pkg.format_version, 0);
    EXPECT_EQ(pkg.protocol_version, 0);
    for (list_cell* l : {pkg.nodes, pkg.ctrls, pkg.configs}) {
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->next, nullptr);
        EXPECT_EQ(l->item, nullptr);
    }
    EXPECT_NE(pkg.nodes, pkg.ctrls);

    pkg_release(&pkg);  // never loaded
    pkg_release(&pkg);
    pkg_release(nullptr);
    EXPECT_EQ(pkg.nodes, nullptr);
    EXPECT_EQ(pkg.ctrls, nullptr);
    EXPECT_EQ(pkg.configs, nullptr);
}

// A package built by hand the way the parser leaves it: texts inside data,
// a controller and a configuration that refer to the node records.
TEST(Package, ReleaseFreesRecordsListsAndBuffer) {
    update_package pkg;
    pkg_init(&pkg);
    const char text[] = "GWCa\0TMP2b\0main\0std";
    pkg.size = sizeof text;
    pkg.data = static_cast<uint8_t*>(util_calloc(pkg.size + 1));
    memcpy(pkg.data, text, sizeof text);
    pkg.format_version = 2;
    pkg.protocol_version = 1;
    char* base = reinterpret_cast<char*>(pkg.data);

    auto* gw = static_cast<node_entry*>(util_calloc(sizeof(node_entry)));
    gw->name = base;
    gw->kind = 'A';
    auto* tmp = static_cast<node_entry*>(util_calloc(sizeof(node_entry)));
    tmp->name = base + 5;
    tmp->kind = 'n';
    ASSERT_EQ(list_append(pkg.nodes, gw, true), 0);
    ASSERT_EQ(list_append(pkg.nodes, tmp, true), 0);
    auto* ctrl = static_cast<ctrl_entry*>(util_calloc(sizeof(ctrl_entry)));
    ctrl->name = base + 11;
    ctrl->node = gw;
    list_append(pkg.ctrls, ctrl, true);
    auto* cfg = static_cast<config_entry*>(util_calloc(sizeof(config_entry)));
    cfg->name = base + 16;
    cfg->nodes = list_new();
    list_append(cfg->nodes, tmp, true);
    list_append(cfg->nodes, gw, true);
    cfg->node_count = 2;
    list_append(pkg.configs, cfg, true);

    // The inventory refers to the same records and is freed before the package.
    list_cell* inventory = list_new();
    gw->flags = NODE_KNOWN;
    list_append(inventory, gw, false);
    list_append(inventory, heap_node("XYZa", 0), false);
    list_free(inventory, unknown_node_release);
    EXPECT_EQ(gw->name, base);

    pkg_release(&pkg);
    EXPECT_EQ(pkg.data, nullptr);
    EXPECT_EQ(pkg.nodes, nullptr);
    EXPECT_EQ(pkg.ctrls, nullptr);
    EXPECT_EQ(pkg.configs, nullptr);
    EXPECT_EQ(pkg.size, sizeof text) << "size and versions keep their values";
    EXPECT_EQ(pkg.format_version, 2);
    EXPECT_EQ(pkg.protocol_version, 1);
    pkg_release(&pkg);
}

TEST(ConfigRelease, FreesItsCellsButNotTheNodes) {
    char name[] = "GWCa";
    node_entry node{};
    node.name = name;
    auto* cfg = static_cast<config_entry*>(util_calloc(sizeof(config_entry)));
    cfg->nodes = list_new();
    list_append(cfg->nodes, &node, true);
    config_release(cfg);  // would crash freeing the stack node
    EXPECT_STREQ(node.name, "GWCa");
}

}  // namespace
