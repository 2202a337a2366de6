// Whole runs of the program against a scripted gateway on the fake link and
// a virtual clock: for each way a run ends, the sequence of its events and
// the last line of its event stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "tests/support/env_var.h"
#include "tests/support/event_kinds.h"
#include "tests/support/fake_link.h"
#include "tests/support/process.h"
#include "util/fd.h"
#include "util/stop.h"

namespace {

using nlohmann::json;
using strings = std::vector<std::string>;

const std::string kPackage = std::string(KESTRO_SOURCE_DIR) + "/examples/v21.dax";
constexpr std::string_view kCommand = "BOOT_GW_COMMAND:";

// What the scripted gateway does wrong, if anything.
enum class Fault {
    none,
    busy,          // another user holds the console
    sigint_gwca,   // a SIGINT arrives while GWCa's image goes out
    lost_at_gwca,  // the connection drops while GWCa's image goes out
};

// A gateway with the example package's three nodes at older versions: it
// answers the console codes, the boot loader's poll, the XMODEM frames, the
// protocol and inventory queries, the node updates and their version reads.
class ScriptedGateway {
   public:
    ScriptedGateway(Fault fault, std::string inventory)
        : fault_(fault), inventory_(std::move(inventory)) {}

    // The nodes sent an image ('Y'), in order.
    const strings& updated() const { return updated_; }

    // Fault::sigint_gwca: the signals that come while GWCa's image goes
    // out, when the sender's CAN CAN has gone out, and once the pause
    // before the controller's reset is over.
    std::vector<int> signals_in_image = {SIGINT};
    std::vector<int> signals_at_cancel;
    std::vector<int> signals_after_reset_pause;
    // What the clean-up did: the CAN CAN, the reset command after the first
    // signal, and every pause after it (ms).
    bool cancel_sent = false;
    bool reset_sent = false;
    std::vector<int64_t> pauses_after_stop;

    void install(fake::FakeLink& link) {
        link.on_write = [this](fake::FakeLink& l, std::string_view w) { answer(l, w); };
        auto& clock = dynamic_cast<fake::VirtualClock&>(link.clock());
        clock.on_sleep = [this, timeline = clock.on_sleep](int64_t ms) {
            if (timeline) timeline(ms);
            if (kestro::stop_signal() == 0) return;
            pauses_after_stop.push_back(ms);
            if (ms == 1200) deliver(signals_after_reset_pause);
        };
    }

   private:
    static void deliver(const std::vector<int>& signals) {
        for (int sig : signals) kestro::request_stop(sig);
    }

    void answer(fake::FakeLink& l, std::string_view w) {
        if (w == "\x18\x18") {
            cancel_sent = true;
            deliver(signals_at_cancel);
            return;
        }
        if (w.substr(0, kCommand.size()) == kCommand && w.size() > kCommand.size()) {
            command(l, w[kCommand.size()], w.substr(kCommand.size() + 1));
            return;
        }
        if (w.size() == 132 && w[0] == '\x01') {
            frames_++;
            if (target_ == "GWCa" && frames_ == 3) {
                if (fault_ == Fault::sigint_gwca) deliver(signals_in_image);
                if (fault_ == Fault::lost_at_gwca) {
                    l.feed_lost("the gateway closed the connection");
                    return;
                }
            }
            l.feed("\x06");
            return;
        }
        if (w == "\x04") {
            l.feed(target_.empty() ? "\x06" : "\x06z\n");
            return;
        }
        // The first access code.
        if (w.size() == 5 && w.back() == '\r' && codes_++ == 0) {
            if (fault_ == Fault::busy) l.feed("device is in use\r\n");
            return;
        }
        if (codes_ == 2 && !greeted_) {
            greeted_ = true;
            l.feed("\r\nKESTRO GW-200 console\r\n");
        }
    }

    void command(fake::FakeLink& l, char letter, std::string_view payload) {
        switch (letter) {
            case 'v':
                l.feed("ZEB boot 4.02\r\n");
                break;
            case 'u':
                target_.clear();
                frames_ = 0;
                l.feed("\x15\x15");  // the early NAK, then the receiver's first
                break;
            case 'P':
                l.feed("P02xz\n");
                break;
            case 'r':  // at the start too, into the boot loader
                if (kestro::stop_signal() != 0) reset_sent = true;
                break;
            case 'A':
                l.feed(inventory_);
                break;
            case 'Y':
                target_ = name_at(payload);
                updated_.push_back(target_);
                frames_ = 0;
                l.feed("k\x15");
                break;
            case 'V': {
                std::string name = name_at(payload);
                l.feed("g00:" + name + " " + targets_.at(name) + "\n");
                break;
            }
            default:
                break;
        }
    }

    static std::string name_at(std::string_view payload) {
        if (payload == std::string_view("\x01\x00", 2)) return "GWCa";
        if (payload == std::string_view("\x02\x00", 2)) return "RLY2b";
        return "TMPc";
    }

    Fault fault_;
    std::string inventory_;  // the reply to 'A'
    strings updated_;
    int codes_ = 0;
    bool greeted_ = false;
    std::string target_;  // the node whose image goes out; empty: the controller's
    int frames_ = 0;
    const std::map<std::string, std::string> targets_ = {
        {"GWCa", "2.10"}, {"RLY2b", "1.04"}, {"TMPc", "3.2.1"}};
};

const std::string kOlderNodes = "g01:GWCa 2.00\na02:RLY2b 1.03\nb04:TMPc 3.1.9\nz\n";

struct Outcome {
    int status = -1;
    bool cancel_sent = false;
    bool reset_sent = false;
    std::vector<int64_t> pauses_after_stop;
    std::vector<json> events;
    std::string err;
    strings updated;                           // the nodes sent an image
    std::optional<kestro::LinkSettings> link;  // as the link was opened; none: never opened
};

class ProgramRun : public ::testing::Test {
   protected:
    void SetUp() override {
        unsetenv("KESTRO_ACCESS_CODE_1");
        unsetenv("KESTRO_ACCESS_CODE_2");
        unsetenv("KESTRO_TRUSTED_KEYS");
        unsetenv("KESTRO_CONFIG");
        dir_.write("bad.pub", "untrusted comment: not a key\nAAAA\n");
        // A key in minisign's form that signed nothing here.
        dir_.write("key.pub",
                   "untrusted comment: minisign public key 0102030405060708\n"
                   "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico\n");
    }
    void TearDown() override { kestro::reset_stop(); }

    // `inventory`: the gateway's reply to 'A'; `keys`: the menu's input;
    // `events`: where the event stream goes (none: events.jsonl in the
    // test's folder).
    Outcome run(Fault fault, strings args, std::string inventory = kOlderNodes,
                std::string keys = "", std::string events = {}) {
        ScriptedGateway gateway(fault, std::move(inventory));
        if (set_up_gateway) set_up_gateway(gateway);
        char* err_text = nullptr;
        size_t err_size = 0;
        FILE* err = open_memstream(&err_text, &err_size);
        FILE* out = fopen("/dev/null", "w");
        FILE* in = keys.empty() ? fopen("/dev/null", "r") : fmemopen(keys.data(), keys.size(), "r");
        fake::VirtualClock clock;
        kestro::ProgramWorld world;
        world.in = in;
        world.out = out;
        world.out_fd = fileno(out);
        world.err = err;
        world.clock = &clock;
        world.terminal = false;
        // No host policy unless a test writes one here.
        world.policy_places = {dir_.file("etc/kestro.toml"), dir_.file("etc/trusted-keys.d")};
        Outcome r;
        world.open_link = [&](const kestro::LinkSettings& settings, kestro::Reporter& report,
                              kestro::Clock&)
            -> kestro::Result<std::unique_ptr<kestro::Link>, kestro::LinkError> {
            r.link = settings;
            auto link = std::make_unique<fake::FakeLink>(report);
            gateway.install(*link);
            return std::unique_ptr<kestro::Link>(std::move(link));
        };
        if (events.empty()) events = dir_.file("events.jsonl");
        strings argv = {"-x", "-p", "gw:10001", "--events", events};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(kPackage);
        std::vector<const char*> c_args;
        for (const std::string& a : argv) c_args.push_back(a.c_str());

        r.status = kestro::run_program(c_args, world);
        fclose(err);
        r.err.assign(err_text, err_size);
        r.updated = gateway.updated();
        r.cancel_sent = gateway.cancel_sent;
        r.reset_sent = gateway.reset_sent;
        r.pauses_after_stop = gateway.pauses_after_stop;
        free(err_text);
        fclose(out);
        fclose(in);
        if (!std::filesystem::is_regular_file(events)) return r;
        std::ifstream f(events);
        for (std::string line; std::getline(f, line);) r.events.push_back(json::parse(line));
        return r;
    }

    json read_json(const std::string& name) {
        std::ifstream f(dir_.file(name));
        return f ? json::parse(f) : json();
    }

    // The host's policy file at its default place.
    void write_default_policy(const std::string& text) {
        std::filesystem::create_directories(dir_.file("etc"));
        dir_.write("etc/kestro.toml", text);
    }

    proc::TempDir dir_;
    // Called on each run's gateway before the run.
    std::function<void(ScriptedGateway&)> set_up_gateway;
};

TEST_F(ProgramRun, EventsOfEachWayARunEnds) {
    const strings reaching_the_nodes = {"start",
                                        "package",
                                        "warning",
                                        "signature",
                                        "phase:unlock",
                                        "phase:controller",
                                        "progress",
                                        "phase:controller_found",
                                        "phase:protocol",
                                        "phase:inventory",
                                        "phase:configuration"};
    auto then = [&](strings rest) {
        strings all = reaching_the_nodes;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    const strings one_node = {"phase:node_update", "progress", "phase:node_verify"};
    strings update = then({});
    for (int i = 0; i < 3; i++) update.insert(update.end(), one_node.begin(), one_node.end());
    update.insert(update.end(), {"phase:reset", "node", "end"});

    struct Case {
        const char* name;
        Fault fault;
        strings args;
        int status;
        strings kinds;
        json totals;  // of the last line
        json cause;   // of the last line and the run report
    };
    const json none = nullptr;
    // A node whose image was cut off runs what nobody knows; the two after
    // it were not reached.
    const std::vector<Case> cases = {
        {"update",
         Fault::none,
         {},
         0,
         update,
         {{"updated", 3},
          {"current", 0},
          {"failed", 0},
          {"unknown", 0},
          {"skipped", 0},
          {"held_back", 0},
          {"downgraded", 0},
          {"state_unknown", 0}},
         none},
        {"view",
         Fault::none,
         {"-g", "v"},
         0,
         then({"phase:reset", "node", "end"}),
         {{"updated", 0},
          {"current", 0},
          {"failed", 0},
          {"unknown", 0},
          {"skipped", 3},
          {"held_back", 0},
          {"downgraded", 0},
          {"state_unknown", 0}},
         none},
        {"busy console",
         Fault::busy,
         {},
         2,
         {"start", "package", "warning", "signature", "phase:unlock", "error", "end"},
         none,
         "console_busy"},
        {"refused signature",
         Fault::none,
         {"--trusted-key", dir_.file("key.pub"), "--signature", dir_.file("missing.minisig")},
         8,
         {"start", "package", "error", "signature", "end"},
         none,
         "signature_refused"},
        // A setting to correct: the package is not even read.
        {"trusted key that is no key",
         Fault::none,
         {"--trusted-key", dir_.file("bad.pub")},
         1,
         {"start", "error", "end"},
         none,
         "usage_error"},
        {"SIGINT in an image",
         Fault::sigint_gwca,
         {},
         130,
         then({"phase:node_update", "progress", "error", "phase:reset", "node", "end"}),
         {{"updated", 0},
          {"current", 0},
          {"failed", 0},
          {"unknown", 0},
          {"skipped", 2},
          {"held_back", 0},
          {"downgraded", 0},
          {"state_unknown", 1}},
         "interrupted"},
        {"link lost in an image",
         Fault::lost_at_gwca,
         {},
         7,
         then({"phase:node_update", "progress", "error", "node", "end"}),
         {{"updated", 0},
          {"current", 0},
          {"failed", 0},
          {"unknown", 0},
          {"skipped", 2},
          {"held_back", 0},
          {"downgraded", 0},
          {"state_unknown", 1}},
         "link_lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestro::reset_stop();
        strings args = c.args;
        args.insert(args.end(), {"--json", dir_.file("report.json")});
        Outcome r = run(c.fault, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        ASSERT_FALSE(r.events.empty()) << r.err;
        EXPECT_EQ(ktest::event_kinds(r.events), c.kinds) << r.err;
        const json& last = r.events.back();
        EXPECT_EQ(last["type"], "end");
        EXPECT_EQ(last["exit_status"], c.status);
        EXPECT_EQ(last["totals"], c.totals);
        // The cause that decided the status: the end's, the report's and
        // that of the last error.
        EXPECT_EQ(last["cause"], c.cause);
        EXPECT_EQ(read_json("report.json")["cause"], c.cause);
        json last_error = nullptr;
        for (const json& e : r.events)
            if (e["type"] == "error") last_error = e["cause"];
        EXPECT_EQ(last_error, c.cause);
        // The summary line says what the last event says.
        std::string summary = "--- Summary: " + last["outcome"].get<std::string>() +
                              " (exit status " + std::to_string(c.status) + "): ";
        EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
    }
}

// GWCa runs 2.20, newer than the package's 2.10: updating it is a downgrade.
// It is named after the version report in every mode; the refuse rule holds
// it back (nothing goes to it, the run still succeeds), the menu declines it.
TEST_F(ProgramRun, DowngradeNamedUpdatedOrHeldBack) {
    const std::string newer_gwca = "g01:GWCa 2.20\na02:RLY2b 1.03\nb04:TMPc 3.1.9\nz\n";
    const std::string report =
        "GWCa 2.20 (to GWCa 2.10)\nRLY2b 1.03 (to RLY2b 1.04)\nTMPc 3.1.9 (to TMPc 3.2.1)\n";
    const std::string named = "GWCa 2.20 -> 2.10 is a downgrade";
    const std::string held = named + ": held back, downgrades are refused";
    struct Case {
        const char* name;
        strings args;
        std::string keys;
        strings updated;
        std::string warning;  // after the first version report
        std::string gwca_result;
        json totals;
        std::string summary;
    };
    auto totals = [](int updated, int skipped, int held_back, int downgraded) {
        return json{{"updated", updated},
                    {"current", 0},
                    {"failed", 0},
                    {"unknown", 0},
                    {"skipped", skipped},
                    {"held_back", held_back},
                    {"downgraded", downgraded},
                    {"state_unknown", 0}};
    };
    const std::vector<Case> cases = {
        {"update",
         {},
         "",
         {"GWCa", "RLY2b", "TMPc"},
         named,
         "updated",
         totals(3, 0, 0, 1),
         "3 updated (1 downgraded), 0 current, 0 failed, 0 unknown, "},
        {"update, downgrades refused",
         {"--no-downgrade"},
         "",
         {"RLY2b", "TMPc"},
         held,
         "held_back",
         totals(2, 0, 1, 0),
         "2 updated, 0 current, 0 failed, 0 unknown, 1 held back, "},
        {"view, downgrades refused",
         {"-g", "v", "--no-downgrade"},
         "",
         {},
         named,
         "skipped",
         totals(0, 3, 0, 0),
         "0 updated, 0 current, 0 failed, 0 unknown, 3 skipped, "},
        {"menu: the downgrade chosen",
         {"-g", "i"},
         "u1\ne",
         {"GWCa"},
         named,
         "updated",
         totals(1, 2, 0, 1),
         "1 updated (1 downgraded), 0 current, 0 failed, 0 unknown, 2 skipped, "},
        {"menu, downgrades refused: the choice declined, the next one taken",
         {"-g", "i", "--no-downgrade"},
         "u1\nu2\ne",
         {"RLY2b"},
         named,
         "held_back",
         totals(1, 1, 1, 0),
         "1 updated, 0 current, 0 failed, 0 unknown, 1 skipped, 1 held back, "},
        {"menu, downgrades refused: all but the downgrade",
         {"-g", "i", "--no-downgrade"},
         "u0\ne",
         {"RLY2b", "TMPc"},
         named,
         "held_back",
         totals(2, 0, 1, 0),
         "2 updated, 0 current, 0 failed, 0 unknown, 1 held back, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestro::reset_stop();
        strings args = c.args;
        args.insert(args.end(), {"--json", dir_.file("report.json")});
        Outcome r = run(Fault::none, args, newer_gwca, c.keys);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.updated, c.updated) << r.err;
        // The version report stands as it was; the warning follows it.
        EXPECT_NE(r.err.find("-- versions\n" + report + "Warning - " + c.warning + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("--- Summary: done (exit status 0): " + c.summary), std::string::npos)
            << r.err;
        // A menu choice of the downgrade names it again; refused, it is declined with it.
        if (!c.keys.empty() && c.gwca_result != "skipped") {
            const std::string chosen =
                "- choose node to update\n  0 - all\n  1 - GWCa\n"
                "  2 - RLY2b\n  3 - TMPc\nWarning - ";
            const std::string at_choice = c.gwca_result == "held_back" ? held : named;
            EXPECT_NE(r.err.find(chosen + at_choice + "\n"), std::string::npos) << r.err;
        }

        std::vector<json> warnings;
        json gwca;
        for (const json& e : r.events) {
            if (e["type"] == "warning" && e["kind"] == "downgrade") warnings.push_back(e);
            if (e["type"] == "node") {
                EXPECT_EQ(e["downgrade"], e["name"] == "GWCa") << e.dump();
                if (e["name"] == "GWCa") gwca = e;
            }
        }
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings.front()["message"], c.warning);
        EXPECT_EQ(gwca["result"], c.gwca_result) << gwca.dump();
        EXPECT_EQ(gwca["version_before"], "GWCa 2.20");
        EXPECT_EQ(gwca["version_after"], c.gwca_result == "updated" ? "GWCa 2.10" : "GWCa 2.20");
        EXPECT_EQ(r.events.back()["totals"], c.totals);

        // The run report says the same.
        std::ifstream f(dir_.file("report.json"));
        json rep = json::parse(f);
        EXPECT_EQ(rep["totals"], c.totals);
        ASSERT_EQ(rep["nodes"].size(), 3u);
        EXPECT_EQ(rep["nodes"][0]["name"], "GWCa");
        EXPECT_EQ(rep["nodes"][0]["result"], c.gwca_result);
        EXPECT_EQ(rep["nodes"][0]["downgrade"], true);
        EXPECT_EQ(rep["nodes"][1]["downgrade"], false);
    }
}

// Only the downgrade differs and it is refused: there is nothing to update,
// and the run says why instead of calling every node up to date.
TEST_F(ProgramRun, OnlyADowngradeHeldBack) {
    Outcome r =
        run(Fault::none, {"--no-downgrade"}, "g01:GWCa 2.20\na02:RLY2b 1.04\nb04:TMPc 3.2.1\nz\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.updated.empty()) << r.err;
    EXPECT_NE(r.err.find("--- Do updates\nno node to update: downgrades held back\n"
                         "--- Versions after update\n--- Configuration basic\n-- versions\n"
                         "GWCa 2.20 (to GWCa 2.10)\nRLY2b 1.04\nTMPc 3.2.1\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--- Summary: done (exit status 0): 0 updated, 2 current, 0 failed, "
                         "0 unknown, 1 held back, "),
              std::string::npos)
        << r.err;
}

// The site's settings: a policy file or a trusted key that cannot be used
// ends the run before the package is read (1); a policy that requires
// signatures refuses a package that has none it can check (8); either way
// the link is never opened. The report names the policy file read.
TEST_F(ProgramRun, SiteSettingsEndTheRunBeforeTheLink) {
    const std::string default_file = dir_.file("etc/kestro.toml");
    const std::string missing = dir_.file("missing.toml");
    dir_.write("typo.toml", "require_signature = true\ntrusted_key = [\"a.pub\"]\n");
    const std::string refused_kinds[] = {"start", "package", "error", "signature", "end"};
    struct Case {
        const char* name;
        std::string default_policy;  // empty: none at the default place
        std::optional<std::string> env_config;
        strings args;
        int status;
        strings kinds;
        std::string error;  // the error line, without "Error - "
        json policy_file;   // in the report
    };
    const Case cases[] = {
        {"signatures required, no key",
         "require_signature = true\n",
         std::nullopt,
         {},
         8,
         {refused_kinds, refused_kinds + 5},
         "package signature: signatures are required (require_signature in '" + default_file +
             "'), and no trusted key is configured",
         default_file},
        {"signatures required, a key in the default folder, no signature",
         "require_signature = true\n",
         std::nullopt,
         {},
         8,
         {refused_kinds, refused_kinds + 5},
         "package signature: no signature file '" + kPackage + ".minisig'",
         default_file},
        {"--config missing",
         "",
         std::nullopt,
         {"--config", missing},
         1,
         {"start", "error", "end"},
         "cannot read the policy file '" + missing + "' (from --config): No such file or directory",
         nullptr},
        {"KESTRO_CONFIG with a typo",
         "",
         dir_.file("typo.toml"),
         {},
         1,
         {"start", "error", "end"},
         dir_.file("typo.toml") +
             ":2: unknown key 'trusted_key' (the keys are trusted_keys, trusted_keys_dir, "
             "require_signature, downgrade, serial, wait_limit, byte_limit, revoked_keys, "
             "signatures_required, require_expiry, expiry_warning_days, minimum_versions)",
         nullptr},
        {"trusted key missing",
         "",
         std::nullopt,
         {"--trusted-key", dir_.file("nope.pub")},
         1,
         {"start", "error", "end"},
         "trusted key: cannot read public key file '" + dir_.file("nope.pub") +
             "': No such file or directory",
         nullptr},
        {"trusted key that is no key",
         "",
         std::nullopt,
         {"--trusted-key", dir_.file("bad.pub")},
         1,
         {"start", "error", "end"},
         "trusted key: malformed public key file '" + dir_.file("bad.pub") +
             "': line 2: wrong length (3 bytes, expected 42)",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestro::reset_stop();
        std::filesystem::remove_all(dir_.file("etc"));
        if (!c.default_policy.empty()) write_default_policy(c.default_policy);
        if (std::string(c.name).find("default folder") != std::string::npos) {
            std::filesystem::create_directories(dir_.file("etc/trusted-keys.d"));
            std::filesystem::copy_file(dir_.file("key.pub"), dir_.file("etc/trusted-keys.d/k.pub"));
        }
        ktest::EnvVar env("KESTRO_CONFIG", c.env_config);
        strings args = c.args;
        args.insert(args.end(), {"--json", dir_.file("r.json")});
        Outcome r = run(Fault::none, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(ktest::event_kinds(r.events), c.kinds) << r.err;
        EXPECT_NE(r.err.find("\nError - " + c.error + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(r.link) << "the link was opened";
        json report = json::parse(dir_.read("r.json"));
        EXPECT_EQ(report["policy_file"], c.policy_file);
        EXPECT_EQ(report["exit_status"], c.status);
    }
}

// A policy for the serial line does not reach a plain telnet link; its wait
// and byte limits do, and the log names the file.
TEST_F(ProgramRun, PolicyFileReachesTheLink) {
    dir_.write("site.toml", "wait_limit = 30000\nbyte_limit = 2048\n[serial]\nbaud = 9600\n");
    Outcome r = run(Fault::none, {"-g", "v", "--config", dir_.file("site.toml")});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.link);
    EXPECT_EQ(r.link->wait_limits.deadline_ms, 30000);
    EXPECT_EQ(r.link->wait_limits.byte_budget, 2048u);
    EXPECT_EQ(r.link->line.baud, 115200u);
    EXPECT_NE(r.err.find("\nPolicy file '" + dir_.file("site.toml") + "' (--config)\n"),
              std::string::npos)
        << r.err;
}

// A stop in the middle of GWCa's image: the report and the stream say that
// GWCa's state is unknown (no version was read back after it took image
// bytes); the nodes never reached keep the versions found.
TEST_F(ProgramRun, StopInAnImageLeavesItsNodeUnknown) {
    Outcome r = run(Fault::sigint_gwca, {"--json", dir_.file("report.json")});
    EXPECT_EQ(r.status, 130) << r.err;
    json report = read_json("report.json");
    ASSERT_TRUE(report.is_object()) << r.err;
    std::vector<json> streamed;
    for (const json& e : r.events)
        if (e["type"] == "node") streamed.push_back(e);
    ASSERT_EQ(report["nodes"].size(), 3u);
    ASSERT_EQ(streamed.size(), 3u);
    struct Want {
        const char* name;
        json after;
        const char* result;
    };
    const Want want[] = {{"GWCa", nullptr, "state_unknown"},
                         {"RLY2b", "RLY2b 1.03", "skipped"},
                         {"TMPc", "TMPc 3.1.9", "skipped"}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(want[i].name);
        for (const json& node : {report["nodes"][i], streamed[i]}) {
            EXPECT_EQ(node["name"], want[i].name);
            EXPECT_EQ(node["version_after"], want[i].after);
            EXPECT_EQ(node["result"], want[i].result);
        }
    }
    EXPECT_EQ(report["totals"]["state_unknown"], 1);
    EXPECT_EQ(report["exit_status"], 130);
    EXPECT_NE(r.err.find("0 failed, 0 unknown, 2 skipped, 1 at unknown state"), std::string::npos)
        << r.err;
}

// Operators press Ctrl-C twice by habit. A second signal, whenever it
// comes, only skips the clean-up's pauses (1200 ms and 400 ms around the
// reset): the cancel, the reset, the report and the end event still go
// out. A third gives the clean-up up at once. The status is always the
// first signal's, and the report is always written.
TEST_F(ProgramRun, MoreSignalsHurryTheCleanUpThenGiveItUp) {
    struct Case {
        const char* name;
        std::vector<int> in_image, at_cancel, after_reset_pause;
        bool reset_sent;
        std::vector<int64_t> pauses;  // after the first signal
    };
    const std::vector<Case> cases = {
        {"one signal", {SIGINT}, {}, {}, true, {1200, 400}},
        {"second before the clean-up", {SIGINT, SIGTERM}, {}, {}, true, {}},
        {"second as the clean-up begins", {SIGINT}, {SIGINT}, {}, true, {}},
        {"second in the pause before the reset", {SIGINT}, {}, {SIGHUP}, true, {1200}},
        {"third before the clean-up", {SIGINT, SIGTERM, SIGTERM}, {}, {}, false, {}},
        {"second and third as the clean-up begins", {SIGINT}, {SIGTERM, SIGHUP}, {}, false, {}},
        {"second and third in the pause before the reset",
         {SIGINT},
         {},
         {SIGTERM, SIGHUP},
         false,
         {1200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestro::reset_stop();
        set_up_gateway = [&](ScriptedGateway& g) {
            g.signals_in_image = c.in_image;
            g.signals_at_cancel = c.at_cancel;
            g.signals_after_reset_pause = c.after_reset_pause;
        };
        const std::string report_path = dir_.file("report.json");
        std::filesystem::remove(report_path);
        Outcome r = run(Fault::sigint_gwca, {"--json", report_path});
        EXPECT_EQ(r.status, 130) << r.err;
        // Two signals before the first safe point: nothing more goes out.
        EXPECT_EQ(r.cancel_sent, c.in_image.size() < 3);
        EXPECT_EQ(r.reset_sent, c.reset_sent) << r.err;
        EXPECT_EQ(r.pauses_after_stop, c.pauses);
        json report = read_json("report.json");
        ASSERT_TRUE(report.is_object()) << r.err;
        EXPECT_EQ(report["exit_status"], 130);
        EXPECT_EQ(report["totals"]["state_unknown"], 1);
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events.back()["type"], "end");
        EXPECT_EQ(r.events.back()["exit_status"], 130);
        EXPECT_NE(r.err.find("Error - interrupted by SIGINT, stopping.\n"), std::string::npos)
            << r.err;
    }
}

// A report or a stream that cannot be made ends the run before the link is
// opened. The tests run as root: only targets that no permission lets be
// made prove anything.
TEST_F(ProgramRun, TargetsThatCannotBeMadeEndTheRunFirst) {
    dir_.write("plain", "a regular file");
    const std::string good_events = dir_.file("events.jsonl");
    struct Case {
        const char* what;
        strings args;
        std::string events;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"report in a missing folder",
         {"--json", dir_.file("missing/report.json")},
         good_events,
         "Error - creating the run report '" + dir_.file("missing/report.json") + "'!"},
        {"report under a regular file",
         {"--json", dir_.file("plain/report.json")},
         good_events,
         "Error - creating the run report '" + dir_.file("plain/report.json") + "'!"},
        {"report over a folder",
         {"--json", dir_.path},
         good_events,
         "Error - creating the run report '" + dir_.path + "'!"},
        {"stream in a missing folder",
         {},
         dir_.file("missing/events.jsonl"),
         "Error - opening event stream '" + dir_.file("missing/events.jsonl") + "'!"},
        {"stream under a regular file",
         {},
         dir_.file("plain/events.jsonl"),
         "Error - opening event stream '" + dir_.file("plain/events.jsonl") + "'!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(good_events);
        Outcome r = run(Fault::none, c.args, kOlderNodes, "", c.events);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(r.link);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("--- Summary"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(good_events)) << "a stream begun for nothing";
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (strings{"bad.pub", "key.pub", "plain"})) << "no temporary file left";
}

// A FIFO whose reader is there but takes nothing, its pipe already full:
// the stream's first line has to wait for it.
struct StalledFifo {
    std::string path;
    kestro::OwnedFd reader{-1};
    kestro::OwnedFd writer{-1};

    explicit StalledFifo(std::string at) : path(std::move(at)) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        reader = kestro::OwnedFd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        writer = kestro::OwnedFd{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
        const std::string block(4096, 'x');
        while (::write(writer.fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN);
    }
};

// A stream whose reader takes nothing holds the run up no longer than the
// wait limit: the stream is given up, the run goes on and fails at its end.
// A stop requested while a line waits ends the run with 128 + the signal.
TEST_F(ProgramRun, StalledStreamReaderHoldsNothingUp) {
    {
        StalledFifo fifo(dir_.file("stalled.fifo"));
        Outcome r = run(Fault::none, {"--wait-limit", "100"}, kOlderNodes, "", fifo.path);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error - writing the event stream '" + fifo.path +
                             "': the reader took nothing for 100 ms\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("--- Summary: failed (exit status 1): 3 updated"), std::string::npos)
            << r.err;
    }
    {
        StalledFifo fifo(dir_.file("stopped.fifo"));
        kestro::request_stop(SIGINT);
        Outcome r = run(Fault::none, {"--wait-limit", "100"}, kOlderNodes, "", fifo.path);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_NE(r.err.find("Error - interrupted by SIGINT, stopping.\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("--- Loading"), std::string::npos) << "stopped at the first line";
    }
}

// An event stream that runs out of room fails a run that went well: the
// report (written last but one) and the summary say so.
TEST_F(ProgramRun, StreamThatCannotBeWrittenFailsTheRun) {
    Outcome r =
        run(Fault::none, {"--json", dir_.file("report.json")}, kOlderNodes, "", "/dev/full");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error - writing the event stream '/dev/full': No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--- Summary: failed (exit status 1): 3 updated"), std::string::npos)
        << r.err;
    json report = read_json("report.json");
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["outcome"], "failed");
    EXPECT_EQ(report["totals"]["updated"], 3);
    EXPECT_EQ(report["error"], "writing the event stream '/dev/full': No space left on device");
}

// A tmpfs of its own, filled to the last byte, for a report that cannot be
// written; unmounted when the test ends.
class FullFolder {
   public:
    explicit FullFolder(const std::string& path) : path_(path) {
        std::filesystem::create_directory(path);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!mounted_) return;
        std::ofstream fill(path + "/fill");
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
    ~FullFolder() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    FullFolder(const FullFolder&) = delete;
    FullFolder& operator=(const FullFolder&) = delete;
    bool mounted() const { return mounted_; }

   private:
    std::string path_;
    bool mounted_ = false;
};

// A report that finds no room: the run's status becomes 1, the error comes
// before the last event, which says so, and no temporary file is left.
TEST_F(ProgramRun, ReportThatCannotBeWrittenFailsTheRun) {
    const std::string folder = dir_.file("full");
    FullFolder full(folder);
    if (!full.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    Outcome r = run(Fault::none, {"--json", folder + "/report.json"});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_GE(r.events.size(), 2u);
    const json& error = r.events[r.events.size() - 2];
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["kind"], "report");
    EXPECT_EQ(error["message"],
              "writing the run report '" + folder + "/report.json': No space left on device");
    const json& end = r.events.back();
    EXPECT_EQ(end["type"], "end");
    EXPECT_EQ(end["exit_status"], 1);
    EXPECT_EQ(end["outcome"], "failed");
    EXPECT_EQ(end["totals"]["updated"], 3);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, strings{"fill"});
}

}  // namespace
