// A gateway's event trace: one line per thing the device saw or did, written
// to its --trace file and, with -v, to standard error with a time. Each
// gateway of the simulator has its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Monotonic clock in nanoseconds.
int64_t sim_now_ns();

struct sim_trace_log {
    struct closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, closer> file;
    bool verbose = false;
    std::string label;      // after "kestro_sim" on standard error: "" or "[2]"
    int64_t origin_ns = 0;  // the times on standard error count from here
    // The line time of the event being handled (a byte's arrival, a timer's
    // due time), shown instead of the time of writing; -1 when none.
    int64_t event_ns = -1;
};

// Opens the trace file (truncating it); false when it cannot be written.
bool sim_trace_open(sim_trace_log* t, const std::string& path);
// Writes one event line; nothing when `t` is null or writes nowhere.
void sim_trace(sim_trace_log* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
