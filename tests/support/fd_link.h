// A link over a descriptor the test already holds (one side of a
// pseudo-terminal pair), installed into the link table for the life of the
// object; the previous table comes back afterwards.
//
// Unlike the real links it sends every byte once: no 0xFF doubling, so a plain
// XMODEM peer such as lrzsz can sit at the other end. A read waits with poll()
// until all requested bytes are in or the read time-out has passed since the
// read began, and then hands back what it has.
//
// The table is process-wide, so only one FdLink can be installed at a time; a
// forked child may install its own over another descriptor.
#pragma once

#include <cstdint>

#include "phys/phys.h"

namespace fake {

class FdLink {
   public:
    explicit FdLink(int fd);
    ~FdLink();
    FdLink(const FdLink&) = delete;
    FdLink& operator=(const FdLink&) = delete;

    int fd() const { return fd_; }
    int read_timeout_ms() const { return read_timeout_ms_; }
    static FdLink* current();

    // Link operations (installed into phys_table).
    int read(uint8_t* buf, int n);
    int write(const uint8_t* bytes, int n);
    int set_timeouts(int read_ms, int second_ms);

   private:
    int fd_;
    int read_timeout_ms_ = PHYS_DEFAULT_TIMEOUT_MS;
    phys_ops saved_;
    FdLink* saved_link_;
};

}  // namespace fake
