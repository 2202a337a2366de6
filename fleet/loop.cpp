/*
 * Drives a Rollout with a Supervisor's processes on a Clock's time. Each pass starts what is due,
 * waits until something can change, then handles signals, the kill deadline and the ended runs,
 * telling a LoopObserver at each step. The Rollout decides what starts, what is held and whether
 * an ended run retries; the loop carries out those decisions and keeps the stop state itself,
 * namely the first signal and the kill deadline.
 */
#include "fleet/loop.h"

#include <cerrno>
#include <csignal>

namespace kestro::fleet {

namespace {

// The exit status of a run stopped by the fleet, whose SIGTERM ends it.
constexpr int stopped_status = 128 + SIGTERM;

}  // namespace

// The canary's name is passed in because a Hold carries only its index, as in "canary gw-a ended
// with exit status 3". The return after the switch covers values outside the enum.
std::string hold_text(const Hold& why, std::string_view canary) {
    switch (why.reason) {
        case HoldReason::stopped:
            return "the fleet was stopped";
        case HoldReason::canary_failed:
            return "canary " + std::string(canary) + " ended with exit status " +
                   std::to_string(why.canary_status);
        case HoldReason::budget_spent:
            return "failure budget spent: " + std::to_string(why.failures) + " failed";
    }
    return {};
}

FleetLoop::FleetLoop(Rollout& rollout, std::span<const GatewayCommand> commands,
                     Supervisor& supervisor, Clock& clock, LoopObserver& observer, LoopTimes times)
    : rollout_(rollout),
      commands_(commands),
      supervisor_(supervisor),
      clock_(clock),
      observer_(observer),
      times_(times) {}

int FleetLoop::run() {
    while (true) {
        const int64_t now_ms = now();
        start_due(now_ms);
        // finished is checked after start_due, so runs that are held or fail at once are settled
        // before the loop ends.
        if (rollout_.finished()) break;
        // Until a run ends, a signal comes, a retry is due, the stopped
        // runs' grace ends, or the observer's next look.
        const std::optional<Wake> wake = supervisor_.wait(wake_at(now_ms));
        // A failed wait ends the loop, which returns the stop signal so far, or 0.
        if (!wake) break;
        for (int signal : wake->signals) stop(signal);
        // The clock is read again because the wait may have slept past the deadline.
        if (kill_at_ && now() >= *kill_at_) {
            supervisor_.signal_all(SIGKILL);
            kill_at_.reset();
        }
        for (const RunEnd& end : wake->ended) {
            // Each end is stamped with its own read of the clock.
            const int64_t ended_ms = now();
            const bool retry = rollout_.ended(end.run, end.status, ended_ms);
            observer_.ended(end.run, end.status, retry, ended_ms);
        }
        observer_.tick(now());
    }
    return stop_signal_;
}

void FleetLoop::start_due(int64_t now_ms) {
    // A run that could not start frees its place at once: what is due is
    // asked again, not left to a wait that nothing would end.
    bool freed = true;
    while (freed) {
        freed = false;
        const Rollout::Due due = rollout_.due(now_ms);
        if (!due.held.empty()) {
            // One Hold describes every run held in this pass.
            Hold why{rollout_.hold_reason(), rollout_.failed_canary(),
                     rollout_.status(rollout_.failed_canary()), rollout_.failures()};
            for (size_t run : due.held) observer_.held(run, why);
        }
        for (size_t run : due.start)
            if (!start(run, now_ms)) freed = true;
    }
}

bool FleetLoop::start(size_t run, int64_t now_ms) {
    // The attempt number is read once, so starting and started name the same attempt.
    const uint32_t attempt = rollout_.attempts(run);
    observer_.starting(run, attempt, now_ms);
    const int error = supervisor_.start(run, commands_[run]);
    if (error != 0) {
        // These follow the shell's statuses: 127 for a command not found, 126 for one that could
        // not be run.
        rollout_.not_run(run, error == ENOENT ? 127 : 126);
        observer_.start_failed(run, rollout_.status(run), error, now());
        return false;
    }
    observer_.started(run, attempt, now_ms);
    return true;
}

// Only the first signal acts. The running runs get one SIGTERM, the kill deadline is set, and each
// retry still waiting is ended as stopped and reported.
void FleetLoop::stop(int signal) {
    if (stop_signal_) return;
    stop_signal_ = signal;
    const int64_t now_ms = now();
    observer_.stopping(signal, now_ms);
    supervisor_.signal_all(SIGTERM);
    kill_at_ = now_ms + times_.stop_grace_ms;
    for (size_t run : rollout_.stop(stopped_status))
        observer_.retry_cancelled(run, stopped_status, now_ms);
}

// Returns the earliest of the next retry, the kill deadline and the next tick; nullopt gives the
// wait no deadline. For example, at 2500 ms with a retry at 5000, a kill at 3000 and a 1000 ms
// tick (due at 3500), the result is 3000. A tick is only added while runs are going.
std::optional<int64_t> FleetLoop::wake_at(int64_t now_ms) const {
    std::optional<int64_t> wake = rollout_.next_retry();
    if (kill_at_ && (!wake || *kill_at_ < *wake)) wake = kill_at_;
    if (times_.tick_ms > 0 && rollout_.running() > 0) {
        const int64_t tick = now_ms + times_.tick_ms;
        if (!wake || tick < *wake) wake = tick;
    }
    return wake;
}

}  // namespace kestro::fleet
