// Wall-clock measurements for the tests of the real links.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "link/link.h"

namespace fake {

using Clock = std::chrono::steady_clock;

inline int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Reads one byte from the open link, which must find nothing; how long the
// read took, in milliseconds.
inline int64_t empty_read_ms(kestro::Link& link) {
    uint8_t b = 0;
    auto t0 = Clock::now();
    auto r = link.read_byte(b);
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
        EXPECT_EQ(*r, 0u);
    }
    return ms_since(t0);
}

}  // namespace fake
