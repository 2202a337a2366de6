// Which gateway starts when: the fleet's rules for a staged rollout, apart
// from processes and time, so that they can be driven step by step.
//
//   - at most `jobs` runs at once, and at most `per_host` through one device
//     server (a serial device takes one run at a time, always);
//   - the first `canary` gateways run first, alone; the others start only if
//     every canary ended with exit status 0;
//   - once `max_failures` gateways have failed (after their retries), no
//     new gateway starts; the running ones finish;
//   - a run that ended with exit status 7 (the link was unusable) runs again
//     after `retry_delay_ms`, up to `retries` times;
//   - after stop(), nothing starts any more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/exit_status.h"

namespace kestro::fleet {

struct RolloutRules {
    uint32_t jobs = 1;
    uint32_t retries = 0;
    int64_t retry_delay_ms = 10'000;
    uint32_t canary = 0;
    std::optional<uint32_t> max_failures;
    uint32_t per_host = 0;  // 0: no limit per device server
};

// Where a gateway's runs go through.
struct RolloutTarget {
    std::string host;  // gateways of one host share its limit
    bool serial = false;
};

// Why a gateway was never started.
enum class HoldReason {
    stopped,        // the fleet was stopped first
    canary_failed,  // a canary did not end with exit status 0
    budget_spent,   // the failure budget was spent
};

class Rollout {
   public:
    enum class State { waiting, running, retry_wait, finished, not_started };

    Rollout(RolloutRules rules, std::vector<RolloutTarget> targets);

    struct Due {
        std::vector<size_t> start;  // to start now, each counted as running
        std::vector<size_t> held;   // never to start (see hold_reason)
    };
    // What is due at `now_ms`; the caller starts each of `start`.
    Due due(int64_t now_ms);

    // A run ended. True when it will run again (at retry_at()).
    bool ended(size_t i, int status, int64_t now_ms);
    // A run that could not be started at all ends with `status` (no retry).
    void not_run(size_t i, int status);

    // Nothing starts any more. Returns the gateways that were waiting for
    // a retry: they end with `status`, the status of a stopped run.
    std::vector<size_t> stop(int status);
    bool stopping() const { return stopped_; }

    // The earliest retry to wait for.
    std::optional<int64_t> next_retry() const;
    // Nothing runs and nothing will start.
    bool finished() const;

    State state(size_t i) const { return gateways_[i].state; }
    int status(size_t i) const { return gateways_[i].status; }
    uint32_t attempts(size_t i) const { return gateways_[i].attempts; }
    int64_t retry_at(size_t i) const { return gateways_[i].retry_at; }
    HoldReason hold_reason() const { return hold_; }
    // The canary that failed (HoldReason::canary_failed).
    size_t failed_canary() const { return failed_canary_; }
    uint32_t failures() const { return failures_; }
    size_t running() const { return running_; }

   private:
    struct Gateway {
        RolloutTarget target;
        State state = State::waiting;
        int status = 0;
        uint32_t attempts = 0;
        int64_t retry_at = 0;
    };
    bool room_for(const Gateway& g) const;
    void finish(size_t i, int status);
    std::optional<HoldReason> holding() const;

    RolloutRules rules_;
    std::vector<Gateway> gateways_;
    size_t running_ = 0;
    uint32_t failures_ = 0;
    bool stopped_ = false;
    HoldReason hold_ = HoldReason::stopped;
    size_t failed_canary_ = 0;
};

}  // namespace kestro::fleet
