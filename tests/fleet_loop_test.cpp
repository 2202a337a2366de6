// kestro-fleet's run loop on a fake supervisor and the virtual clock: each
// gateway's attempts are a script (how long each runs, how it ends), signals
// come at chosen times, and the test reads the timeline of what the loop
// did, to the millisecond. Then the commands the supervisors start, and the
// processes' supervisor with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fleet/loop.h"
#include "fleet/supervisor.h"
#include "tests/support/fake_link.h"
#include "tests/support/process.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/stop.h"

// The scenarios are written with designated initializers, naming only what
// each one sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro::fleet {
namespace {

using Timeline = std::vector<std::string>;

// One scripted run of a gateway: how many virtual milliseconds it lasts and the exit status it
// ends with.
struct Attempt {
    int64_t ms = 0;  // how long it runs
    int status = 0;  // and how it ends
};

// Runs played from a script on the virtual clock. A SIGTERM ends a run
// (with 128 + SIGTERM) after its clean-up time, unless it ignores it; a
// SIGKILL ends it at once.
class FakeSupervisor final : public Supervisor {
   public:
    // The clock, timeline and names are held by reference and must outlive the supervisor; names
    // are indexed by run number.
    FakeSupervisor(fake::VirtualClock& clock, Timeline& timeline,
                   const std::vector<std::string>& names)
        : clock_(clock), timeline_(timeline), names_(names) {}

    // Attempts left for each gateway name; start takes them from the front, one per start.
    std::map<std::string, std::vector<Attempt>> script;
    // A name listed here makes every start fail with this errno and leaves its script untouched.
    std::map<std::string, int> start_error;  // the errno of a start that fails
    // Times are milliseconds after this supervisor was built; several signals at one time come out
    // in the order they were added.
    std::multimap<int64_t, int> signals;     // to come: at ms, the signal
    // Runs of these gateways are not ended by SIGTERM, only by SIGKILL.
    std::set<std::string> ignores_term;
    // How long a run takes to end after SIGTERM; in the stop scenario, a SIGTERM at 2000 ends the
    // runs at 2300.
    int64_t term_ms = 300;

    // Returns 0 or an errno as a real start would. The folder check catches a loop that starts one
    // run with another run's command.
    int start(size_t run, const GatewayCommand& command) override {
        const std::string& name = names_.at(run);
        EXPECT_EQ(command.folder, "/fleet/" + name) << "the command of another run";
        if (auto e = start_error.find(name); e != start_error.end()) return e->second;
        auto& attempts = script[name];
        // Starting more often than scripted counts as a failure and fails the start with EIO, so
        // the loop cannot run on with attempts that were never written.
        if (attempts.empty()) {
            ADD_FAILURE() << name << " started more often than its script says";
            return EIO;
        }
        // The run ends at the start time plus its scripted duration, keyed by run number.
        running_[run] = {now() + attempts.front().ms, attempts.front().status};
        attempts.erase(attempts.begin());
        return 0;
    }

    // Finds the next thing due, the earliest run end or pending signal, and jumps the virtual
    // clock there; until_ms is absolute and is converted to this supervisor's time. A deadline
    // that comes strictly earlier returns an empty wake at the deadline; on a tie the events are
    // delivered.
    std::optional<Wake> wait(std::optional<int64_t> until_ms) override {
        std::optional<int64_t> next;
        for (const auto& [run, end] : running_)
            if (end.at && (!next || *end.at < *next)) next = end.at;
        if (!signals.empty() && (!next || signals.begin()->first < *next))
            next = signals.begin()->first;
        const std::optional<int64_t> until =
            until_ms ? std::optional<int64_t>(*until_ms - base_ms()) : std::nullopt;
        // With nothing running, no signals to come and no deadline, a real wait would never
        // return; the failure is recorded and nullopt returned instead.
        if (!next && !until) {
            ADD_FAILURE() << "waits at " << now() << " ms for what never comes";
            return std::nullopt;
        }
        EXPECT_TRUE(!until || *until >= now()) << "a wait until a time gone by";
        Wake wake;
        if (until && (!next || *until < *next)) {
            clock_.set_us((base_ms() + *until) * 1000);
            return wake;
        }
        // Every signal and run end due by the new time goes into one wake, so things that happen
        // at the same millisecond arrive together.
        clock_.set_us((base_ms() + *next) * 1000);
        while (!signals.empty() && signals.begin()->first <= now()) {
            wake.signals.push_back(signals.begin()->second);
            signals.erase(signals.begin());
        }
        // erase returns the next element, so the loop advances only when nothing was erased.
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->second.at && *it->second.at <= now()) {
                wake.ended.push_back({it->first, it->second.status});
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        return wake;
    }

    // The timeline line reads SIGKILL for SIGKILL and SIGTERM for any other signal. SIGKILL ends
    // every run at once with 128 + SIGKILL (137). SIGTERM ends each run that does not ignore it
    // term_ms later, unless it was already due to end sooner, keeping the earlier end and its
    // status; in the SIGHUP scenario b ends at 800 with 143.
    void signal_all(int signal) override {
        timeline_.push_back(std::to_string(now()) + (signal == SIGKILL ? " SIGKILL" : " SIGTERM"));
        for (auto& [run, end] : running_) {
            if (signal == SIGKILL) {
                end = {now(), 128 + SIGKILL};
            } else if (signal == SIGTERM && !ignores_term.contains(names_.at(run))) {
                const int64_t at = now() + term_ms;
                if (!end.at || at < *end.at) end = {at, 128 + SIGTERM};
            }
        }
    }

   private:
    struct End {
        std::optional<int64_t> at;  // never, for one that ignored SIGTERM
        int status = 0;
    };
    // The clock's milliseconds at construction; script and signal times are counted from here.
    int64_t base_ms() const { return start_us_ / 1000; }
    int64_t now() const { return clock_.now_us() / 1000 - base_ms(); }

    fake::VirtualClock& clock_;
    // Initialised from clock_, which works only because clock_ is declared, and so bound, first.
    const int64_t start_us_ = clock_.now_us();
    Timeline& timeline_;
    const std::vector<std::string>& names_;
    // Runs started and not yet delivered as ended, with when and how each will end.
    std::map<size_t, End> running_;
};

// What the loop tells, on the same timeline.
class Recorder final : public LoopObserver {
   public:
    // Writes the loop's reports to the same timeline as the supervisor, in milliseconds after its
    // own construction.
    Recorder(fake::VirtualClock& clock, Timeline& timeline, const std::vector<std::string>& names)
        : clock_(clock), timeline_(timeline), names_(names) {}

    // started checks that starting came first for the same attempt, so the loop must announce each
    // attempt before it reports it started.
    void starting(size_t run, uint32_t attempt, int64_t) override { prepared_[run] = attempt; }
    void started(size_t run, uint32_t attempt, int64_t now_ms) override {
        EXPECT_EQ(prepared_[run], attempt) << "started without being prepared";
        // Attempts after the first carry their number, as in "start a#2".
        say(now_ms,
            "start " + names_[run] + (attempt > 1 ? "#" + std::to_string(attempt) : std::string()));
    }
    // The status is what the loop made of the errno: 127 for ENOENT, 126 for ENOEXEC or EACCES in
    // the scenarios.
    void start_failed(size_t run, int status, int, int64_t now_ms) override {
        say(now_ms, "cannot start " + names_[run] + ": " + std::to_string(status));
    }
    // held gets no time, so it reads the clock; hold_text is given the canary's name for holds
    // that mention it.
    void held(size_t run, const Hold& why) override {
        say(now(), "held " + names_[run] + ": " + hold_text(why, names_[why.canary]));
    }
    void ended(size_t run, int status, bool retry, int64_t now_ms) override {
        say(now_ms, "end " + names_[run] + " " + std::to_string(status) + (retry ? ", retry" : ""));
    }
    void retry_cancelled(size_t run, int status, int64_t now_ms) override {
        say(now_ms, "cancelled " + names_[run] + " " + std::to_string(status));
    }
    void stopping(int signal, int64_t now_ms) override {
        say(now_ms, "stop " + signal_name(signal));
    }
    // Ticks are logged only when asked for, so the scenario timelines hold no tick lines.
    void tick(int64_t now_ms) override {
        if (ticks) say(now_ms, "tick");
    }
    bool ticks = false;

   private:
    // Absolute milliseconds; say takes off the start.
    int64_t now() const { return clock_.now_us() / 1000; }
    void say(int64_t now_ms, const std::string& what) {
        timeline_.push_back(std::to_string(now_ms - start_ms_) + " " + what);
    }

    fake::VirtualClock& clock_;
    const int64_t start_ms_ = clock_.now_us() / 1000;
    Timeline& timeline_;
    const std::vector<std::string>& names_;
    std::map<size_t, uint32_t> prepared_;
};

// A gateway of a scenario; the host groups gateways for the per-host limit.
struct Gw {
    std::string name;
    std::string host;
};

// One loop scenario: the rules, the gateways in rollout order, the fake supervisor's script,
// signals, ignorers and start errors, the timeline expected and the signal run should return (0 if
// none stopped it).
struct Scenario {
    const char* what;
    RolloutRules rules;
    std::vector<Gw> gateways;
    std::map<std::string, std::vector<Attempt>> script;
    std::multimap<int64_t, int> signals;
    std::set<std::string> ignores_term;
    std::map<std::string, int> start_error;
    Timeline timeline;
    int stopped_by = 0;
};

// In the first scenario there is one job: a ends with 7 at 1000 and is retried, b takes the job
// from 1000 to 3000, and a#2 starts at 6000, which is 1000 plus the 5000 delay. Status 7 is
// retried and 2 is not. In the stop scenario the SIGINT at 2000 sends SIGTERM at once and the
// SIGTERM at 2100 adds no line. In the kill scenario SIGKILL comes at 10500, which is 10000 after
// the SIGHUP.
const std::vector<Scenario> scenarios = {
    {.what = "a lost link runs again after its delay; the wait holds no job",
     .rules = {.jobs = 1, .retries = 2, .retry_delay_ms = 5000},
     .gateways = {{"a", "h1"}, {"b", "h2"}},
     .script = {{"a", {{1000, 7}, {500, 7}, {250, 0}}}, {"b", {{2000, 0}}}},
     .timeline = {"0 start a", "1000 end a 7, retry", "1000 start b", "3000 end b 0",
                  "6000 start a#2", "6500 end a 7, retry", "11500 start a#3", "11750 end a 0"}},
    {.what = "the retries spent, a lost link ends the gateway; other failures never retry",
     .rules = {.jobs = 2, .retries = 1, .retry_delay_ms = 100},
     .gateways = {{"a", "h1"}, {"b", "h2"}},
     .script = {{"a", {{10, 7}, {10, 7}}}, {"b", {{10, 2}}}},
     .timeline = {"0 start a", "0 start b", "10 end a 7, retry", "10 end b 2", "110 start a#2",
                  "120 end a 7"}},
    {.what = "a failed canary holds the others back",
     .rules = {.jobs = 4, .canary = 1},
     .gateways = {{"a", "h1"}, {"b", "h2"}, {"c", "h3"}},
     .script = {{"a", {{700, 2}}}},
     .timeline = {"0 start a", "700 end a 2", "700 held b: canary a ended with exit status 2",
                  "700 held c: canary a ended with exit status 2"}},
    {.what = "the others start once every canary succeeded",
     .rules = {.jobs = 4, .canary = 2},
     .gateways = {{"a", "h1"}, {"b", "h2"}, {"c", "h3"}},
     .script = {{"a", {{700, 0}}}, {"b", {{300, 0}}}, {"c", {{100, 0}}}},
     .timeline = {"0 start a", "0 start b", "300 end b 0", "700 end a 0", "700 start c",
                  "800 end c 0"}},
    {.what = "a spent failure budget starts nothing more; the running ones finish",
     .rules = {.jobs = 2, .max_failures = 1},
     .gateways = {{"a", "h1"}, {"b", "h2"}, {"c", "h3"}, {"d", "h4"}},
     .script = {{"a", {{100, 1}}}, {"b", {{900, 0}}}},
     .timeline = {"0 start a", "0 start b", "100 end a 1",
                  "100 held c: failure budget spent: 1 failed",
                  "100 held d: failure budget spent: 1 failed", "900 end b 0"}},
    {.what = "one run at a time through a device server; another host is not held up",
     .rules = {.jobs = 4, .per_host = 1},
     .gateways = {{"a", "srv"}, {"b", "srv"}, {"c", "other"}},
     .script = {{"a", {{400, 0}}}, {"b", {{100, 0}}}, {"c", {{50, 0}}}},
     .timeline = {"0 start a", "0 start c", "50 end c 0", "400 end a 0", "400 start b",
                  "500 end b 0"}},
    {.what = "a stop while a retry waits: the retry is cancelled, the running runs get SIGTERM",
     .rules = {.jobs = 2, .retries = 1, .retry_delay_ms = 60'000},
     .gateways = {{"a", "h1"}, {"b", "h2"}, {"c", "h3"}, {"d", "h4"}},
     .script = {{"a", {{1000, 7}}}, {"b", {{100'000, 0}}}, {"c", {{100'000, 0}}}},
     .signals = {{2000, SIGINT}, {2100, SIGTERM}},
     .timeline = {"0 start a", "0 start b", "1000 end a 7, retry", "1000 start c",
                  "2000 stop SIGINT", "2000 SIGTERM", "2000 cancelled a 143",
                  "2000 held d: the fleet was stopped", "2300 end b 143", "2300 end c 143"},
     .stopped_by = SIGINT},
    {.what = "a run that ignores its SIGTERM is killed when the grace is over",
     .rules = {.jobs = 2},
     .gateways = {{"a", "h1"}, {"b", "h2"}},
     .script = {{"a", {{100'000, 0}}}, {"b", {{100'000, 0}}}},
     .signals = {{500, SIGHUP}},
     .ignores_term = {"a"},
     .timeline = {"0 start a", "0 start b", "500 stop SIGHUP", "500 SIGTERM", "800 end b 143",
                  "10500 SIGKILL", "10500 end a 137"},
     .stopped_by = SIGHUP},
    {.what = "a run that cannot start ends at once and frees its place",
     .rules = {.jobs = 1, .retries = 3},
     .gateways = {{"a", "h1"}, {"b", "h2"}, {"c", "h3"}},
     .script = {{"c", {{100, 0}}}},
     .start_error = {{"a", ENOENT}, {"b", ENOEXEC}},
     .timeline = {"0 cannot start a: 127", "0 cannot start b: 126", "0 start c", "100 end c 0"}},
    {.what = "a run that cannot start is a failure of the budget",
     .rules = {.jobs = 1, .max_failures = 1},
     .gateways = {{"a", "h1"}, {"b", "h2"}},
     .start_error = {{"a", EACCES}},
     .timeline = {"0 cannot start a: 126", "0 held b: failure budget spent: 1 failed"}},
};

// Lets gtest name a failing scenario by its description.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.what;
}

class FleetLoopScenario : public ::testing::TestWithParam<Scenario> {};

// Every target gets its gateway's host, and every command gets the folder "/fleet/<name>" that the
// fake's start checks.
TEST_P(FleetLoopScenario, Timeline) {
    const Scenario& s = GetParam();
    SCOPED_TRACE(s.what);
    fake::VirtualClock clock;
    Timeline timeline;
    std::vector<std::string> names;
    std::vector<RolloutTarget> targets;
    std::vector<GatewayCommand> commands;
    for (const Gw& g : s.gateways) {
        names.push_back(g.name);
        targets.push_back({g.host, false});
        commands.push_back({{"kestro_up", g.name}, "/fleet/" + g.name});
    }
    // The supervisor and recorder are both built before any virtual time passes, so their zeros
    // are the same instant.
    FakeSupervisor runs(clock, timeline, names);
    runs.script = s.script;
    runs.signals = s.signals;
    runs.ignores_term = s.ignores_term;
    runs.start_error = s.start_error;
    Recorder recorder(clock, timeline, names);
    Rollout rollout(s.rules, targets);

    // run returns the signal that stopped the fleet, or 0.
    const int stopped_by = FleetLoop(rollout, commands, runs, clock, recorder).run();

    EXPECT_EQ(timeline, s.timeline);
    EXPECT_EQ(stopped_by, s.stopped_by);
    // Afterwards every gateway is settled and every scripted attempt has been used.
    EXPECT_TRUE(rollout.finished());
    for (const auto& [name, left] : runs.script)
        EXPECT_TRUE(left.empty()) << name << " has attempts left in its script";
}

// Tests are named by index, because the descriptions hold spaces and punctuation that gtest names
// cannot.
INSTANTIATE_TEST_SUITE_P(FleetLoop, FleetLoopScenario, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return "Case" + std::to_string(info.index);
                         });

// With tick_ms 200 the observer is called at 200 and 400 while a runs, and once more at 500 when
// it ends.
TEST(FleetLoop, TheObserverLooksEveryTickWhileRunsGo) {
    fake::VirtualClock clock;
    Timeline timeline;
    const std::vector<std::string> names = {"a"};
    const std::vector<GatewayCommand> commands = {{{"kestro_up", "a"}, "/fleet/a"}};
    FakeSupervisor runs(clock, timeline, names);
    runs.script = {{"a", {{500, 0}}}};
    Recorder recorder(clock, timeline, names);
    recorder.ticks = true;
    Rollout rollout({.jobs = 1}, {{"h", false}});
    FleetLoop(rollout, commands, runs, clock, recorder, {.tick_ms = 200}).run();
    EXPECT_EQ(timeline, (Timeline{"0 start a", "200 tick", "400 tick", "500 end a 0", "500 tick"}));
}

// The dry-run supervisor only writes down each command's shell text; "/out/c b" checks that a
// folder with a space is quoted.
TEST(FleetLoop, TheDryRunStartsEveryGatewayOnceInTheRolloutsOrder) {
    // Canaries first and one run per device server: the commands are still
    // all written down, each once.
    DryRunSupervisor dry;
    fake::VirtualClock clock;
    LoopObserver quiet;
    std::vector<GatewayCommand> commands = {{{"/bin/kestro_up", "a"}, "/out/a"},
                                            {{"/bin/kestro_up", "b"}, "/out/b"},
                                            {{"/bin/kestro_up", "c"}, "/out/c b"}};
    Rollout rollout({.jobs = 3, .canary = 1, .per_host = 1},
                    {{"srv", false}, {"srv", false}, {"other", false}});
    // Despite the canary and the one-per-host rule, every gateway is attempted once and ends with
    // 0; an index never started has no command.
    EXPECT_EQ(FleetLoop(rollout, commands, dry, clock, quiet).run(), 0);
    for (size_t i = 0; i < commands.size(); ++i) {
        ASSERT_NE(dry.command(i), nullptr) << i;
        EXPECT_EQ(*dry.command(i), shell_text(commands[i]));
        EXPECT_EQ(rollout.attempts(i), 1u);
        EXPECT_EQ(rollout.status(i), 0);
    }
    EXPECT_EQ(dry.command(3), nullptr);
    EXPECT_EQ(*dry.command(2), "in '/out/c b': /bin/kestro_up c");
}

// ---------------------------------------------------------------------------
// The command of a gateway.

Gateway gateway(LinkKind link, const char* address, RunMode mode) {
    // Name and package are fixed, so each case sets only link, address and mode.
    Gateway g;
    g.name = "gw";
    g.link = link;
    g.address = address;
    g.package = "/pkg/v21.dax";
    g.mode = mode;
    return g;
}

TEST(FleetCommand, ArgumentsOfEachLinkAndSetting) {
    Gateway baud = gateway(LinkKind::serial, "/dev/ttyUSB0", RunMode::reset);
    baud.baud = 57600;
    baud.flow = FlowControl::rtscts;
    const CommandSettings plain{.up = "/bin/kestro_up"};
    const CommandSettings all{.up = "/bin/kestro_up",
                              .keys = {"/k/a.pub", "/k/b.pub"},
                              .config = "/etc/site.toml",
                              .no_downgrade = true};
    using Args = std::vector<std::string>;
    // These arguments come after the link, mode and line settings and before any key, policy or
    // downgrade arguments; the package is always last.
    const Args common = {"--log", "--json", "report.json", "--events", "events.jsonl"};
    // head and tail are taken by value, so each case gets its own copy to add to.
    auto expect = [&](Args head, Args tail) {
        head.insert(head.end(), common.begin(), common.end());
        head.insert(head.end(), tail.begin(), tail.end());
        head.push_back("/pkg/v21.dax");
        return head;
    };
    struct Case {
        const char* what;
        Gateway g;
        CommandSettings settings;
        Args argv;
    };
    const std::vector<Case> cases = {
        {"telnet", gateway(LinkKind::telnet, "10.0.0.5:4001", RunMode::update), plain,
         expect({"/bin/kestro_up", "--telnet", "--address", "10.0.0.5:4001", "--mode", "u"}, {})},
        {"rfc2217", gateway(LinkKind::rfc2217, "[::1]:2217", RunMode::view), plain,
         expect({"/bin/kestro_up", "--telnet", "--address", "rfc2217://[::1]:2217", "--mode", "v"},
                {})},
        {"serial with line settings", baud, plain,
         expect({"/bin/kestro_up", "--serial", "--address", "/dev/ttyUSB0", "--mode", "r", "--baud",
                 "57600", "--flow", "rtscts"},
                {})},
        {"keys, policy file, no downgrade", gateway(LinkKind::telnet, "gw1", RunMode::update), all,
         expect({"/bin/kestro_up", "--telnet", "--address", "gw1", "--mode", "u"},
                {"--trusted-key", "/k/a.pub", "--trusted-key", "/k/b.pub", "--config",
                 "/etc/site.toml", "--no-downgrade"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GatewayCommand command = gateway_command(c.g, c.settings, "/out/gw");
        EXPECT_EQ(command.argv, c.argv);
        EXPECT_EQ(command.folder, "/out/gw");
    }
}

// Arguments are wrapped in single quotes when needed, a quote inside becomes '"'"', an empty
// argument becomes '', and an argument of only letters, digits and ",@:%+-_./=" is left bare; the
// folder is quoted after "in".
TEST(FleetCommand, ShellTextQuotesAsAShellReadsIt) {
    const GatewayCommand c = {{"/bin/kestro_up", "--address", "it's", "a b", "", "x=1,y@z:%+-_./"},
                              "/out/gw 1"};
    EXPECT_EQ(shell_text(c),
              "in '/out/gw 1': /bin/kestro_up --address 'it'\"'\"'s' 'a b' '' x=1,y@z:%+-_./");
}

// ---------------------------------------------------------------------------
// The processes' supervisor, with real processes.

struct FleetProcesses : ::testing::Test {
    proc::TempDir dir;
    SystemClock clock;
    // -1 means no signal descriptor is watched; only the two listed variables are given to the
    // runs, which the first test reads back.
    ProcessSupervisor runs{clock, -1, {"PATH=/usr/bin:/bin", "FLEET_TEST=two words"}};

    // Runs in the temporary folder, where the tests read stdout.txt and stderr.txt.
    GatewayCommand shell(const std::string& script) {
        return {{"/bin/sh", "-c", script}, dir.path};
    }
    // Waits until the runs end; their ends in the order they came.
    std::vector<RunEnd> ends(size_t count) {
        std::vector<RunEnd> all;
        while (all.size() < count) {
            auto wake = runs.wait(std::nullopt);
            if (!wake) {
                ADD_FAILURE() << "the wait failed";
                break;
            }
            all.insert(all.end(), wake->ended.begin(), wake->ended.end());
        }
        return all;
    }
};

TEST_F(FleetProcesses, StatusOutputFolderAndEnvironment) {
    // The run number is the caller's choice; 4 is used with no runs before it.
    ASSERT_EQ(runs.start(4, shell("pwd; echo \"$FLEET_TEST\"; echo oops >&2; exit 7")), 0);
    const auto end = ends(1);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].run, 4u);
    EXPECT_EQ(end[0].status, 7);
    // pwd shows the run's working folder, and the value with a space arrives in one piece.
    EXPECT_EQ(dir.read("stdout.txt"), dir.path + "\ntwo words\n");
    EXPECT_EQ(dir.read("stderr.txt"), "oops\n");
}

TEST_F(FleetProcesses, AProgramThatCannotStart) {
    const std::string missing = dir.file("no-such-program");
    // A program that cannot be executed makes start return its errno and leaves the reason in the
    // folder's stderr.txt.
    EXPECT_EQ(runs.start(0, {{missing}, dir.path}), ENOENT);
    EXPECT_EQ(dir.read("stderr.txt"),
              "kestro-fleet: cannot start " + missing + ": No such file or directory\n");
}

TEST_F(FleetProcesses, SignalsGoToEveryRunningRun) {
    // exec replaces the shell with tail, so the signal reaches the program itself and the run ends
    // with 128 + SIGTERM.
    ASSERT_EQ(runs.start(0, shell("exec tail -f /dev/null")), 0);
    ASSERT_EQ(runs.start(1, shell("exec tail -f /dev/null")), 0);
    ASSERT_EQ(runs.start(2, shell("exit 0")), 0);
    const auto first = ends(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].run, 2u);
    runs.signal_all(SIGTERM);
    auto end = ends(2);
    ASSERT_EQ(end.size(), 2u);
    // The two ends can come in either order, so they are sorted by run before checking.
    std::sort(end.begin(), end.end(),
              [](const RunEnd& a, const RunEnd& b) { return a.run < b.run; });
    EXPECT_EQ(end[0].run, 0u);
    EXPECT_EQ(end[1].run, 1u);
    EXPECT_EQ(end[0].status, 128 + SIGTERM);
    EXPECT_EQ(end[1].status, 128 + SIGTERM);
}

TEST_F(FleetProcesses, AWaitEndsAtItsTimeOrOnASignal) {
    const int64_t now_ms = clock.now_us() / 1000;
    // With nothing running, a wait with a deadline 1 ms ahead returns an empty wake once the
    // deadline has passed.
    auto wake = runs.wait(now_ms + 1);
    ASSERT_TRUE(wake);
    EXPECT_TRUE(wake->signals.empty());
    EXPECT_TRUE(wake->ended.empty());
    EXPECT_GE(clock.now_us() / 1000, now_ms + 1);

    // A signal held for the signalfd, as the fleet holds its stop signals.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocking SIGUSR1 keeps raise from ending the process and leaves the signal to be read from
    // the signalfd; the old mask is put back after the wait.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
    OwnedFd fd(::signalfd(-1, &usr1, SFD_CLOEXEC | SFD_NONBLOCK));
    // This second supervisor watches the signalfd, so its wait reports SIGUSR1 in its signals.
    ProcessSupervisor watched(clock, fd.fd, {});
    raise(SIGUSR1);
    wake = watched.wait(std::nullopt);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(wake);
    EXPECT_EQ(wake->signals, std::vector<int>{SIGUSR1});
}

}  // namespace
}  // namespace kestro::fleet
