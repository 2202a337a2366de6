// Millisecond time and pauses. Every wait of the updater goes through the
// clock it was given, so that tests can put a virtual clock in place of the
// system's: a sleep on the virtual clock advances time at once and costs
// nothing. The program entry owns the system clock and hands it down.
#pragma once

#include <cstdint>

namespace kestro {

class Clock {
   public:
    virtual ~Clock() = default;
    virtual int64_t now_us() = 0;           // microseconds of the time of day
    virtual void sleep_us(int64_t us) = 0;  // suspend for that long

    // A pause of the run: a safe point, where a requested stop is thrown
    // (RunAbort::interrupted) before and after the sleep.
    void sleep_ms(int ms);
    // Milliseconds of the time of day, wrapped to 32 bits and read as signed.
    int32_t now_ms();
    // Milliseconds since an earlier now_ms() reading, correct across the 32-bit wrap.
    int32_t elapsed_ms(int32_t start) { return ms_between(start, now_ms()); }
    // Milliseconds from one now_ms() reading to a later one, across the wrap.
    static int32_t ms_between(int32_t from, int32_t to) {
        return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
    }
};

// The time of day, and sleeps that end early when a stop is requested (and
// sleep the whole time once the clean-up has begun).
class SystemClock final : public Clock {
   public:
    int64_t now_us() override;
    void sleep_us(int64_t us) override;
};

}  // namespace kestro
