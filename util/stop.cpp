#include "util/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "util/abort.h"

namespace kestro {

namespace {

using stop_state::cleaning_up;
using stop_state::received;
using stop_state::requested;
// The self-pipe: the handler writes a byte, the waits poll the read end.
int wake_read = -1;
int wake_write = -1;

std::once_flag pipe_made;

void make_pipe() {
    std::call_once(pipe_made, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        wake_read = fds[0];
        wake_write = fds[1];
    });
}

// Counts the signal, keeps the first one, and wakes the waits (each signal
// writes a byte: a wait during the clean-up empties the pipe and watches it
// for the next). Async-signal-safe: atomics and write(2) only.
void record_signal(int sig) {
    const int count = received.fetch_add(1) + 1;
    int expected = 0;
    requested.compare_exchange_strong(expected, sig);
    // The last resort when even a clean-up given up does not end: the
    // status of the first signal, at once.
    if (count > stop_state::give_up_at) _exit(128 + requested.load());
    if (wake_write >= 0) {
        char b = 1;
        ssize_t ignored = write(wake_write, &b, 1);
        (void)ignored;
    }
}

void on_signal(int sig) {
    record_signal(sig);
}

}  // namespace

void install_stop_handlers() {
    make_pipe();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked system call returns with EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int stop_signal() {
    return requested.load();
}

void request_stop(int sig) {
    make_pipe();
    record_signal(sig);
}

void consume_stop_wakeups() {
    if (wake_read < 0) return;
    char buf[64];
    while (read(wake_read, buf, sizeof buf) > 0) {
    }
}

void reset_stop() {
    requested = 0;
    received = 0;
    cleaning_up = false;
    consume_stop_wakeups();
}

int stop_wakeup_fd() {
    make_pipe();
    return wake_read;
}

void throw_stop() {
    throw RunAbort::interrupted(requested.load());
}

void begin_cleanup() {
    cleaning_up = true;
}

bool in_cleanup() {
    return cleaning_up.load();
}

std::string signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
    }
    return "signal " + std::to_string(sig);
}

}  // namespace kestro
