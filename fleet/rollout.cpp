/*
 * Turns the rollout rules into starts, holds, retries and ends for gateways indexed in the order
 * given. The caller calls due() at each step, starts what it lists, and reports each end through
 * ended(), or through not_run() when the start failed. Gateway states and running_ move only
 * through these calls. stop() marks the rollout stopped and closes pending retries.
 */
#include "fleet/rollout.h"

#include <algorithm>
#include <map>

namespace kestro::fleet {

Rollout::Rollout(RolloutRules rules, std::vector<RolloutTarget> targets) : rules_(rules) {
    // A jobs of 0 is raised to 1, so that due() can still start something.
    rules_.jobs = std::max<uint32_t>(rules_.jobs, 1);
    gateways_.reserve(targets.size());
    for (RolloutTarget& t : targets) gateways_.push_back({std::move(t)});
}

bool Rollout::room_for(const Gateway& g) const {
    // A serial target is limited to 1 even when per_host is 0, which means no limit.
    const uint32_t limit = g.target.serial ? 1 : rules_.per_host;
    if (limit == 0) return true;
    uint32_t busy = 0;
    // Only running gateways fill a host; one in retry_wait does not.
    for (const Gateway& other : gateways_)
        if (other.state == State::running && other.target.host == g.target.host) ++busy;
    return busy < limit;
}

std::optional<HoldReason> Rollout::holding() const {
    if (stopped_) return HoldReason::stopped;
    // A max_failures of 0 holds every waiting gateway from the first call.
    if (rules_.max_failures && failures_ >= *rules_.max_failures) return HoldReason::budget_spent;
    return std::nullopt;
}

Rollout::Due Rollout::due(int64_t now_ms) {
    Due due;
    // A canary count larger than the list is clamped; with 0 canaries the loop is empty and
    // canaries_done stays true.
    const size_t canaries = std::min<size_t>(rules_.canary, gateways_.size());
    bool canaries_done = true;
    for (size_t i = 0; i < canaries; ++i) {
        const Gateway& g = gateways_[i];
        if (g.state != State::finished && g.state != State::not_started) canaries_done = false;
    }
    std::optional<HoldReason> hold = holding();
    // A canary failure is looked for only once every canary is done, and only when no stop or
    // spent budget already holds.
    if (!hold && canaries_done) {
        for (size_t i = 0; i < canaries; ++i)
            if (gateways_[i].state == State::finished && gateways_[i].status != 0) {
                hold = HoldReason::canary_failed;
                failed_canary_ = i;
                break;
            }
    }
    for (size_t i = 0; i < gateways_.size(); ++i) {
        Gateway& g = gateways_[i];
        const bool fresh = g.state == State::waiting;
        // A hold turns every still-waiting gateway not_started in one call; gateways in retry_wait
        // are not affected here.
        if (fresh && hold) {
            g.state = State::not_started;
            hold_ = *hold;
            due.held.push_back(i);
            continue;
        }
        if (!fresh && !(g.state == State::retry_wait && g.retry_at <= now_ms)) continue;
        // Waiting non-canaries stay waiting until every canary is done.
        if (fresh && i >= canaries && !canaries_done) continue;
        // A gateway with no room keeps its state, so a due retry is tried again at the next call.
        if (running_ >= rules_.jobs || !room_for(g)) continue;
        g.state = State::running;
        ++g.attempts;
        ++running_;
        due.start.push_back(i);
    }
    return due;
}

void Rollout::finish(size_t i, int status) {
    Gateway& g = gateways_[i];
    g.state = State::finished;
    g.status = status;
    // Failures that end after stop() do not spend the budget.
    if (status != 0 && !stopped_) ++failures_;
}

bool Rollout::ended(size_t i, int status, int64_t now_ms) {
    Gateway& g = gateways_[i];
    --running_;
    // With retries 2, the first two attempts that end with exit_link_unusable wait for a retry;
    // the third ends with attempts 3 > 2 and finishes, so there are at most 3 attempts.
    if (!stopped_ && status == exit_link_unusable && g.attempts <= rules_.retries) {
        g.state = State::retry_wait;
        g.retry_at = now_ms + rules_.retry_delay_ms;
        return true;
    }
    finish(i, status);
    return false;
}

void Rollout::not_run(size_t i, int status) {
    // Meant for an index that due() returned in start, since that index was counted in running_.
    --running_;
    finish(i, status);
}

std::vector<size_t> Rollout::stop(int status) {
    // stopped_ is set before finish(), so the cancelled retries add no failures.
    stopped_ = true;
    std::vector<size_t> cancelled;
    for (size_t i = 0; i < gateways_.size(); ++i)
        if (gateways_[i].state == State::retry_wait) {
            finish(i, status);
            cancelled.push_back(i);
        }
    return cancelled;
}

std::optional<int64_t> Rollout::next_retry() const {
    std::optional<int64_t> next;
    for (const Gateway& g : gateways_)
        if (g.state == State::retry_wait && (!next || g.retry_at < *next)) next = g.retry_at;
    return next;
}

bool Rollout::finished() const {
    // True for an empty list.
    return std::all_of(gateways_.begin(), gateways_.end(), [](const Gateway& g) {
        return g.state == State::finished || g.state == State::not_started;
    });
}

}  // namespace kestro::fleet
