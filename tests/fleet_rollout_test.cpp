// kestro-fleet's rules for which gateway starts when, driven by a fake
// spawner and clock: the test plays the runs, ending each with a status at a
// time it chooses, and checks what the rules start.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fleet/options.h"
#include "fleet/resume.h"
#include "fleet/rollout.h"

// The rules are written with designated initializers, naming only the rules
// a test sets; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro::fleet {
namespace {

using Starts = std::vector<size_t>;

// The fleet's loop without processes: "runs" are the started gateways.
struct FakeFleet {
    Rollout rollout;
    int64_t now = 0;
    std::vector<size_t> running;
    std::vector<size_t> held;

    FakeFleet(RolloutRules rules, std::vector<RolloutTarget> targets)
        : rollout(rules, std::move(targets)) {}

    Starts step() {
        Rollout::Due due = rollout.due(now);
        held.insert(held.end(), due.held.begin(), due.held.end());
        running.insert(running.end(), due.start.begin(), due.start.end());
        return due.start;
    }
    // Ends a running gateway's run; true when a retry was scheduled.
    bool end(size_t i, int status) {
        std::erase(running, i);
        return rollout.ended(i, status, now);
    }
};

std::vector<RolloutTarget> hosts(std::initializer_list<const char*> names) {
    std::vector<RolloutTarget> targets;
    for (const char* n : names) targets.push_back({n, std::string_view(n).starts_with("/dev/")});
    return targets;
}

TEST(FleetRollout, JobsThrottleInInventoryOrder) {
    FakeFleet f({.jobs = 2}, hosts({"a", "b", "c", "d"}));
    EXPECT_EQ(f.step(), (Starts{0, 1}));
    EXPECT_EQ(f.step(), Starts{});
    f.end(1, 0);
    EXPECT_EQ(f.step(), Starts{2});
    f.end(0, 2);
    f.end(2, 0);
    EXPECT_EQ(f.step(), Starts{3});
    f.end(3, 0);
    EXPECT_TRUE(f.rollout.finished());
    EXPECT_EQ(f.rollout.status(0), 2);
    EXPECT_EQ(f.rollout.failures(), 1u);
}

TEST(FleetRollout, PerHostLimitAndOneRunPerSerialDevice) {
    // Three gateways behind one device server, one beside it, and a serial
    // device: two at a time through the server, the others not held up.
    FakeFleet f({.jobs = 10, .per_host = 2}, hosts({"srv", "srv", "srv", "other", "/dev/ttyS0"}));
    EXPECT_EQ(f.step(), (Starts{0, 1, 3, 4}));
    f.end(3, 0);
    EXPECT_EQ(f.step(), Starts{});
    f.end(0, 0);
    EXPECT_EQ(f.step(), Starts{2});
    // Without --per-host, the network hosts are not limited.
    FakeFleet all({.jobs = 10}, hosts({"srv", "srv", "srv"}));
    EXPECT_EQ(all.step(), (Starts{0, 1, 2}));
}

TEST(FleetRollout, RetryAfterTheDelayOnlyForALostLink) {
    FakeFleet f({.jobs = 1, .retries = 1, .retry_delay_ms = 5000}, hosts({"a", "b"}));
    EXPECT_EQ(f.step(), Starts{0});
    f.now = 1000;
    EXPECT_TRUE(f.end(0, 7));
    EXPECT_EQ(f.rollout.next_retry(), 6000);
    // The waiting retry holds no job: the next gateway runs meanwhile.
    EXPECT_EQ(f.step(), Starts{1});
    f.now = 5999;
    f.end(1, 0);
    EXPECT_EQ(f.step(), Starts{});
    f.now = 6000;
    EXPECT_EQ(f.step(), Starts{0});
    EXPECT_EQ(f.rollout.attempts(0), 2u);
    // The retries are spent: a second lost link ends it.
    EXPECT_FALSE(f.end(0, 7));
    EXPECT_TRUE(f.rollout.finished());
    EXPECT_EQ(f.rollout.status(0), 7);
    // Other failures are never retried.
    FakeFleet g({.jobs = 1, .retries = 3}, hosts({"a"}));
    g.step();
    EXPECT_FALSE(g.end(0, 2));
}

TEST(FleetRollout, CanariesFirstThenTheRestOnlyIfEveryCanarySucceeded) {
    FakeFleet good({.jobs = 10, .canary = 2}, hosts({"a", "b", "c", "d"}));
    EXPECT_EQ(good.step(), (Starts{0, 1}));
    good.end(0, 0);
    EXPECT_EQ(good.step(), Starts{});
    good.end(1, 0);
    EXPECT_EQ(good.step(), (Starts{2, 3}));

    FakeFleet bad({.jobs = 10, .canary = 2}, hosts({"a", "b", "c", "d"}));
    bad.step();
    bad.end(0, 2);
    EXPECT_EQ(bad.step(), Starts{});  // the other canary is still running
    EXPECT_EQ(bad.held, Starts{});
    bad.end(1, 0);
    EXPECT_EQ(bad.step(), Starts{});
    EXPECT_EQ(bad.held, (Starts{2, 3}));
    EXPECT_EQ(bad.rollout.hold_reason(), HoldReason::canary_failed);
    EXPECT_EQ(bad.rollout.failed_canary(), 0u);
    EXPECT_TRUE(bad.rollout.finished());
    EXPECT_EQ(bad.rollout.state(2), Rollout::State::not_started);

    // A canary that loses its link is retried before the verdict.
    FakeFleet retried({.jobs = 10, .retries = 1, .retry_delay_ms = 0, .canary = 1},
                      hosts({"a", "b"}));
    retried.step();
    EXPECT_TRUE(retried.end(0, 7));
    EXPECT_EQ(retried.step(), Starts{0});
    retried.end(0, 0);
    EXPECT_EQ(retried.step(), Starts{1});
}

TEST(FleetRollout, FailureBudgetStopsNewStartsRunningOnesFinish) {
    FakeFleet f({.jobs = 2, .max_failures = 2}, hosts({"a", "b", "c", "d", "e"}));
    EXPECT_EQ(f.step(), (Starts{0, 1}));
    f.end(0, 2);
    EXPECT_EQ(f.step(), Starts{2});
    f.end(2, 1);  // the second failure: the budget is spent
    EXPECT_EQ(f.step(), Starts{});
    EXPECT_EQ(f.held, (Starts{3, 4}));
    EXPECT_EQ(f.rollout.hold_reason(), HoldReason::budget_spent);
    EXPECT_FALSE(f.rollout.finished());  // gateway 1 still runs
    f.end(1, 0);
    EXPECT_TRUE(f.rollout.finished());
    EXPECT_EQ(f.rollout.status(1), 0);
}

TEST(FleetRollout, FailureBudgetAsAShareRoundsUp) {
    FleetOptions o;
    o.max_failures_percent = 10;
    EXPECT_EQ(failure_budget(o, 16), 2u);  // 1.6
    EXPECT_EQ(failure_budget(o, 10), 1u);
    EXPECT_EQ(failure_budget(o, 1), 1u);
    o.max_failures_percent = 100;
    EXPECT_EQ(failure_budget(o, 7), 7u);
    o.max_failures_percent.reset();
    EXPECT_EQ(failure_budget(o, 7), std::nullopt);
    o.max_failures = 3;
    EXPECT_EQ(failure_budget(o, 100), 3u);
}

TEST(FleetRollout, StopStartsNothingAndCancelsWaitingRetries) {
    FakeFleet f({.jobs = 2, .retries = 1, .retry_delay_ms = 600'000}, hosts({"a", "b", "c"}));
    f.step();
    EXPECT_TRUE(f.end(0, 7));
    EXPECT_EQ(f.step(), Starts{2});
    EXPECT_EQ(f.rollout.stop(143), Starts{0});
    EXPECT_EQ(f.rollout.status(0), 143);
    EXPECT_EQ(f.rollout.attempts(0), 1u);
    // The running ones end as they end; a lost link is not retried any more.
    EXPECT_FALSE(f.end(1, 7));
    EXPECT_FALSE(f.end(2, 143));
    EXPECT_EQ(f.step(), Starts{});
    EXPECT_TRUE(f.rollout.finished());
    EXPECT_EQ(f.rollout.failures(), 0u);  // stopped runs spend no budget
    // Gateways never started are held, with the stop as the reason.
    FakeFleet g({.jobs = 1}, hosts({"a", "b"}));
    g.step();
    g.rollout.stop(143);
    EXPECT_EQ(g.step(), Starts{});
    EXPECT_EQ(g.held, Starts{1});
    EXPECT_EQ(g.rollout.hold_reason(), HoldReason::stopped);
}

TEST(FleetResume, Verdicts) {
    const std::string sha(64, 'a');
    auto report = [&](const char* mode) {
        contract::RunRecord r;
        r.package_sha256 = sha;
        r.mode = mode;
        r.started_utc = "2026-01-02T03:04:05Z";
        r.inventory_read = true;
        for (auto result : {event::NodeOutcome::updated, event::NodeOutcome::current}) {
            contract::NodeRecord n;
            n.result = result;
            r.nodes.push_back(n);
        }
        return r;
    };
    EXPECT_EQ(resume_verdict(report("update"), sha, RunMode::update),
              "done at 2026-01-02T03:04:05Z");
    EXPECT_EQ(resume_verdict(report("view"), sha, RunMode::view), "done at 2026-01-02T03:04:05Z");
    struct Case {
        const char* what;
        contract::RunRecord report;
        RunMode mode;
    };
    std::vector<Case> not_done = {
        {"another mode", report("update"), RunMode::view},
        {"another package", report("update"), RunMode::update},
    };
    not_done[1].report.package_sha256 = std::string(64, 'b');
    auto failed = report("update");
    failed.exit_status = 1;
    not_done.push_back({"failed run", failed, RunMode::update});
    auto node_failed = report("update");
    node_failed.nodes[1].result = event::NodeOutcome::failed;
    not_done.push_back({"a node not up to date", node_failed, RunMode::update});
    auto no_inventory = report("update");
    no_inventory.inventory_read = false;
    not_done.push_back({"no inventory read", no_inventory, RunMode::update});
    auto no_nodes = report("update");
    no_nodes.nodes.clear();
    not_done.push_back({"no nodes", no_nodes, RunMode::update});
    auto no_sha = report("update");
    no_sha.package_sha256.reset();
    not_done.push_back({"no package checksum", no_sha, RunMode::update});
    for (const Case& c : not_done) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(resume_verdict(c.report, sha, c.mode), std::nullopt);
    }
    // A reset or stop needs no inventory.
    auto reset = report("reset");
    reset.inventory_read = false;
    reset.nodes.clear();
    EXPECT_EQ(resume_verdict(reset, sha, RunMode::reset), "done at 2026-01-02T03:04:05Z");
}

}  // namespace
}  // namespace kestro::fleet
