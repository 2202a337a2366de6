#include "sim/trace.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace {
FILE* trace_file = nullptr;
bool verbose = false;
int64_t start_ns = -1;
}  // namespace

int64_t sim_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool sim_trace_open(const std::string& path) {
    trace_file = std::fopen(path.c_str(), "w");
    return trace_file != nullptr;
}

void sim_trace_set_verbose(bool on) {
    verbose = on;
}

void sim_trace_close() {
    if (trace_file) std::fclose(trace_file);
    trace_file = nullptr;
}

void sim_trace(const char* fmt, ...) {
    if (!trace_file && !verbose) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (trace_file) {
        std::fprintf(trace_file, "%s\n", buf);
        std::fflush(trace_file);
    }
    if (verbose) {
        int64_t now = sim_now_ns();
        if (start_ns < 0) start_ns = now;
        std::fprintf(stderr, "kestro_sim %9.3f %s\n", static_cast<double>(now - start_ns) / 1e6,
                     buf);
    }
}
