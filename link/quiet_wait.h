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
    QuietWait(Link& link, const char* phase)
        : link_(link),
          phase_(phase),
          deadline_(link.wait_limits().deadline_ms),
          start_bytes_(link.line_bytes()) {}

    // One byte: 1 with the byte, 0 once the line was quiet for a read time-out.
    IoResult read_byte(uint8_t& c) {
        for (;;) {
            uint64_t before = link_.line_bytes();
            IoResult r = link_.read_byte(c);
            if (!r) return r;
            bool quiet = *r == 0 && link_.line_bytes() == before;
            if (quiet) return r;
            if (deadline_.passed() ||
                link_.line_bytes() - start_bytes_ > link_.wait_limits().byte_budget)
                throw RunAbort::keeps_sending(phase_);
            if (*r > 0) return r;
        }
    }

   private:
    Link& link_;
    const char* phase_;
    Deadline deadline_;
    uint64_t start_bytes_;
};

}  // namespace kestro
