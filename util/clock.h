// Millisecond time and pauses. Every wait of the updater goes through here,
// so that tests can put a virtual clock in place of the system's: a sleep on
// the virtual clock advances time at once and costs nothing.
#pragma once

#include <cstdint>

namespace kestro {

class Clock {
   public:
    virtual ~Clock() = default;
    virtual int64_t now_us() = 0;           // microseconds of the time of day
    virtual void sleep_us(int64_t us) = 0;  // suspend for that long
};

// The clock in use for the whole process; nullptr restores the system clock.
void set_clock(Clock* clock);

void sleep_ms(int ms);
// Milliseconds of the time of day, wrapped to 32 bits and read as signed.
int32_t now_ms();
// Milliseconds since an earlier now_ms() reading, correct across the 32-bit wrap.
int32_t elapsed_ms(int32_t start);

}  // namespace kestro
