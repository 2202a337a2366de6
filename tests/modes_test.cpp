// The run modes' actions: the update run, the interactive menu driven through
// a scripted input stream, and what the end of the run does with the
// controller (reset, leave, start).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/session.h"
#include "gateway/control.h"
#include "gateway/error.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"

namespace kestro {
// Readable failure output for the expected results below.
static void PrintTo(GatewayError e, std::ostream* os) {
    *os << "GatewayError(" << static_cast<int>(e) << ")";
}
static void PrintTo(ControllerEnd e, std::ostream* os) {
    switch (e) {
        case ControllerEnd::nothing:
            *os << "nothing";
            break;
        case ControllerEnd::reset:
            *os << "reset";
            break;
        case ControllerEnd::leave:
            *os << "leave";
            break;
        case ControllerEnd::start:
            *os << "start";
            break;
    }
}
}  // namespace kestro

namespace {

using namespace ktest;
using kestro::ControllerEnd;
using kestro::GatewayError;
using kestro::NODE_KNOWN;
using kestro::NODE_UP_TO_DATE;
using kestro::NODE_UPDATE_PENDING;
using kestro::NODE_UPDATED;
using kestro::NODE_VERSION_READ;
using strings = std::vector<std::string>;

const std::string intro = "--- Interactive mode\n";
const std::string prompt = "- (u)pdate, (v)iew, (e)xit, (s)tart, s(t)ay?\n";
const std::string chooser_head = "- choose node to update\n  0 - all\n";
const std::string errors_warning = "Warning - errors encountered while updating!\n";

std::optional<GatewayError> error_of(const kestro::Result<void, GatewayError>& r) {
    if (r) return std::nullopt;
    return r.error();
}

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
    fake::Capture& cap = link.capture;
    TestPackage pkg{0};
    // The state the inventory query is to leave for each node of found_node.
    std::map<std::string, kestro::NodeState> found_states;

    // A package node, to be found on the device with a version read from it.
    void found_node(std::string_view name, uint32_t addr, std::string_view version, uint8_t flags) {
        pkg.add_node(name, addr);
        found_states[std::string(name)] =
            node_state(NODE_KNOWN | NODE_VERSION_READ | flags, version);
    }

    // Appends a line for a node of found_node, in the state it was found in.
    void add_found(kestro::Inventory& inv, std::string_view name) {
        inv.state(add_known(inv, pkg.pkg, name)) = found_states.at(std::string(name));
    }

    // The inventory of those nodes of found_node, in that order.
    kestro::Inventory inventory(std::initializer_list<std::string_view> names) {
        kestro::Inventory inv = inventory_for(pkg.pkg);
        for (std::string_view name : names) add_found(inv, name);
        return inv;
    }
};

// --- the end of the run: reset, leave or start the controller ---

// The controller commands on their own, and finish_controller for each end
// of the run. Only a failed start fails the end of the run.
TEST_F(ModesTest, EndOfTheRun) {
    // What is done, and the phase it announces (also when its command is not
    // written; none when nothing is done).
    struct Act {
        std::function<bool(kestro::Link&)> call;
        strings phases;
    };
    const Act reset{kestro::reset_controller, {"reset"}};
    const Act start{kestro::start_firmware, {"start"}};
    auto finish = [&](ControllerEnd end) -> Act {
        strings phase = end == ControllerEnd::reset   ? reset.phases
                        : end == ControllerEnd::start ? start.phases
                        : end == ControllerEnd::leave ? strings{"leave"}
                                                      : strings{};
        return {[end](kestro::Link& l) { return kestro::finish_controller(l, end); }, phase};
    };
    const std::string reset_head = "--- Exit via reset\n", start_head = "--- Start firmware\n";
    const std::string reset_failed =
        reset_head + "Error - write cmd 'r' -1 / 17\nError - reset failed, ctrl still active!\n";
    const std::string start_failed = start_head +
                                     "Error - write cmd 's' -1 / 17\n"
                                     "Error - start failed, ctrl still active!\n" +
                                     errors_warning;
    const strings reset_timeline = {"s1200", "w:" + frame('r'), "s400"};
    const strings start_timeline = {"s600", "w:" + frame('s'), "s400"};
    struct Case {
        const char* name;
        Act act;
        bool fail_write;
        bool result;
        std::string err;
        strings timeline;
    };
    const std::vector<Case> cases = {
        {"reset", reset, false, true, reset_head, reset_timeline},
        {"reset not written", reset, true, false, reset_failed, reset_timeline},
        {"start", start, false, true, start_head, start_timeline},
        {"start not written", start, true, false, start_failed, start_timeline},
        {"finish: nothing", finish(ControllerEnd::nothing), false, true, "", {}},
        {"finish: leave", finish(ControllerEnd::leave), false, true, "", {}},
        {"finish: reset", finish(ControllerEnd::reset), false, true, reset_head, reset_timeline},
        {"finish: reset not written", finish(ControllerEnd::reset), true, true, reset_failed,
         reset_timeline},
        {"finish: start", finish(ControllerEnd::start), false, true, start_head, start_timeline},
        {"finish: start not written", finish(ControllerEnd::start), true, false, start_failed,
         start_timeline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap.clear();
        link.events.clear();
        if (c.fail_write) link.fail_next_write(-1);
        EXPECT_EQ(c.act.call(link), c.result);
        EXPECT_EQ(cap.err(), c.err);
        EXPECT_EQ(byte_timeline(link), c.timeline);
        EXPECT_EQ(phases(cap), c.act.phases);
    }
}

// --- run_updates ---

TEST_F(ModesTest, UpdatesNothingPending) {
    found_node("AAAa", 1, "AAAa 2.0", NODE_UP_TO_DATE);
    const kestro::Configuration* cfg = pkg.add_config("cfg", {"AAAa"});
    kestro::Inventory inv = inventory({"AAAa"});
    EXPECT_EQ(error_of(kestro::run_updates(link, inv, cfg, 0)), std::nullopt);
    EXPECT_TRUE(link.events.empty());
    EXPECT_EQ(cap.err(),
              "--- Do updates\nall nodes up to date\n--- Versions after update\n"
              "--- Configuration cfg\n-- versions\nAAAa 2.0\n");
}

TEST_F(ModesTest, UpdatesPendingNodesThenReportsAgain) {
    NodeModel nodes;
    nodes.install(link);
    nodes.versions[1] = "AAAa 2.0";
    found_node("AAAa", 1, "AAAa 1.0", NODE_UPDATE_PENDING);
    found_node("BBBb", 2, "BBBb 2.0", NODE_UP_TO_DATE);
    kestro::Inventory inv = inventory({"AAAa", "BBBb"});
    EXPECT_EQ(error_of(kestro::run_updates(link, inv, nullptr, 0)), std::nullopt);
    EXPECT_EQ(nodes.update_payloads, (strings{std::string("\x01\x00", 2)}));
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
    found_node("AAAa", 1, "AAAa 1.0", NODE_UPDATE_PENDING);
    const kestro::Configuration* cfg = pkg.add_config("cfg", {"AAAa"});
    kestro::Inventory inv = inventory({"AAAa"});
    link.feed_read_error();  // the drain before the update fails
    EXPECT_EQ(error_of(kestro::run_updates(link, inv, cfg, 0)), GatewayError::node_link_broken);
    std::string err = cap.err();
    const std::string tail =
        "--- Versions after update\n--- Configuration cfg\n-- versions\n"
        "AAAa 1.0 (to AAAa 2.0)\n" +
        errors_warning;
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

// A node that is given up does not stop the others, but the run must not end as
// a success: it ends with an error (a failing exit status) after the report.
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
    found_node("AAAa", 1, "AAAa 1.0", NODE_UPDATE_PENDING);
    found_node("BBBb", 2, "BBBb 1.0", NODE_UPDATE_PENDING);
    const kestro::Configuration* cfg = pkg.add_config("cfg", {"AAAa", "BBBb"});
    kestro::Inventory inv = inventory({"AAAa", "BBBb"});
    EXPECT_EQ(error_of(kestro::run_updates(link, inv, cfg, 0)), GatewayError::nodes_given_up);
    EXPECT_TRUE(state_of(inv, "BBBb").flags & NODE_UP_TO_DATE);
    std::string err = cap.err();
    EXPECT_NE(err.find("Error - node update AAAa error -102, giving up.\n"), std::string::npos);
    const std::string tail =
        "--- Versions after update\n--- Configuration cfg\n-- versions\n"
        "AAAa 1.0 (to AAAa 2.0)\nBBBb 2.0 (from BBBb 1.0)\n"
        "Error - 1 node(s) not brought up to date\n" +
        errors_warning;
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    // The run's error and warning at the end carry the cause of the node given up.
    const strings causes = cap.causes();
    ASSERT_GE(causes.size(), 2u);
    EXPECT_EQ(strings(causes.end() - 2, causes.end()),
              (strings{"node_image_refused", "node_image_refused"}));
    EXPECT_EQ(kestro::failure_cause(GatewayError::nodes_given_up, inv),
              kestro::Cause::node_image_refused);
}

// --- the menu: every way out ---

struct MenuCase {
    const char* name;
    std::string keys;
    ControllerEnd end;
    std::string err;  // after the intro and the first prompt
};

void PrintTo(const MenuCase& c, std::ostream* os) {
    *os << c.name;
}

class MenuWaysOut : public ModesTest, public ::testing::WithParamInterface<MenuCase> {};

// The menu itself sends nothing when nothing is updated: what becomes of the
// controller is left to the end of the run.
TEST_P(MenuWaysOut, OutcomeAndOutput) {
    const MenuCase& c = GetParam();
    found_node("AAAa", 1, "AAAa 2.0", NODE_UP_TO_DATE);
    const kestro::Configuration* cfg = pkg.add_config("cfg", {"AAAa"});
    kestro::Inventory inv = inventory({"AAAa"});
    Keys keys(c.keys);
    kestro::Outcome o = kestro::run_interactive(link, inv, cfg, 0, keys.get());
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_EQ(o.end, c.end);
    EXPECT_EQ(cap.err(), intro + prompt + c.err);
    EXPECT_TRUE(link.events.empty()) << ::testing::PrintToString(byte_timeline(link));
}

const std::string chooser_one = chooser_head + "  1 - AAAa\n";

INSTANTIATE_TEST_SUITE_P(
    Menu, MenuWaysOut,
    ::testing::Values(MenuCase{"EndOfInputAtPrompt", "", ControllerEnd::reset, ""},
                      MenuCase{"Exit", "e\n", ControllerEnd::reset, ""},
                      MenuCase{"Stay", "t\n", ControllerEnd::leave, ""},
                      MenuCase{"IgnoredCharactersShowNoNewPrompt", "x\n \r?t", ControllerEnd::leave,
                               ""},
                      MenuCase{"ViewThenPromptAgain", "v\ne", ControllerEnd::reset,
                               "--- Configuration cfg\n-- versions\nAAAa 2.0\n" + prompt},
                      MenuCase{"Start", "s", ControllerEnd::start, ""},
                      MenuCase{"StartEndsTheMenu", "se", ControllerEnd::start, ""},
                      MenuCase{"EndOfInputInChooser", "u\n", ControllerEnd::reset, chooser_one},
                      MenuCase{"AllWithNothingPendingPromptsAgain", "u0\nt", ControllerEnd::leave,
                               chooser_one + prompt},
                      MenuCase{"ChooserSkipsBlanksAndLineEnds", "u \r\n \n0t", ControllerEnd::leave,
                               chooser_one + prompt},
                      MenuCase{"ChoiceBeyondTheList", "u2e", ControllerEnd::reset,
                               chooser_one + "Error - invalid node\n" + prompt},
                      MenuCase{"ChoiceNotAKey", "uAe", ControllerEnd::reset,
                               chooser_one + "Error - invalid node\n" + prompt}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

TEST_F(ModesTest, ElevenKnownNodesKeysOneToNineThenLetters) {
    NodeModel nodes;
    nodes.install(link);
    std::vector<std::string> known;
    std::string listing = chooser_head;
    for (int k = 1; k <= 11; k++) {
        std::string name = std::string("N") + static_cast<char>('A' + k) + "Xa";
        found_node(name, static_cast<uint32_t>(k), name + " 1.0", NODE_UPDATE_PENDING);
        nodes.versions[static_cast<uint8_t>(k)] = name + " 2.0";
        known.push_back(name);
    }
    kestro::Inventory inv = inventory_for(pkg.pkg);
    for (int k = 1; k <= 11; k++) {
        const std::string& name = known[static_cast<size_t>(k - 1)];
        add_found(inv, name);
        if (k == 5) add_unknown(inv, "g20%");  // not numbered
        char line[32];
        snprintf(line, sizeof line, "  %c - %s\n", k <= 9 ? '0' + k : 'a' + k - 10, name.c_str());
        listing += line;
    }
    Keys keys("u\nb\nu\nc\ne\n");
    kestro::Outcome o = kestro::run_interactive(link, inv, nullptr, 0, keys.get());
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_EQ(o.end, ControllerEnd::reset);

    // 'b' chose the eleventh known node, whatever stood between.
    EXPECT_EQ(nodes.update_payloads, (strings{std::string("\x0B\x00", 2)}));
    EXPECT_STREQ(state_of(inv, known[10]).cur_version.data(), "NLXa 2.0");
    EXPECT_TRUE(state_of(inv, known[10]).flags & NODE_UP_TO_DATE);
    for (int k = 0; k < 10; k++) EXPECT_EQ(state_of(inv, known[k]).flags & NODE_UPDATED, 0) << k;

    std::string err = cap.err();
    ASSERT_EQ(err.rfind(intro + prompt + listing, 0), 0u) << err;
    const std::string after_update =
        "- update NLXa ok\n" + prompt + listing + "Error - invalid node\n" + prompt;
    ASSERT_GE(err.size(), after_update.size());
    EXPECT_EQ(err.substr(err.size() - after_update.size()), after_update);
}

// --- the menu after a node was given up ---

// Nodes that take every image except those of the given addresses, which
// they refuse ("n"): every update of such a node is given up.
void refuse_images_for(fake::FakeLink& link, NodeModel& nodes, std::string refused) {
    nodes.install(link);
    auto model = link.on_write;
    link.on_write = [model, refused](fake::FakeLink& l, std::string_view w) {
        std::string y = frame('Y');
        if (w.size() == y.size() + 2 && w.substr(0, y.size()) == y &&
            refused.find(w[y.size()]) != std::string::npos)
            l.feed("n");
        else
            model(l, w);
    };
}

struct GivenUpCase {
    const char* name;
    std::string keys;
    ControllerEnd end;
    int given_up;      // distinct nodes given up
    std::string tail;  // the output after the last update, before the error
};

void PrintTo(const GivenUpCase& c, std::ostream* os) {
    *os << c.name;
}

class MenuAfterNodeGivenUp : public ModesTest, public ::testing::WithParamInterface<GivenUpCase> {};

// The menu goes on after a node is given up, but however the operator leaves
// it, the run ends as a failure; what becomes of the controller is still the
// operator's choice.
TEST_P(MenuAfterNodeGivenUp, EndsAsFailureWithTheChosenEnd) {
    const GivenUpCase& c = GetParam();
    NodeModel nodes;
    refuse_images_for(link, nodes, std::string("\x01\x03", 2));
    nodes.versions[2] = "BBBb 2.0";
    found_node("AAAa", 1, "AAAa 1.0", NODE_UPDATE_PENDING);
    found_node("BBBb", 2, "BBBb 1.0", NODE_UPDATE_PENDING);
    found_node("DDDd", 3, "DDDd 1.0", NODE_UPDATE_PENDING);
    const kestro::Configuration* cfg = pkg.add_config("cfg", {"AAAa", "BBBb", "DDDd"});
    kestro::Inventory inv = inventory({"AAAa", "BBBb", "DDDd"});
    Keys keys(c.keys);
    kestro::Outcome o = kestro::run_interactive(link, inv, cfg, 0, keys.get());
    EXPECT_EQ(o.error, GatewayError::nodes_given_up);
    EXPECT_EQ(o.end, c.end);
    // The cause of the first node given up, also when it ends up current.
    EXPECT_EQ(o.cause, kestro::Cause::node_image_refused);
    EXPECT_EQ(cap.last_error_cause(), "node_image_refused");
    EXPECT_FALSE(state_of(inv, "AAAa").flags & NODE_UP_TO_DATE);
    EXPECT_FALSE(state_of(inv, "DDDd").flags & NODE_UP_TO_DATE);

    std::string err = cap.err();
    EXPECT_NE(err.find("Error - node update AAAa error -102, giving up.\n"), std::string::npos)
        << err;
    const std::string end =
        c.tail + "Error - " + std::to_string(c.given_up) + " node(s) given up during the menu\n";
    ASSERT_GE(err.size(), end.size()) << err;
    EXPECT_EQ(err.substr(err.size() - end.size()), end) << err;
    EXPECT_EQ(err.find("Warning - errors"), std::string::npos) << err;
    // The end of the menu sends nothing: the reset or start is left to the end of the run.
    for (const std::string& w : link.writes()) {
        EXPECT_NE(w, frame('r'));
        EXPECT_NE(w, frame('s'));
    }
}

const std::string chooser_three = chooser_head + "  1 - AAAa\n  2 - BBBb\n  3 - DDDd\n";

INSTANTIATE_TEST_SUITE_P(
    Menu, MenuAfterNodeGivenUp,
    ::testing::Values(
        GivenUpCase{"Exit", "u1\nu2\ne", ControllerEnd::reset, 1, "- update BBBb ok\n" + prompt},
        GivenUpCase{"SameNodeGivenUpTwiceCountsOnce", "u1\nu1\nu2\ne", ControllerEnd::reset, 1,
                    "- update BBBb ok\n" + prompt},
        GivenUpCase{"Stay", "u1\nu2\nt", ControllerEnd::leave, 1, "- update BBBb ok\n" + prompt},
        GivenUpCase{"Start", "u1\nu2\ns", ControllerEnd::start, 1, "- update BBBb ok\n" + prompt},
        GivenUpCase{"EndOfInputAtPrompt", "u1\nu2\n", ControllerEnd::reset, 1,
                    "- update BBBb ok\n" + prompt},
        GivenUpCase{"EndOfInputInChooser", "u1\nu2\nu", ControllerEnd::reset, 1,
                    "- update BBBb ok\n" + prompt + chooser_three},
        GivenUpCase{
            "AfterViewing", "u1\nu2\nvt", ControllerEnd::leave, 1,
            "AAAa 1.0 (to AAAa 2.0)\nBBBb 2.0 (from BBBb 1.0)\nDDDd 1.0 (to DDDd 2.0)\n" + prompt},
        GivenUpCase{"AllOfThemCountsEach", "u0\ne", ControllerEnd::reset, 2,
                    "Error - node update DDDd error -102, giving up.\n"
                    "- cause: DDDd refused its image ('n' to its update command): 4 times in 4 "
                    "attempts\n" +
                        prompt}),
    [](const ::testing::TestParamInfo<GivenUpCase>& info) { return std::string(info.param.name); });

TEST_F(ModesTest, FailedUpdateEndsTheMenuWithReset) {
    found_node("AAAa", 1, "AAAa 1.0", NODE_UPDATE_PENDING);
    const kestro::Configuration* cfg = pkg.add_config("cfg", {"AAAa"});
    kestro::Inventory inv = inventory({"AAAa"});
    link.feed_read_error();  // the drain before the update fails
    Keys keys("u1\nt");
    kestro::Outcome o = kestro::run_interactive(link, inv, cfg, 0, keys.get());
    EXPECT_EQ(o.error, GatewayError::node_link_broken);
    EXPECT_EQ(o.end, ControllerEnd::reset);
    EXPECT_EQ(o.cause, kestro::Cause::link_lost);
    EXPECT_EQ(cap.err(), intro + prompt + chooser_head + "  1 - AAAa\n" +
                             "-- update AAAa\nError - flush -1\n"
                             "Error - comms broken, node AAAa at unknown state!\n" +
                             errors_warning);
}

}  // namespace
