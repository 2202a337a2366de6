// A wait that reads until the line is quiet, bounded.
//
// The console scans, the input drain, the boot loader's answer to a poll and
// the wait for the early NAK all read until the gateway has been quiet for
// one read time-out. A gateway that never pauses would keep them reading for
// ever, so each such wait also ends at a deadline counted from its start and
// after a byte budget (the link's WaitLimits), whichever comes first: then it
// throws RunAbort::keeps_sending with the name of its phase. Bytes that carry
// no data (telnet commands) count too: a line that brings only those is not
// quiet either.
#pragma once

#include <cstdint>

#include "link/link.h"
#include "util/abort.h"
#include "util/deadline.h"

namespace kestro {

class QuietWait {
   public:
    enum class End { found, quiet, read_error };

    QuietWait(Link& link, const char* phase)
        : link_(link),
          phase_(phase),
          deadline_(link.clock(), link.wait_limits().deadline_ms),
          start_bytes_(link.line_bytes()),
          checked_(start_bytes_) {}

    // One byte: 1 with the byte, 0 once the line was quiet for a read time-out.
    IoResult read_byte(uint8_t& c) {
        for (;;) {
            uint64_t before = link_.line_bytes();
            IoResult r = link_.read_byte(c);
            if (!r) return r;
            uint64_t now = link_.line_bytes();
            if (*r == 0 && now == before) return r;  // quiet
            // The limits are looked at whenever new bytes came in on the line
            // (a byte from the link's read-ahead costs no look at the clock).
            if (now != checked_) {
                checked_ = now;
                if (now - start_bytes_ > link_.wait_limits().byte_budget || deadline_.passed())
                    throw RunAbort::keeps_sending(phase_);
            }
            if (*r > 0) return r;
        }
    }

    // Reads until found(byte) is true (that byte is the last one read), the
    // line is quiet for a read time-out, or a read fails. Bytes the link read
    // ahead are looked at in one go, without a call per byte.
    template <class Found>
    End until(Found&& found) {
        for (;;) {
            std::span<const uint8_t> ahead = link_.read_ahead();
            if (!ahead.empty() && !stop_pending()) {
                size_t used = 0;
                bool hit = false;
                while (used < ahead.size() && !hit) hit = found(ahead[used++]);
                link_.consume_read_ahead(used);
                if (hit) return End::found;
                continue;
            }
            uint8_t c;
            IoResult r = read_byte(c);
            if (!r) return End::read_error;
            if (*r == 0) return End::quiet;
            if (found(c)) return End::found;
        }
    }

   private:
    Link& link_;
    const char* phase_;
    Deadline deadline_;
    uint64_t start_bytes_;
    uint64_t checked_;  // line bytes when the limits were last looked at
};

}  // namespace kestro
