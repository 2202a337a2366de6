/*
 * Allocation that exits on failure, whole-file load and save through stdio, millisecond time and
 * an exit-time action list. Time goes through active_clock, a pair of function pointers that
 * defaults to gettimeofday and nanosleep and that util_set_clock can swap. Exit actions live in a
 * fixed array of sixteen, and a single atexit hook installed on the first registration runs them
 * in reverse order.
 */
#include "util/util.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/msg.h"

namespace {

[[noreturn]] void out_of_memory(const char* who) {
    // Straight to standard error: no prefix, never in the log.
    fprintf(stderr, "%s: out of memory!\n", who);
    exit(1);
}

int64_t system_now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds are widened to 64 bits before the multiply, so the microsecond count cannot overflow
    // a 32-bit time_t.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Sleeps the whole time, also across signals that interrupt the sleep.
void system_sleep_us(int64_t us) {
    if (us <= 0) return;
    struct timespec req;
    req.tv_sec = static_cast<time_t>(us / 1000000);
    req.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    // nanosleep writes the time still left into req, so each retry after EINTR sleeps only the
    // remainder.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

const util_clock system_clock = {system_now_us, system_sleep_us};
const util_clock* active_clock = &system_clock;

enum { MAX_EXIT_ACTIONS = 16 };
util_exit_fn exit_actions[MAX_EXIT_ACTIONS];
int exit_action_count = 0;
bool exit_hook_installed = false;

}  // namespace

void* util_calloc(size_t size) {
    // A zero size becomes one byte, because calloc(1, 0) may return null, which would be taken for
    // a failure.
    void* p = calloc(1, size ? size : 1);
    if (!p) out_of_memory("util_calloc");
    return p;
}

void* util_realloc(void* ptr, size_t size) {
    // A zero size becomes one byte, because realloc with size 0 may free the block and return
    // null.
    void* p = realloc(ptr, size ? size : 1);
    if (!p) out_of_memory("util_realloc");
    return p;
}

void util_free(void* ptr) {
    if (ptr) free(ptr);
}

int util_load_file(const char* path, uint8_t** buf, uint32_t* len) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        msg_error("opening '%s'!\n", path);
        return -1;
    }
    int result = 0;
    long size = 0;
    uint8_t* data = nullptr;
    if (fseek(f, 0, SEEK_END) != 0) {
        msg_error("fseek end '%s'!\n", path);
        result = -2;
    } else if ((size = ftell(f)) < 0) {
        msg_error("ftell '%s'!\n", path);
        result = -3;
    } else if (fseek(f, 0, SEEK_SET) != 0) {
        msg_error("fseek set '%s'!\n", path);
        result = -4;
    } else if (static_cast<unsigned long>(size) > UINT32_MAX - 1 ||
               !(data = static_cast<uint8_t*>(malloc(static_cast<size_t>(size) + 1)))) {
        // The package size is kept in 32 bits; a larger file cannot be held.
        msg_error("malloc %i for '%s'!\n", static_cast<int>(size), path);
        result = -5;
    } else {
        data[size] = 0;
        // An empty file is reported as a read failure with -6.
        if (size == 0 || fread(data, static_cast<size_t>(size), 1, f) != 1) {
            msg_error("reading '%s'!\n", path);
            free(data);
            result = -6;
        } else {
            *buf = data;
            *len = static_cast<uint32_t>(size);
        }
    }
    fclose(f);
    return result;
}

int util_save_file(const char* path, const uint8_t* bytes, uint32_t len) {
    FILE* f = fopen(path, "wb");
    if (!f) {
        msg_error("creating '%s'!\n", path);
        return -1;
    }
    // A zero length is refused as a write failure before anything is written.
    if (len == 0 || fwrite(bytes, len, 1, f) != 1) {
        msg_error("writing '%s'!\n", path);
        fclose(f);
        return -6;
    }
    fclose(f);
    return 0;
}

void util_set_clock(const util_clock* clock) {
    active_clock = clock ? clock : &system_clock;
}

void util_sleep_ms(int ms) {
    active_clock->sleep_us(static_cast<int64_t>(ms) * 1000);
}

int32_t util_now_ms() {
    int64_t us = active_clock->now_us();
    int64_t sec = us / 1000000;
    int64_t usec = us % 1000000;
    // For us = 5,000,123,456 this gives sec 5000 and usec 123456, so ms is 5,000,123, truncated to
    // 32 bits.
    uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(sec) * 1000u + usec / 1000);
    return static_cast<int32_t>(ms);
}

int32_t util_elapsed_ms(int32_t start) {
    // Unsigned subtraction wraps, so a start of INT32_MAX - 5 and a now of INT32_MIN + 4 give 10.
    return static_cast<int32_t>(static_cast<uint32_t>(util_now_ms()) -
                                static_cast<uint32_t>(start));
}

void util_at_exit(util_exit_fn fn) {
    // A duplicate, or any registration past the sixteenth, is dropped without notice.
    if (util_at_exit_registered(fn) || exit_action_count == MAX_EXIT_ACTIONS) return;
    if (!exit_hook_installed) {
        atexit(util_run_exit_actions);
        exit_hook_installed = true;
    }
    exit_actions[exit_action_count++] = fn;
}

bool util_at_exit_registered(util_exit_fn fn) {
    for (int i = 0; i < exit_action_count; i++)
        if (exit_actions[i] == fn) return true;
    return false;
}

void util_run_exit_actions() {
    // The count drops before each call, so actions run newest first and a nested run does not
    // repeat one.
    while (exit_action_count > 0) {
        util_exit_fn fn = exit_actions[--exit_action_count];
        fn();
    }
}

void util_exit_actions_clear() {
    // The atexit hook stays installed, and later registrations are run by it.
    exit_action_count = 0;
}
