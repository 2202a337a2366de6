// Stop requests by signal.
//
// SIGINT, SIGTERM and SIGHUP only record the signal and wake the waits
// through a self-pipe; the run stops at its next safe point (a read, a write,
// a pause or the menu's wait for input), where check_stop() throws
// RunAbort::interrupted. Once the program entry has begun its clean-up,
// waits no longer throw: the cancel, the controller's reset, the run report
// and the end event still go out. Operators press Ctrl-C twice by habit, so
// a second signal (before the clean-up or during it) only hurries it: its
// pauses are skipped. A third gives it up at once: the waits throw again,
// and the program writes its report and ends. Whatever the count, the exit
// status is that of the first signal. Should the program still not end, a
// fourth signal ends it in the handler itself.
// This record is process-wide by nature: a signal handler can reach nothing else.
#pragma once

#include <atomic>
#include <string>

namespace kestro {

// Installs the handlers (and ignores SIGPIPE: a reader of standard output or
// standard error that goes away must not end the run).
void install_stop_handlers();

// 0, or the signal that asked the run to stop.
int stop_signal();
// What the handler records; tests call it to stop a run at a chosen point
// (and again for a second or third signal).
void request_stop(int signal);
// Forgets a request and the clean-up state (tests).
void reset_stop();

// Readable once a stop was requested: waits poll it beside their descriptor.
int stop_wakeup_fd();

// After a wait during the clean-up saw the self-pipe readable: empties it,
// so that the wait can go on watching it for the next signal.
void consume_stop_wakeups();

namespace stop_state {
// Written by the signal handler; read by every wait (inline, so that the
// check on each byte read costs two loads).
inline std::atomic<int> requested{0};  // the first signal
inline std::atomic<int> received{0};   // how many signals came
inline std::atomic<bool> cleaning_up{false};
inline constexpr int hurry_at = 2;    // signals that skip the clean-up's pauses
inline constexpr int give_up_at = 3;  // signals that give the clean-up up
}  // namespace stop_state

// True when a stop was requested and the clean-up has not begun, or a
// third signal gave the clean-up up.
inline bool stop_pending() {
    return stop_state::requested.load(std::memory_order_relaxed) != 0 &&
           (!stop_state::cleaning_up.load(std::memory_order_relaxed) ||
            stop_state::received.load(std::memory_order_relaxed) >= stop_state::give_up_at);
}

// True when a second signal asked the clean-up to skip its pauses.
inline bool cleanup_hurried() {
    return stop_state::cleaning_up.load(std::memory_order_relaxed) &&
           stop_state::received.load(std::memory_order_relaxed) >= stop_state::hurry_at;
}

[[noreturn]] void throw_stop();

// Throws RunAbort::interrupted when stop_pending().
inline void check_stop() {
    if (stop_pending()) [[unlikely]]
        throw_stop();
}

void begin_cleanup();
bool in_cleanup();

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string signal_name(int signal);

}  // namespace kestro
