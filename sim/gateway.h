// One virtual gateway as the simulator serves it: its scenario, device, line
// and trace, and the runs it has served. One simulator process serves one
// gateway or several, each on its own line, from one event loop (main.cpp):
// the loop calls sim_gateway_ready when the gateway's descriptor reports
// events and sim_gateway_serve once the time in `wake` has come.
//
// The device sees every byte at the time its last bit arrives on the paced
// line, in time order with its own timers, but the gateway hands the bytes
// over as soon as they are read: the device's answers carry the time they may
// leave, and the line writes them then. So the loop sleeps between the times
// that matter instead of spinning through the line time.
#pragma once

#include <cstdint>
#include <string>

#include "sim/device.h"
#include "sim/line.h"
#include "sim/scenario.h"
#include "sim/trace.h"

struct sim_gateway {
    sim_scenario sc;
    sim_trace_log trace;
    sim_device dev;
    sim_line line;

    long runs = 1;  // runs to serve; 0 = until the simulator stops
    long runs_done = 0;
    int run = 0;
    bool line_gone = false;  // a drop closed the pseudo-terminal
    bool closed = false;     // done: the line is closed
    int64_t drop_at = 0;     // while a drop waits: the line time of the byte that asked for it
    int64_t wake = 0;  // when sim_gateway_serve wants to be called (INT64_MAX: on events only)
    // `wake` is a paced byte's or a device timer's time, which the loop
    // should not miss by its own wake-up latency (not an endless output's).
    bool wake_exact = false;

    // The event loop's epoll descriptor, and what this gateway has in it.
    int epoll_fd = -1;
    int watched_fd = -1;
    uint32_t watched_events = 0;
    // A pseudo-terminal shows no event on its master when a peer opens the
    // slave: an inotify watch on the slave's path reports the open (-1: no
    // watch, the gateway looks every 2 ms instead).
    int inotify_fd = -1;
    int open_watch = -1;

    sim_gateway() = default;
    ~sim_gateway();
    sim_gateway(const sim_gateway&) = delete;
    sim_gateway& operator=(const sim_gateway&) = delete;
};

// Connects the device, the line and the trace once the scenario is loaded,
// the device initialised and the line open. `telnet`: the line is TCP.
void sim_gateway_wire(sim_gateway* g, bool telnet, bool raw_input, int epoll_fd);
// On a pseudo-terminal: asks `inotify_fd` to report the opens of the slave,
// which the event loop passes on with sim_gateway_opened. Without (a failure,
// or not called) the gateway looks for its peer every 2 ms.
void sim_gateway_watch_opens(sim_gateway* g, int inotify_fd);
// The slave of its pseudo-terminal was opened (the inotify watch reported it).
void sim_gateway_opened(sim_gateway* g, int64_t now);
// True until the gateway has served its runs or lost its line.
bool sim_gateway_serving(const sim_gateway* g);
// Does what is due at `now`: takes a new peer, hands the input to the device,
// fires its timers, writes what is due, ends runs; sets `wake`.
void sim_gateway_serve(sim_gateway* g, int64_t now);
// Its watched descriptor reported `events` (epoll bits) at `now`.
void sim_gateway_ready(sim_gateway* g, uint32_t events, int64_t now);
// The simulator ends: the run in progress ends and the line closes;
// `terminated` (a signal) is traced when the gateway was still serving.
void sim_gateway_stop(sim_gateway* g, bool terminated);
