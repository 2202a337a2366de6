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

void on_signal(int sig) {
    // A second signal (during the clean-up or before it began) ends the program at once.
    int expected = 0;
    if (!requested.compare_exchange_strong(expected, sig)) _exit(128 + sig);
    if (wake_write >= 0) {
        char b = 1;
        ssize_t ignored = write(wake_write, &b, 1);
        (void)ignored;
    }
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
    int expected = 0;
    if (!requested.compare_exchange_strong(expected, sig)) return;
    char b = 1;
    ssize_t ignored = write(wake_write, &b, 1);
    (void)ignored;
}

void reset_stop() {
    requested = 0;
    cleaning_up = false;
    if (wake_read >= 0) {
        char buf[64];
        while (read(wake_read, buf, sizeof buf) > 0) {
        }
    }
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
