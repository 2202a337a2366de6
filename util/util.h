// Memory, whole-file I/O, millisecond time and the exit-time action list.
#pragma once

#include <cstddef>
#include <cstdint>

// Allocation that never hands back nothing: on failure the program reports
// "<name>: out of memory!" on standard error and exits with status 1, which
// still runs the registered exit-time actions.
void* util_calloc(size_t size);
void* util_realloc(void* ptr, size_t size);
void util_free(void* ptr);

// Loads a whole file into a new buffer of len + 1 bytes, NUL-terminated.
// 0 on success, -1..-6 on failure (reported); the outputs are written only on success.
int util_load_file(const char* path, uint8_t** buf, uint32_t* len);
// 0, -1 (cannot create) or -6 (block not written, length 0 included).
int util_save_file(const char* path, const uint8_t* bytes, uint32_t len);

void util_sleep_ms(int ms);
// Milliseconds of the time of day, wrapped to 32 bits and read as signed.
int32_t util_now_ms();
// Milliseconds since an earlier util_now_ms() reading, correct across the 32-bit wrap.
int32_t util_elapsed_ms(int32_t start);

// The clock behind util_now_ms and util_sleep_ms. The program uses the system
// clock; tests install a virtual one in which a sleep advances time at once.
struct util_clock {
    int64_t (*now_us)();           // microseconds of the time of day
    void (*sleep_us)(int64_t us);  // suspend for that long
};
void util_set_clock(const util_clock* clock);  // nullptr restores the system clock

// Exit-time actions run in reverse order of registration when the program exits
// (main returning, exit(), or the out-of-memory exit). An action registered a
// second time is ignored.
using util_exit_fn = void (*)();
void util_at_exit(util_exit_fn fn);
bool util_at_exit_registered(util_exit_fn fn);
// Runs the registered actions now (reverse order) and empties the list.
void util_run_exit_actions();
// Forgets all registered actions without running them (tests).
void util_exit_actions_clear();
