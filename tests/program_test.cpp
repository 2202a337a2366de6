// Whole runs of the program against a scripted gateway on the fake link and
// a virtual clock: for each way a run ends, the sequence of its events and
// the last line of its event stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "tests/support/event_kinds.h"
#include "tests/support/fake_link.h"
#include "tests/support/process.h"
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
    explicit ScriptedGateway(Fault fault) : fault_(fault) {}

    void install(fake::FakeLink& link) {
        link.on_write = [this](fake::FakeLink& l, std::string_view w) { answer(l, w); };
    }

   private:
    void answer(fake::FakeLink& l, std::string_view w) {
        if (w.substr(0, kCommand.size()) == kCommand && w.size() > kCommand.size()) {
            command(l, w[kCommand.size()], w.substr(kCommand.size() + 1));
            return;
        }
        if (w.size() == 132 && w[0] == '\x01') {
            frames_++;
            if (target_ == "GWCa" && frames_ == 3) {
                if (fault_ == Fault::sigint_gwca) kestro::request_stop(SIGINT);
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
            case 'A':
                l.feed("g01:GWCa 2.00\na02:RLY2b 1.03\nb04:TMPc 3.1.9\nz\n");
                break;
            case 'Y':
                target_ = name_at(payload);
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
    int codes_ = 0;
    bool greeted_ = false;
    std::string target_;  // the node whose image goes out; empty: the controller's
    int frames_ = 0;
    const std::map<std::string, std::string> targets_ = {
        {"GWCa", "2.10"}, {"RLY2b", "1.04"}, {"TMPc", "3.2.1"}};
};

struct Outcome {
    int status = -1;
    bool link_opened = false;
    std::vector<json> events;
    std::string err;
};

class ProgramRun : public ::testing::Test {
   protected:
    void SetUp() override {
        unsetenv("KESTRO_ACCESS_CODE_1");
        unsetenv("KESTRO_ACCESS_CODE_2");
        unsetenv("KESTRO_TRUSTED_KEYS");
        dir_.write("bad.pub", "untrusted comment: not a key\nAAAA\n");
    }
    void TearDown() override { kestro::reset_stop(); }

    // A run with its event stream in `events` (none: events.jsonl in the
    // test's folder).
    Outcome run(Fault fault, strings args, std::string events = {}) {
        ScriptedGateway gateway(fault);
        Outcome r;
        char* err_text = nullptr;
        size_t err_size = 0;
        FILE* err = open_memstream(&err_text, &err_size);
        FILE* out = fopen("/dev/null", "w");
        FILE* in = fopen("/dev/null", "r");
        fake::VirtualClock clock;
        kestro::ProgramWorld world;
        world.in = in;
        world.out = out;
        world.out_fd = fileno(out);
        world.err = err;
        world.clock = &clock;
        world.terminal = false;
        world.open_link = [&](const kestro::LinkSettings&, kestro::Reporter& report, kestro::Clock&)
            -> kestro::Result<std::unique_ptr<kestro::Link>, kestro::LinkError> {
            r.link_opened = true;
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

    proc::TempDir dir_;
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
          {"state_unknown", 0}}},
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
          {"state_unknown", 0}}},
        {"busy console",
         Fault::busy,
         {},
         2,
         {"start", "package", "warning", "signature", "phase:unlock", "error", "end"},
         none},
        {"refused signature",
         Fault::none,
         {"--trusted-key", dir_.file("bad.pub")},
         8,
         {"start", "package", "error", "signature", "end"},
         none},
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
          {"state_unknown", 1}}},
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
          {"state_unknown", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestro::reset_stop();
        Outcome r = run(c.fault, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        ASSERT_FALSE(r.events.empty()) << r.err;
        EXPECT_EQ(ktest::event_kinds(r.events), c.kinds) << r.err;
        const json& last = r.events.back();
        EXPECT_EQ(last["type"], "end");
        EXPECT_EQ(last["exit_status"], c.status);
        EXPECT_EQ(last["totals"], c.totals);
        // The summary line says what the last event says.
        std::string summary = "--- Summary: " + last["outcome"].get<std::string>() +
                              " (exit status " + std::to_string(c.status) + "): ";
        EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
    }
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
        Outcome r = run(Fault::none, c.args, c.events);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(r.link_opened);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("--- Summary"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(good_events)) << "a stream begun for nothing";
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (strings{"bad.pub", "plain"})) << "no temporary file left";
}

// An event stream that runs out of room fails a run that went well: the
// report (written last but one) and the summary say so.
TEST_F(ProgramRun, StreamThatCannotBeWrittenFailsTheRun) {
    Outcome r = run(Fault::none, {"--json", dir_.file("report.json")}, "/dev/full");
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
