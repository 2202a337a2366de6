// Millisecond time and pauses. Every wait of the updater goes through the
// clock it was given, so that tests can put a virtual clock in place of the
// system's: a sleep on the virtual clock advances time at once and costs
// nothing. The program entry owns the system clock and hands it down.
//
// The clock measures time that passes, never the time of day: a wall clock
// that is set back or forward (by hand, by NTP) moves no time-out, deadline,
// sleep, rate or duration. Only a timestamp that names a moment (the start
// of a run, a log's name) reads the wall clock, and never through here.
#pragma once

#include <cstdint>

namespace kestro {

class Clock {
   public:
    virtual ~Clock() = default;
    virtual int64_t now_us() = 0;           // microseconds since some fixed point
    virtual void sleep_us(int64_t us) = 0;  // suspend for that long

    // A pause of the run: a safe point, where a requested stop is thrown
    // (RunAbort::interrupted) before and after the sleep.
    void sleep_ms(int ms);
    // Milliseconds since that point, wrapped to 32 bits and read as signed.
    int32_t now_ms();
    // Milliseconds since an earlier now_ms() reading, correct across the 32-bit wrap.
    int32_t elapsed_ms(int32_t start) { return ms_between(start, now_ms()); }
    // Milliseconds from one now_ms() reading to a later one, across the wrap.
    static int32_t ms_between(int32_t from, int32_t to) {
        return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
    }
};

// The system's monotonic clock (CLOCK_MONOTONIC, which no setting of the
// time of day moves), and sleeps that end early when a stop is requested
// (and sleep the whole time once the clean-up has begun).
class SystemClock final : public Clock {
   public:
    int64_t now_us() override;
    void sleep_us(int64_t us) override;
};

}  // namespace kestro
