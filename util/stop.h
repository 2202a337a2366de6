// Stop requests by signal.
//
// SIGINT, SIGTERM and SIGHUP only record the signal and wake the waits
// through a self-pipe; the run stops at its next safe point (a read, a write,
// a pause or the menu's wait for input), where check_stop() throws
// RunAbort::interrupted. Once the program entry has begun its clean-up,
// waits no longer throw, and another signal ends the program at once.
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
// What the handler records; tests call it to stop a run at a chosen point.
void request_stop(int signal);
// Forgets a request and the clean-up state (tests).
void reset_stop();

// Readable once a stop was requested: waits poll it beside their descriptor.
int stop_wakeup_fd();

namespace stop_state {
// Written by the signal handler; read by every wait (inline, so that the
// check on each byte read costs two loads).
inline std::atomic<int> requested{0};
inline std::atomic<bool> cleaning_up{false};
}  // namespace stop_state

// True when a stop was requested and the clean-up has not begun.
inline bool stop_pending() {
    return stop_state::requested.load(std::memory_order_relaxed) != 0 &&
           !stop_state::cleaning_up.load(std::memory_order_relaxed);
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
