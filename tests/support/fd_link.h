// A link over a descriptor the test already holds (one side of a
// pseudo-terminal pair).
//
// Unlike the real links it sends every byte once: no 0xFF doubling, so a plain
// XMODEM peer such as lrzsz can sit at the other end. A read waits with poll()
// until all requested bytes are in or the read time-out has passed since the
// read began, and then hands back what it has. The descriptor stays the test's.
#pragma once

#include <cstdint>

#include "link/link.h"

namespace fake {

class FdLink : public kestro::Link {
   public:
    FdLink(int fd, kestro::Reporter& report, kestro::Clock& clock)
        : kestro::Link(report, clock), fd_(fd) {}

    int fd() const { return fd_; }

    void set_read_timeout(int ms) override { read_timeout_ms_ = kestro::effective_timeout(ms); }
    int read_timeout() const override { return read_timeout_ms_; }
    std::string_view name() const override { return "fd"; }
    void close() override {}

   protected:
    kestro::IoResult do_read(std::span<uint8_t> buf) override;
    kestro::IoResult do_write(std::span<const uint8_t> bytes) override;

   private:
    int fd_;
    int read_timeout_ms_ = default_read_timeout_ms;
};

}  // namespace fake
