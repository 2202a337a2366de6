// A link that passes every read, write and time-out on to another link but
// reports to a reporter of its own: the fake link's script, timeline and
// clock, seen through a console the test chose (a terminal, say).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "link/link.h"
#include "util/report.h"

namespace fake {

class RelayLink final : public kestro::Link {
   public:
    RelayLink(kestro::Link& inner, kestro::Reporter& report)
        : kestro::Link(report, inner.clock()), inner_(inner), seen_(inner.line_bytes()) {
        set_wait_limits(inner.wait_limits());
    }

    void set_read_timeout(int ms) override { inner_.set_read_timeout(ms); }
    int read_timeout() const override { return inner_.read_timeout(); }
    std::string_view name() const override { return inner_.name(); }
    void close() override { inner_.close(); }

   protected:
    kestro::IoResult do_read(std::span<uint8_t> buf) override {
        kestro::IoResult r = inner_.read(buf);
        count_line_bytes(inner_.line_bytes() - seen_);
        seen_ = inner_.line_bytes();
        return r;
    }
    kestro::IoResult do_write(std::span<const uint8_t> bytes) override {
        return inner_.write(bytes);
    }

   private:
    kestro::Link& inner_;
    uint64_t seen_;  // the inner link's line bytes already counted here
};

}  // namespace fake
