// Wall-clock measurements for the tests of the real links.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "phys/phys.h"

namespace fake {

using Clock = std::chrono::steady_clock;

inline int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Reads one byte from the open link, which must find nothing; how long the
// read took, in milliseconds.
inline int64_t empty_read_ms(int handle) {
    uint8_t b = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(phys_read(handle, &b, 1), 0);
    return ms_since(t0);
}

}  // namespace fake
