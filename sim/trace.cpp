/*
 * Formats each event line once, then writes it to the trace file (flushed at once) and, when
 * verbose, to standard error with the milliseconds since origin_ns, using event_ns instead of the
 * current time when it is set.
 */
#include "sim/trace.h"

#include <time.h>

#include <cstdarg>

int64_t sim_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool sim_trace_open(sim_trace_log* t, const std::string& path) {
    t->file.reset(std::fopen(path.c_str(), "w"));
    return t->file != nullptr;
}

void sim_trace(sim_trace_log* t, const char* fmt, ...) {
    if (!t || (!t->file && !t->verbose)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 bytes is cut off; the buffer always ends with a terminating zero.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (t->file) {
        std::fprintf(t->file.get(), "%s\n", buf);
        std::fflush(t->file.get());
    }
    if (t->verbose) {
        int64_t at = t->event_ns >= 0 ? t->event_ns : sim_now_ns();
        std::fprintf(stderr, "kestro_sim%s %9.3f %s\n", t->label.c_str(),
                     static_cast<double>(at - t->origin_ns) / 1e6, buf);
    }
}
