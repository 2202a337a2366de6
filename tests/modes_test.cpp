// The run modes' actions: the controller reset at exit, the update run and the
// interactive menu driven through a scripted input stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "app/session.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"
#include "util/util.h"

namespace {

using namespace ktest;

const std::string intro = "--- Interactive mode\n";
const std::string prompt = "- (u)pdate, (v)iew, (e)xit, (s)tart, s(t)ay?\n";
const std::string chooser_head = "- choose node to update\n  0 - all\n";
const std::string errors_warning = "Warning - errors encountered while updating!\n";

// The menu's input: a memory stream holding the operator's keystrokes.
class Keys {
   public:
    explicit Keys(std::string text) : text_(std::move(text)) {
        f_ = fmemopen(text_.data(), text_.size(), "r");
    }
    ~Keys() { fclose(f_); }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;
    FILE* get() const { return f_; }

   private:
    std::string text_;
    FILE* f_;
};

// Nodes behind the gateway that accept every image and then report the
// version given for their address (protocol versions 0 and 2: 2-byte address).
struct NodeModel {
    std::map<uint8_t, std::string> versions;
    std::vector<std::string> update_payloads;  // of every 'Y', in order

    void install(fake::FakeLink& link) {
        link.on_write = [this](fake::FakeLink& l, std::string_view w) {
            std::string y = frame('Y'), v = frame('V');
            if (w.size() == y.size() + 2 && w.substr(0, y.size()) == y) {
                update_payloads.emplace_back(w.substr(y.size()));
                l.feed("k\x15");  // accepted; the XMODEM receiver asks for data
            } else if (w.size() == 132 && w[0] == '\x01') {
                l.feed("\x06");
            } else if (w == "\x04") {
                l.feed("\x06z\n");
            } else if (w.size() == v.size() + 2 && w.substr(0, v.size()) == v) {
                uint8_t addr = static_cast<uint8_t>(w[v.size()]);
                char head[8];
                snprintf(head, sizeof head, "g%02X:", addr);
                l.feed(head + versions[addr] + "\n");
            }
        };
    }
};

struct ModesTest : ::testing::Test {
    fake::FakeLink link;
    fake::Capture cap;
    TestPackage pkg{0};

    void SetUp() override { util_exit_actions_clear(); }
    void TearDown() override { util_exit_actions_clear(); }

    // A package node found on the device with a version read from it.
    node_entry* found(std::string_view name, uint32_t addr, std::string_view version,
                      uint8_t flags) {
        node_entry* n = pkg.add_node(name, addr);
        n->flags = NODE_KNOWN | NODE_VERSION_READ | flags;
        std::string v(version);
        v.copy(n->cur_version, v.size());
        v.copy(n->prev_version, v.size());
        return n;
    }

    bool reset_registered() const { return util_at_exit_registered(gw_exit_via_reset); }
};

// --- gw_exit_via_reset ---

TEST_F(ModesTest, ExitViaReset) {
    gw_exit_via_reset();
    EXPECT_EQ(byte_timeline(link), (std::vector<std::string>{"s1200", "w:" + frame('r'), "s400"}));
    EXPECT_EQ(cap.err(), "--- Exit via reset\n");
}

TEST_F(ModesTest, ExitViaResetCommandNotWritten) {
    link.fail_next_write(-1);
    gw_exit_via_reset();
    EXPECT_EQ(byte_timeline(link), (std::vector<std::string>{"s1200", "w:" + frame('r'), "s400"}));
    EXPECT_EQ(cap.err(),
              "--- Exit via reset\nError - write cmd 'r' -1 / 17\n"
              "Error - reset failed, ctrl still active!\n");
}

TEST_F(ModesTest, ExitViaResetWithoutLink) {
    link.handle_value = -1;
    gw_exit_via_reset();
    EXPECT_TRUE(link.events.empty());
    EXPECT_EQ(cap.err(), "--- Exit via reset\nError - reset failed, ctrl still active!\n");
}

// --- run_updates ---

TEST_F(ModesTest, UpdatesNothingPending) {
    node_entry* a = found("AAAa", 1, "AAAa 2.0", NODE_UP_TO_DATE);
    Inventory inv{a};
    EXPECT_EQ(run_updates(7, &pkg.pkg, inv.head, "cfg"), 0);
    EXPECT_TRUE(link.events.empty());
    EXPECT_EQ(cap.err(),
              "--- Do updates\n--- Versions after update\n"
              "--- Configuration cfg\n-- versions\nAAAa 2.0\n");
}

TEST_F(ModesTest, UpdatesPendingNodesThenReportsAgain) {
    NodeModel nodes;
    nodes.install(link);
    nodes.versions[1] = "AAAa 2.0";
    node_entry* a = found("AAAa", 1, "AAAa 1.0", NODE_UPDATE_PENDING);
    node_entry* b = found("BBBb", 2, "BBBb 2.0", NODE_UP_TO_DATE);
    Inventory inv{a, b};
    EXPECT_EQ(run_updates(7, &pkg.pkg, inv.head, nullptr), 0);
    EXPECT_EQ(nodes.update_payloads, (std::vector<std::string>{std::string("\x01\x00", 2)}));
    std::string err = cap.err();
    const std::string tail =
        "--- Versions after update\n--- Configuration (unknown)\n-- versions\n"
        "AAAa 2.0 (from AAAa 1.0)\nBBBb 2.0\n";
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(0, 15), "--- Do updates\n");
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    EXPECT_EQ(err.find("Warning - errors"), std::string::npos);
}

TEST_F(ModesTest, UpdatesWithBrokenLinkWarnAfterTheReport) {
    node_entry* a = found("AAAa", 1, "AAAa 1.0", NODE_UPDATE_PENDING);
    Inventory inv{a};
    link.feed_read_error(-5);  // the drain before the update fails
    EXPECT_EQ(run_updates(7, &pkg.pkg, inv.head, "cfg"), -1);
    std::string err = cap.err();
    const std::string tail =
        "--- Versions after update\n--- Configuration cfg\n-- versions\n"
        "AAAa 1.0 (to AAAa 2.0)\n" +
        errors_warning;
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

// A node that is given up does not stop the others, but the run must not end as
// a success: the result is -1 (exit status 1) after the report.
TEST_F(ModesTest, UpdatesWithANodeGivenUpEndAsFailure) {
    NodeModel nodes;
    nodes.install(link);
    nodes.versions[2] = "BBBb 2.0";
    auto model = link.on_write;
    link.on_write = [model](fake::FakeLink& l, std::string_view w) {
        std::string y = frame('Y');
        if (w.size() == y.size() + 2 && w.substr(0, y.size()) == y && w[y.size()] == '\x01')
            l.feed("n");  // node 1 refuses every image
        else
            model(l, w);
    };
    node_entry* a = found("AAAa", 1, "AAAa 1.0", NODE_UPDATE_PENDING);
    node_entry* b = found("BBBb", 2, "BBBb 1.0", NODE_UPDATE_PENDING);
    Inventory inv{a, b};
    EXPECT_EQ(run_updates(7, &pkg.pkg, inv.head, "cfg"), -1);
    EXPECT_TRUE(b->flags & NODE_UP_TO_DATE);
    std::string err = cap.err();
    EXPECT_NE(err.find("Error - node update AAAa error -102, giving up.\n"), std::string::npos);
    const std::string tail =
        "--- Versions after update\n--- Configuration cfg\n-- versions\n"
        "AAAa 1.0 (to AAAa 2.0)\nBBBb 2.0 (from BBBb 1.0)\n"
        "Error - 1 node(s) not brought up to date\n" +
        errors_warning;
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

// --- the menu: every way out ---

struct MenuCase {
    const char* name;
    std::string keys;
    std::function<void(fake::FakeLink&)> script;
    int result;
    bool reset_at_exit;
    std::string err;  // after the intro and the first prompt
    std::vector<std::string> timeline;
};

void PrintTo(const MenuCase& c, std::ostream* os) {
    *os << c.name;
}

class MenuWaysOut : public ModesTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuWaysOut, ResultResetAndOutput) {
    const MenuCase& c = GetParam();
    node_entry* a = found("AAAa", 1, "AAAa 2.0", NODE_UP_TO_DATE);
    Inventory inv{a};
    c.script(link);
    Keys keys(c.keys);
    EXPECT_EQ(run_interactive(7, &pkg.pkg, inv.head, "cfg", keys.get()), c.result);
    EXPECT_EQ(reset_registered(), c.reset_at_exit);
    EXPECT_EQ(cap.err(), intro + prompt + c.err);
    EXPECT_EQ(byte_timeline(link), c.timeline);
}

const auto no_script = [](fake::FakeLink&) {};
const std::string chooser_one = chooser_head + "  1 - AAAa\n";
const std::string start = "--- Start firmware\n";
const std::string start_failed = "Error - start failed, ctrl still active!\n" + errors_warning;

INSTANTIATE_TEST_SUITE_P(
    Menu, MenuWaysOut,
    ::testing::Values(
        MenuCase{"EndOfInputAtPrompt", "", no_script, 0, true, "", {}},
        MenuCase{"Exit", "e\n", no_script, 0, true, "", {}},
        MenuCase{"Stay", "t\n", no_script, 0, false, "", {}},
        MenuCase{"IgnoredCharactersShowNoNewPrompt", "x\n \r?t", no_script, 0, false, "", {}},
        MenuCase{"ViewThenPromptAgain",
                 "v\ne",
                 no_script,
                 0,
                 true,
                 "--- Configuration cfg\n-- versions\nAAAa 2.0\n" + prompt,
                 {}},
        MenuCase{"Start", "s", no_script, 0, false, start, {"s600", "w:" + frame('s'), "s400"}},
        MenuCase{"StartNotWritten",
                 "s",
                 [](fake::FakeLink& l) { l.fail_next_write(-1); },
                 -4,
                 false,
                 start + "Error - write cmd 's' -1 / 17\n" + start_failed,
                 {"s600", "w:" + frame('s'), "s400"}},
        MenuCase{"StartWithoutLink",
                 "s",
                 [](fake::FakeLink& l) { l.handle_value = -1; },
                 -1,
                 false,
                 start + start_failed,
                 {}},
        MenuCase{"EndOfInputInChooser", "u\n", no_script, 0, true, chooser_one, {}},
        MenuCase{"AllWithNothingPendingPromptsAgain",
                 "u0\nt",
                 no_script,
                 0,
                 false,
                 chooser_one + prompt,
                 {}},
        MenuCase{"ChooserSkipsBlanksAndLineEnds",
                 "u \r\n \n0t",
                 no_script,
                 0,
                 false,
                 chooser_one + prompt,
                 {}},
        MenuCase{"ChoiceBeyondTheList",
                 "u2e",
                 no_script,
                 0,
                 true,
                 chooser_one + "Error - invalid node\n" + prompt,
                 {}},
        MenuCase{"ChoiceNotAKey",
                 "uAe",
                 no_script,
                 0,
                 true,
                 chooser_one + "Error - invalid node\n" + prompt,
                 {}}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

TEST_F(ModesTest, ElevenKnownNodesKeysOneToNineThenLetters) {
    NodeModel nodes;
    nodes.install(link);
    Inventory inv;
    std::vector<node_entry*> known;
    std::string listing = chooser_head;
    for (int k = 1; k <= 11; k++) {
        std::string name = std::string("N") + static_cast<char>('A' + k) + "Xa";
        node_entry* n = found(name, static_cast<uint32_t>(k), name + " 1.0", NODE_UPDATE_PENDING);
        nodes.versions[static_cast<uint8_t>(k)] = name + " 2.0";
        known.push_back(n);
        inv.add(n);
        if (k == 5) inv.add(unknown_node("g20%"));  // not numbered
        char line[32];
        snprintf(line, sizeof line, "  %c - %s\n", k <= 9 ? '0' + k : 'a' + k - 10, name.c_str());
        listing += line;
    }
    Keys keys("u\nb\nu\nc\ne\n");
    EXPECT_EQ(run_interactive(7, &pkg.pkg, inv.head, nullptr, keys.get()), 0);
    EXPECT_TRUE(reset_registered());

    // 'b' chose the eleventh known node, whatever stood between.
    EXPECT_EQ(nodes.update_payloads, (std::vector<std::string>{std::string("\x0B\x00", 2)}));
    EXPECT_STREQ(known[10]->cur_version, "NLXa 2.0");
    EXPECT_TRUE(known[10]->flags & NODE_UP_TO_DATE);
    for (int k = 0; k < 10; k++) EXPECT_EQ(known[k]->flags & NODE_UPDATED, 0) << k;

    std::string err = cap.err();
    ASSERT_EQ(err.rfind(intro + prompt + listing, 0), 0u) << err;
    const std::string after_update =
        "- update NLXa ok\n" + prompt + listing + "Error - invalid node\n" + prompt;
    ASSERT_GE(err.size(), after_update.size());
    EXPECT_EQ(err.substr(err.size() - after_update.size()), after_update);
}

TEST_F(ModesTest, FailedUpdateEndsTheMenuWithResetAtExit) {
    node_entry* a = found("AAAa", 1, "AAAa 1.0", NODE_UPDATE_PENDING);
    Inventory inv{a};
    link.feed_read_error(-5);  // the drain before the update fails
    Keys keys("u1\nt");
    EXPECT_EQ(run_interactive(7, &pkg.pkg, inv.head, "cfg", keys.get()), -1);
    EXPECT_TRUE(reset_registered());
    EXPECT_EQ(cap.err(), intro + prompt + chooser_head + "  1 - AAAa\n" +
                             "-- update AAAa\nError - flush -5\n"
                             "Error - comms broken, node AAAa at unknown state!\n" +
                             errors_warning);
}

}  // namespace
