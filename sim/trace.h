// The simulator's event trace: one line per thing the device saw or did,
// written to the --trace file and, with -v, to standard error with a time.
#pragma once

#include <cstdint>
#include <string>

bool sim_trace_open(const std::string& path);
void sim_trace_set_verbose(bool on);
void sim_trace_close();
void sim_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Monotonic clock in nanoseconds.
int64_t sim_now_ns();
