// A time limit counted from a start reading of the clock.
#pragma once

#include <cstdint>

#include "util/clock.h"

namespace kestro {

class Deadline {
   public:
    explicit Deadline(int32_t limit_ms) : start_(now_ms()), limit_ms_(limit_ms) {}
    int32_t elapsed() const { return elapsed_ms(start_); }
    // True once more than the limit has passed.
    bool passed() const { return elapsed() > limit_ms_; }

   private:
    int32_t start_;
    int32_t limit_ms_;
};

}  // namespace kestro
