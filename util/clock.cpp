#include "util/clock.h"

#include <poll.h>

#include <ctime>

#include "util/stop.h"

namespace kestro {

void Clock::sleep_ms(int ms) {
    check_stop();
    if (cleanup_hurried()) return;  // a second signal: the clean-up goes on without pauses
    sleep_us(static_cast<int64_t>(ms) * 1000);
    check_stop();
}

int32_t Clock::now_ms() {
    int64_t us = now_us();
    int64_t sec = us / 1000000;
    int64_t usec = us % 1000000;
    uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(sec) * 1000u + usec / 1000);
    return static_cast<int32_t>(ms);
}

int64_t SystemClock::now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Sleeps the whole time, also across signals that interrupt the sleep,
// unless a stop is requested: then it returns at once. During the clean-up
// a further signal wakes it too: a second one ends the pause, a third the
// clean-up.
void SystemClock::sleep_us(int64_t us) {
    if (us <= 0) return;
    const int64_t end = now_us() + us;
    pollfd wake{stop_wakeup_fd(), POLLIN, 0};
    for (int64_t left = us; left > 0 && !stop_pending() && !cleanup_hurried();
         left = end - now_us()) {
        int ms = static_cast<int>((left + 999) / 1000);
        if (poll(&wake, wake.fd >= 0 ? 1 : 0, ms) > 0) {
            if (!in_cleanup()) return;
            consume_stop_wakeups();
        }
    }
}

}  // namespace kestro
