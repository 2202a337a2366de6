// The fleet's run loop: it starts what the rollout's rules let start, waits
// for runs to end, runs a lost link again after its delay, and stops on a
// signal. The processes are a Supervisor's and the time a Clock's, so that
// the loop runs as well on a fake supervisor and a virtual clock.
//
// On a signal nothing starts any more; every running run gets one SIGTERM,
// and the runs still there when the grace is over get SIGKILL; a retry not
// yet made ends as a stopped run (128 + SIGTERM).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fleet/rollout.h"
#include "fleet/supervisor.h"
#include "util/clock.h"

namespace kestro::fleet {

struct LoopTimes {
    // How long a stopped run has for its clean abort (cancel the transfer,
    // pause, reset the controller) before it is killed.
    int64_t stop_grace_ms = 10'000;
    // While runs go, how often the observer gets a look at them (0: only
    // when something happens).
    int64_t tick_ms = 0;
};

// Why gateways were held back.
struct Hold {
    HoldReason reason = HoldReason::stopped;
    size_t canary = 0;  // the canary that failed, and its status
    int canary_status = 0;
    uint32_t failures = 0;  // the failures that spent the budget
};

// Why, as the fleet says it; `canary`: the name of the canary that failed.
std::string hold_text(const Hold& why, std::string_view canary);

// What the loop tells as it goes; `run` is an index into its commands, and
// `now_ms` the clock's time in milliseconds. Every step does nothing unless
// overridden.
class LoopObserver {
   public:
    virtual ~LoopObserver() = default;
    // Attempt `attempt` (1 for the first) is about to start.
    virtual void starting(size_t /*run*/, uint32_t /*attempt*/, int64_t /*now_ms*/) {}
    virtual void started(size_t /*run*/, uint32_t /*attempt*/, int64_t /*now_ms*/) {}
    // It could not start (`error`: the errno); it ended with `status`.
    virtual void start_failed(size_t /*run*/, int /*status*/, int /*error*/, int64_t /*now_ms*/) {}
    // It will never start.
    virtual void held(size_t /*run*/, const Hold& /*why*/) {}
    // A run ended; `retry`: it runs again after the delay.
    virtual void ended(size_t /*run*/, int /*status*/, bool /*retry*/, int64_t /*now_ms*/) {}
    // A retry that was waited for will not be made: the fleet was stopped.
    virtual void retry_cancelled(size_t /*run*/, int /*status*/, int64_t /*now_ms*/) {}
    // The first signal came: the fleet stops.
    virtual void stopping(int /*signal*/, int64_t /*now_ms*/) {}
    // After every wait, with what it brought handled.
    virtual void tick(int64_t /*now_ms*/) {}
};

class FleetLoop {
   public:
    // `commands`: one per gateway of `rollout`, in its order.
    FleetLoop(Rollout& rollout, std::span<const GatewayCommand> commands, Supervisor& supervisor,
              Clock& clock, LoopObserver& observer, LoopTimes times = {});

    // Runs until every gateway ended or was held back, or a wait failed.
    // The signal that stopped the fleet, or 0.
    int run();

   private:
    int64_t now() const { return clock_.now_us() / 1000; }
    void start_due(int64_t now_ms);
    bool start(size_t run, int64_t now_ms);  // whether it started
    void stop(int signal);
    std::optional<int64_t> wake_at(int64_t now_ms) const;

    Rollout& rollout_;
    std::span<const GatewayCommand> commands_;
    Supervisor& supervisor_;
    Clock& clock_;
    LoopObserver& observer_;
    LoopTimes times_;
    int stop_signal_ = 0;
    std::optional<int64_t> kill_at_;
};

}  // namespace kestro::fleet
