// What stops a run before its end, whatever layer it is in.
//
// Three things can no layer handle: a signal that asks the run to stop, a
// link that is gone, and a gateway that keeps sending. Each is thrown as a
// RunAbort from the wait that notices it and unwinds every layer up to the
// program entry, which cleans up (cancel, reset, close) and chooses the exit
// status. Everything else is an error value of its layer.
#pragma once

#include <string>

namespace kestro {

struct RunAbort {
    enum class Kind {
        interrupted,    // SIGINT, SIGTERM or SIGHUP; `signal` says which
        link_lost,      // the peer closed, the device went away; `detail` says how
        keeps_sending,  // a wait for a quiet line never ended; `detail` names the phase
    };
    Kind kind;
    int signal = 0;
    std::string detail;

    static RunAbort interrupted(int sig) { return {Kind::interrupted, sig, {}}; }
    static RunAbort link_lost(std::string why) { return {Kind::link_lost, 0, std::move(why)}; }
    static RunAbort keeps_sending(std::string phase) {
        return {Kind::keeps_sending, 0, std::move(phase)};
    }
};

}  // namespace kestro
