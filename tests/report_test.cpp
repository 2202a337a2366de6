// The version report, the node outcomes of the inventory, and the run report
// (--json) built from the events of a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "app/run_report.h"
#include "gateway/inventory.h"
#include "gateway/report.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"
#include "tests/support/process.h"
#include "util/report.h"
#include "util/version.h"

namespace {

using namespace ktest;
using kestro::Configuration;
using kestro::Inventory;
using kestro::Node;
using kestro::NODE_DOWNGRADE;
using kestro::NODE_HELD_BACK;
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

// The version report as the console shows it at a level (2: info lines shown).
std::string report(const Inventory& inv, const Configuration* config, int level = 2) {
    fake::Capture cap;
    cap.console().set_level(level);
    kestro::report_versions(cap, inv, config);
    EXPECT_EQ(cap.out(), "");
    // Info lines only: none of them goes to the event stream.
    EXPECT_EQ(cap.lines, std::vector<std::string>{});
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
        Inventory inv = inventory_of(p.pkg, {c.node});
        kestro::NodeState& state = inv.state(inv[0]);
        state.flags = c.flags;
        set_text(state.cur_version, c.cur);
        set_text(state.prev_version, c.prev);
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
            kestro::NullReporter quiet;
            auto r = kestro::parse_inventory(quiet, c.reply, p.pkg, c.protocol_version);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->incomplete, 2);
            inv = std::move(r->nodes);
        }
        // What a successful update leaves behind.
        kestro::NodeState& abcd = state_of(inv, "ABCd");
        abcd.flags = NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE | NODE_UPDATED;
        set_text(abcd.cur_version, "ABCd 2.0");
        const std::vector<std::string> before = describe(inv);

        EXPECT_EQ(report(inv, nullptr),
                  "--- Configuration (unknown)\n"
                  "-- versions\n"
                  "ABCd 2.0 (from ABCd 1.9)\n"
                  "XYZa 1.0 (no update data!)\n"
                  "-- other\n" +
                      c.other);
        // The report changes nothing.
        EXPECT_EQ(abcd.flags, NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE | NODE_UPDATED);
        EXPECT_EQ(describe(inv), before);
    }
}

TEST(Report, OnlyPackageNodesHaveNoOtherSection) {
    Package p;
    Inventory inv = inventory_of(p.pkg, {"XYZa", "ABCd"});
    for (const kestro::FoundNode& f : inv)
        inv.state(f) =
            node_state(NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE, f.node().target_version);
    EXPECT_EQ(report(inv, pair(p)),
              "--- Configuration pair\n-- versions\n"
              "XYZa 1.1 (no update data!)\n"
              "ABCd 2.0\n");
}

TEST(Report, EverythingIsAnInfoMessage) {
    // A console level of 1 shows errors only.
    Package p;
    Inventory inv = inventory_of(p.pkg, {"ABCd"});
    state_of(inv, "ABCd") = node_state(NODE_KNOWN | NODE_UPDATE_PENDING, "ABCd 1.9");
    add_unknown(inv, "a02%", '%');
    EXPECT_EQ(report(inv, pair(p), 1), "");
}

// ------------------------------------------------------- the run report

using kestro::ErrorKind;
using kestro::Level;
using nlohmann::json;
namespace event = kestro::event;
using Step = event::Phase::Step;

// What a run report holds after the events given, as JSON.
json report_of(const std::vector<kestro::Event>& events) {
    kestro::RunReport run;
    for (const kestro::Event& e : events) run.report(e);
    return json::parse(kestro::report_json(run.record()));
}

const json no_nodes = {{"updated", 0}, {"current", 0},   {"failed", 0},     {"unknown", 0},
                       {"skipped", 0}, {"held_back", 0}, {"downgraded", 0}, {"state_unknown", 0}};

// A run that reported nothing (it ended before its start event) still has a
// report with every field: nulls where nothing was learned.
TEST(RunReport, NothingReportedLeavesTheDefaults) {
    json r = report_of({});
    json want = {
        {"schema_version", 1},
        {"tool",
         {{"name", "kestro_up"},
          {"version", std::string(kestro::version_text)},
          {"build", std::string(kestro::build_stamp)}}},
        {"started", ""},
        {"elapsed_seconds", 0.0},
        {"mode", "update"},
        {"policy_file", nullptr},
        {"package",
         {{"path", ""},
          {"size", nullptr},
          {"sha256", nullptr},
          {"signature",
           {{"state", "not_loaded"},
            {"key_id", nullptr},
            {"trusted_comment", nullptr},
            {"reason", nullptr}}},
          {"signatures", json::array()}}},
        {"link", {{"kind", "serial"}, {"address", ""}, {"line", nullptr}}},
        {"controller_image", nullptr},
        {"protocol_version", nullptr},
        {"configuration", nullptr},
        {"inventory_read", false},
        {"nodes", json::array()},
        {"totals", no_nodes},
        {"outcome", "done"},
        {"exit_status", 0},
        {"error", nullptr},
        {"cause", nullptr},
    };
    EXPECT_EQ(r, want) << r.dump(2);
}

// The start, the package and its signature, each as its event said.
TEST(RunReport, StartPackageAndSignature) {
    const std::string sha(64, 'a');
    struct Case {
        const char* name;
        event::Package package;
        event::Signature signature;
        json want_package;
    };
    event::Signature verified;
    verified.state = event::Signature::State::verified;
    verified.key_id = "0123456789ABCDEF";
    verified.trusted_comment = "release 7";
    const event::SignatureEntry entries[] = {
        {"pkg/v12.dax.minisig", "0123456789ABCDEF", "release 7", "", true, ""},
        {"pkg/v12.dax.qa.minisig", "", "", "", false, "no signature file"}};
    verified.signatures = entries;
    event::Signature refused;
    refused.state = event::Signature::State::refused;
    refused.reason = "no trusted key signed it";
    const std::vector<Case> cases = {
        {"not checked, no digest",
         {2048, std::nullopt},
         event::Signature{},
         {{"path", "pkg/v12.dax"},
          {"size", 2048},
          {"sha256", nullptr},
          {"signature",
           {{"state", "not_checked"},
            {"key_id", nullptr},
            {"trusted_comment", nullptr},
            {"reason", nullptr}}},
          {"signatures", json::array()}}},
        {"verified, with its digest",
         {4096, sha},
         verified,
         {{"path", "pkg/v12.dax"},
          {"size", 4096},
          {"sha256", sha},
          {"signature",
           {{"state", "verified"},
            {"key_id", "0123456789ABCDEF"},
            {"trusted_comment", "release 7"},
            {"reason", nullptr}}},
          {"signatures",
           {{{"file", "pkg/v12.dax.minisig"},
             {"key_id", "0123456789ABCDEF"},
             {"trusted_comment", "release 7"},
             {"expires", nullptr},
             {"counted", true},
             {"reason", nullptr}},
            {{"file", "pkg/v12.dax.qa.minisig"},
             {"key_id", nullptr},
             {"trusted_comment", nullptr},
             {"expires", nullptr},
             {"counted", false},
             {"reason", "no signature file"}}}}}},
        {"refused",
         {0, sha},
         refused,
         {{"path", "pkg/v12.dax"},
          {"size", 0},
          {"sha256", sha},
          {"signature",
           {{"state", "refused"},
            {"key_id", nullptr},
            {"trusted_comment", nullptr},
            {"reason", "no trusted key signed it"}}},
          {"signatures", json::array()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json r = report_of(
            {event::Start{"interactive", "pkg/v12.dax", "telnet", "gw.local:2323",
                          "2026-12-17T05:01:02Z", std::nullopt, "/etc/kestro/kestro.toml"},
             c.package, c.signature});
        EXPECT_EQ(r["mode"], "interactive");
        EXPECT_EQ(r["policy_file"], "/etc/kestro/kestro.toml");
        EXPECT_EQ(r["started"], "2026-12-17T05:01:02Z");
        // A plain telnet link sets no serial line.
        EXPECT_EQ(r["link"],
                  (json{{"kind", "telnet"}, {"address", "gw.local:2323"}, {"line", nullptr}}));
        EXPECT_EQ(r["package"], c.want_package) << r["package"].dump(2);
    }
}

// The serial line a run set, in the report and the stream's start line
// alike: an object for the serial and RFC 2217 links, null for plain telnet.
TEST(RunReport, LineSettingsOfTheLink) {
    struct Case {
        const char* kind;
        std::optional<event::LineUsed> line;
        json want;
    };
    const Case cases[] = {
        {"serial", event::LineUsed{115200, "rtscts"}, {{"baud", 115200}, {"flow", "rtscts"}}},
        {"rfc2217", event::LineUsed{57600, "none"}, {{"baud", 57600}, {"flow", "none"}}},
        {"telnet", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const event::Start start{"update", "p.dax", c.kind, "gw", "2026-12-17T05:01:02Z",
                                 c.line,   ""};
        json r = report_of({start});
        EXPECT_EQ(r["link"], (json{{"kind", c.kind}, {"address", "gw"}, {"line", c.want}}));
        fake::Capture cap;
        cap.report(start);
        ASSERT_EQ(cap.lines.size(), 1u);
        json line = json::parse(cap.lines[0]);
        EXPECT_EQ(line["link"], r["link"]) << cap.lines[0];
    }
}

event::Phase phase(Step step, std::string_view subject = {}, int value = 0) {
    return event::Phase{step, subject, value};
}

// What the session learned, from the phases it entered: a controller image
// counts once the boot loader accepted it, a protocol version of 0 is a
// version, a phase without a configuration leaves none.
TEST(RunReport, WhatThePhasesTell) {
    struct Case {
        const char* name;
        std::vector<event::Phase> phases;
        json controller, protocol, configuration;
        bool inventory_read;
    };
    const std::vector<Case> cases = {
        {"unlock only", {phase(Step::unlock)}, nullptr, nullptr, nullptr, false},
        {"images tried, none accepted",
         {phase(Step::unlock), phase(Step::controller, "old"), phase(Step::controller, "new"),
          phase(Step::reset)},
         nullptr,
         nullptr,
         nullptr,
         false},
        {"second image accepted, protocol 0",
         {phase(Step::controller, "old"), phase(Step::controller, "new"),
          phase(Step::controller_found, "new"), phase(Step::protocol, {}, 0)},
         "new",
         0,
         nullptr,
         false},
        {"inventory without a configuration",
         {phase(Step::controller_found, "c1"), phase(Step::protocol, {}, 2),
          phase(Step::inventory, {}, 3), phase(Step::configuration)},
         "c1",
         2,
         nullptr,
         true},
        {"a whole update",
         {phase(Step::unlock), phase(Step::controller, "c1"), phase(Step::controller_found, "c1"),
          phase(Step::protocol, {}, 1), phase(Step::inventory, {}, 2),
          phase(Step::configuration, "pair"), phase(Step::node_update, "ABCd"),
          phase(Step::node_verify, "ABCd"), phase(Step::start)},
         "c1",
         1,
         "pair",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kestro::Event> events(c.phases.begin(), c.phases.end());
        json r = report_of(events);
        EXPECT_EQ(r["controller_image"], c.controller);
        EXPECT_EQ(r["protocol_version"], c.protocol);
        EXPECT_EQ(r["configuration"], c.configuration);
        EXPECT_EQ(r["inventory_read"], c.inventory_read);
        EXPECT_EQ(r["nodes"], json::array());
    }
}

// The report's error is the last error message of the run, without its line
// end; warnings, info lines, notices and failed system calls are no errors.
TEST(RunReport, LastErrorMessage) {
    auto message = [](Level level, std::string_view text) -> kestro::Event {
        ErrorKind kind =
            level == Level::info || level == Level::notice ? ErrorKind::none : ErrorKind::gateway;
        return event::Message{level, kind, text};
    };
    struct Case {
        const char* name;
        std::vector<kestro::Event> events;
        json error;
    };
    const std::vector<Case> cases = {
        {"none", {message(Level::info, "poll boot ver\n")}, nullptr},
        {"warnings only", {message(Level::warning, "1 unknown nodes\n")}, nullptr},
        {"one", {message(Level::error, "boot ver timeout\n")}, "boot ver timeout"},
        {"the last of several",
         {message(Level::error, "send failed: -34\n"), message(Level::info, "found ctrl\n"),
          message(Level::error, "read -1\n")},
         "read -1"},
        {"then other lines",
         {message(Level::error, "link lost: closed\n"), message(Level::warning, "late\n"),
          message(Level::notice, "--- Summary: failed\n"), event::SystemError{"/dev/ttyS9", 2}},
         "link lost: closed"},
        {"carriage return and line feed", {message(Level::error, "flush -1\r\n")}, "flush -1"},
        {"no line end", {message(Level::error, "invalid node")}, "invalid node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_of(c.events)["error"], c.error);
    }
}

// The outcome and the exit status from the end event, with the run's length.
TEST(RunReport, OutcomeByExitStatus) {
    struct Case {
        int status;
        const char* outcome;
    };
    const Case cases[] = {{0, "done"},    {1, "failed"},   {6, "failed"},    {7, "link unusable"},
                          {8, "refused"}, {128, "failed"}, {129, "stopped"}, {130, "stopped"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        json r = report_of({event::End{c.status, std::nullopt, 12345}});
        EXPECT_EQ(r["exit_status"], c.status);
        EXPECT_EQ(r["outcome"], c.outcome);
        EXPECT_DOUBLE_EQ(r["elapsed_seconds"].get<double>(), 12.345);
    }
}

void set_version(kestro::VersionText& v, std::string_view text) {
    set_text(v, text);
}

// The node events of an inventory (report_outcomes), each node with what
// became of it, and the report's nodes and totals made of them.
TEST(RunReport, NodesOfTheInventory) {
    TestPackage pkg{0};
    struct Setup {
        const char* name;
        uint32_t addr, sub_addr;
        char kind;
        const char* image;
        uint8_t flags;
        const char* before;
        const char* now;
        kestro::UpdateStats stats;
    };
    // The outcome of each is in the comment.
    const Setup setups[] = {
        // updated: an image went out and the version read back is the target
        {"ABCd",
         1,
         0,
         'A',
         "img",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE | NODE_UPDATED,
         "ABCd 1.9",
         "ABCd 2.0",
         {1, 1234, 2500}},
        // state unknown: images went out, no version could be read back
        {"EFGh",
         2,
         0,
         'A',
         "img",
         NODE_KNOWN | NODE_UPDATED,
         "EFGh 1.0",
         "EFGh 1.0",
         {3, 9000, 61000}},
        // failed: refused every image, its version is still known
        {"IJKl",
         3,
         0,
         'A',
         "img",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING,
         "IJKl 1.0",
         "IJKl 1.0",
         {2, 68, 900}},
        // current: the target version already
        {"MNOp",
         4,
         7,
         'B',
         "img",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE,
         "MNOp 2.0",
         "MNOp 2.0",
         {}},
        // skipped: no image for another version
        {"QRSt",
         5,
         0,
         'n',
         "",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE,
         "QRSt 1.0",
         "QRSt 1.0",
         {}},
        // skipped: outdated, not updated in this run
        {"UVWx",
         6,
         0,
         'A',
         "img",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING,
         "UVWx 1.0",
         "UVWx 1.0",
         {}},
        // updated, and a downgrade: brought to the package's lower version
        {"YZAb",
         7,
         0,
         'A',
         "img",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE | NODE_UPDATED | NODE_DOWNGRADE,
         "YZAb 2.10",
         "YZAb 2.0",
         {1, 1234, 2500}},
        // held back: a downgrade the site's rule refused
        {"CDEf",
         8,
         0,
         'A',
         "img",
         NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING | NODE_DOWNGRADE | NODE_HELD_BACK,
         "CDEf 3.0",
         "CDEf 3.0",
         {}},
    };
    for (const Setup& s : setups) {
        Node* n = pkg.add_node(s.name, s.addr, {}, s.image, s.kind);
        n->sub_addr = s.sub_addr;
    }
    Inventory inv = inventory_for(pkg.pkg);
    for (const Setup& s : setups) {
        kestro::NodeState& state = inv.state(add_known(inv, pkg.pkg, s.name));
        state.flags = s.flags;
        set_version(state.prev_version, s.before);
        set_version(state.cur_version, s.now);
        state.stats = s.stats;
    }
    kestro::Node other;
    other.set_name("b1f#");
    other.kind = '#';
    other.addr = 0x80000000;
    other.sub_addr = 0x10;
    kestro::NodeState& other_state = inv.state(inv.add_unknown(other));
    set_version(other_state.prev_version, "#boot 3");
    set_version(other_state.cur_version, "#boot 3");

    kestro::RunReport run;
    fake::Capture cap;
    kestro::report_outcomes(run, inv);
    kestro::report_outcomes(cap, inv);
    const kestro::OutcomeCounts counts = kestro::count_outcomes(inv);
    // The report keeps its own copies: later changes of the nodes' states are not its.
    for (const kestro::FoundNode& f : inv) set_version(inv.state(f).cur_version, "changed");
    json r = json::parse(kestro::report_json(run.record()));

    auto node = [](const char* name, char kind, uint32_t addr, uint32_t sub, json before,
                   json target, json after, const char* result, int attempts, uint64_t bytes,
                   double seconds, bool downgrade = false) {
        return json{{"name", name},
                    {"kind", std::string(1, kind)},
                    {"address", addr},
                    {"sub_address", sub},
                    {"version_before", before},
                    {"target_version", target},
                    {"version_after", after},
                    {"result", result},
                    {"cause", nullptr},
                    {"downgrade", downgrade},
                    {"attempts", attempts},
                    {"bytes_sent", bytes},
                    {"seconds", seconds}};
    };
    json want = json::array({
        node("ABCd", 'A', 1, 0, "ABCd 1.9", "ABCd 2.0", "ABCd 2.0", "updated", 1, 1234, 2.5),
        node("EFGh", 'A', 2, 0, "EFGh 1.0", "EFGh 2.0", nullptr, "state_unknown", 3, 9000, 61.0),
        node("IJKl", 'A', 3, 0, "IJKl 1.0", "IJKl 2.0", "IJKl 1.0", "failed", 2, 68, 0.9),
        node("MNOp", 'B', 4, 7, "MNOp 2.0", "MNOp 2.0", "MNOp 2.0", "current", 0, 0, 0.0),
        node("QRSt", 'n', 5, 0, "QRSt 1.0", "QRSt 2.0", "QRSt 1.0", "skipped", 0, 0, 0.0),
        node("UVWx", 'A', 6, 0, "UVWx 1.0", "UVWx 2.0", "UVWx 1.0", "skipped", 0, 0, 0.0),
        node("YZAb", 'A', 7, 0, "YZAb 2.10", "YZAb 2.0", "YZAb 2.0", "updated", 1, 1234, 2.5, true),
        node("CDEf", 'A', 8, 0, "CDEf 3.0", "CDEf 2.0", "CDEf 3.0", "held_back", 0, 0, 0.0, true),
        node("b1f#", '#', 0x80000000, 0x10, "#boot 3", nullptr, "#boot 3", "unknown", 0, 0, 0.0),
    });
    EXPECT_EQ(r["nodes"], want) << r["nodes"].dump(2);
    EXPECT_EQ(r["totals"], (json{{"updated", 2},
                                 {"current", 1},
                                 {"failed", 1},
                                 {"unknown", 1},
                                 {"skipped", 2},
                                 {"held_back", 1},
                                 {"downgraded", 1},
                                 {"state_unknown", 1}}));

    // The same counts as count_outcomes gives the summary, and one node event
    // for each line of the inventory in the event stream.
    EXPECT_EQ(r["totals"], (json{{"updated", counts.updated},
                                 {"current", counts.current},
                                 {"failed", counts.failed},
                                 {"unknown", counts.unknown},
                                 {"skipped", counts.skipped},
                                 {"held_back", counts.held_back},
                                 {"downgraded", counts.downgraded},
                                 {"state_unknown", counts.state_unknown}}));
    EXPECT_EQ(cap.types(), std::vector<std::string>(inv.size(), "node"));
    EXPECT_EQ(cap.err(), "");
}

// Every "cause" of both JSON Schemas lists exactly the words of the
// vocabulary (and null where a cause may be none).
TEST(CauseWords, BothSchemasListTheVocabulary) {
    std::vector<std::string> words;
    for (int c = 1; c <= static_cast<int>(kestro::Cause::out_of_memory); c++)
        words.emplace_back(kestro::cause_name(static_cast<kestro::Cause>(c)));
    EXPECT_EQ(kestro::cause_name(kestro::Cause::none), "none");
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), words.size());
    for (const char* schema : {"event-stream.schema.json", "run-report.schema.json"}) {
        SCOPED_TRACE(schema);
        std::ifstream f(std::string(KESTRO_SOURCE_DIR) + "/doc/" + schema);
        const json doc = json::parse(f);
        int found = 0;
        std::function<void(const json&)> walk = [&](const json& j) {
            if (j.is_array())
                for (const json& e : j) walk(e);
            if (!j.is_object()) return;
            for (const auto& [key, value] : j.items()) {
                if (key == "cause" && value.is_object() && value.contains("enum")) {
                    found++;
                    std::vector<std::string> listed;
                    for (const json& w : value["enum"])
                        if (!w.is_null()) listed.push_back(w.get<std::string>());
                    EXPECT_EQ(listed, words);
                }
                walk(value);
            }
        };
        walk(doc);
        EXPECT_GE(found, 2);
    }
}

// A package node whose version text was cut (longer than 63 characters) is
// one of the unknown nodes the inventory's warning counts: the totals count
// it there too, not among the skipped ones.
TEST(NodeOutcomes, UnknownCountAgreesWithTheInventoryWarning) {
    Package p;
    ASSERT_TRUE(p.parse_result.ok());
    const std::string long_version = "ABCd " + std::string(60, 'x');
    fake::Capture quiet;
    auto r = kestro::parse_inventory(quiet, "g01:" + long_version + "\nb04:XYZa 1.1\na02:%\nz\n",
                                     p.pkg, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->incomplete, 2);
    const kestro::OutcomeCounts counts = kestro::count_outcomes(r->nodes);
    EXPECT_EQ(counts.unknown, r->incomplete);
    EXPECT_EQ(counts.skipped, 0);
    EXPECT_EQ(counts.current, 1);
}

// A failed node's event names why it failed; no other outcome has a cause,
// not even a node given up once and brought up to date later.
TEST(NodeOutcomes, FailedNodesCarryTheirCause) {
    Package p;
    ASSERT_TRUE(p.parse_result.ok());
    Inventory inv = inventory_of(p.pkg, {"XYZa", "ABCd"});
    kestro::NodeState& xyz = inv.state(inv[0]);
    xyz.flags = NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE | NODE_UPDATED;
    set_text(xyz.cur_version, "XYZa 1.1");
    xyz.stats.attempts = 2;
    xyz.cause = kestro::Cause::node_no_answer;
    kestro::NodeState& abc = inv.state(inv[1]);
    abc.flags = NODE_KNOWN | NODE_VERSION_READ;
    set_text(abc.cur_version, "ABCd 1.9");
    abc.stats.attempts = 4;
    abc.cause = kestro::Cause::node_image_refused;

    fake::Capture cap;
    kestro::report_outcomes(cap, inv);
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(json::parse(cap.lines[0])["cause"], nullptr);
    EXPECT_EQ(json::parse(cap.lines[1])["result"], "failed");
    EXPECT_EQ(json::parse(cap.lines[1])["cause"], "node_image_refused");
    EXPECT_EQ(kestro::first_failure_cause(inv), kestro::Cause::node_image_refused);
    abc.flags |= NODE_UP_TO_DATE;
    EXPECT_EQ(kestro::first_failure_cause(inv), kestro::Cause::none);
}

// The report file is written whole; where it cannot be, the reason is
// reported as an error of the report.
TEST(RunReport, WrittenToItsFile) {
    proc::TempDir dir;
    kestro::RunReport run;
    run.report(event::Start{"view", "v1.dax", "serial", "/dev/ttyUSB1", "2026-12-17T05:01:02Z",
                            event::LineUsed{115200, "rtscts"}, ""});
    run.report(event::End{0, std::nullopt, 800});

    fake::Capture cap;
    const std::string path = dir.file("report.json");
    auto file = kestro::PendingFile::create(path);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(kestro::write_report(run.record(), *file, {}, cap));
    EXPECT_EQ(dir.read("report.json"), kestro::report_json(run.record()));
    EXPECT_EQ(cap.err(), "");

    // The folder went while the run went on: the rename finds nothing.
    const std::string folder = dir.file("gone");
    std::filesystem::create_directory(folder);
    const std::string lost = folder + "/report.json";
    auto doomed = kestro::PendingFile::create(lost);
    ASSERT_TRUE(doomed.ok());
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(kestro::write_report(run.record(), *doomed, {}, cap));
    const std::string head = "Error - writing the run report '" + lost + "': ";
    std::string err = cap.err();
    EXPECT_TRUE(err.starts_with(head) && err.ends_with("\n")) << err;
    ASSERT_EQ(cap.lines.size(), 1u);
    json line = json::parse(cap.lines[0]);
    EXPECT_EQ(line["type"], "error");
    EXPECT_EQ(line["kind"], "report");
}

}  // namespace
