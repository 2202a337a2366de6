// A time limit counted from a start reading of a clock.
#pragma once

#include <cstdint>

#include "util/clock.h"

namespace kestro {

class Deadline {
   public:
    Deadline(Clock& clock, int32_t limit_ms)
        : clock_(clock), start_(clock.now_ms()), limit_ms_(limit_ms) {}
    int32_t elapsed() const { return clock_.elapsed_ms(start_); }
    // True once more than the limit has passed.
    bool passed() const { return elapsed() > limit_ms_; }

   private:
    Clock& clock_;
    int32_t start_;
    int32_t limit_ms_;
};

}  // namespace kestro
