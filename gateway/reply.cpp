// Collecting a text reply of the controller.
//
// The controller answers a boot command with text that trickles in over
// several reads. Each read waits for the link's current read time-out; after
// every read the bytes collected so far are tested, in this order: do they end
// with the terminator, is the buffer full, has the time limit passed. The time
// limit is therefore only noticed after a read returns, and the wait can
// overrun it by up to one read time-out.
#include "gateway/reply.h"

#include <cstring>

#include "util/deadline.h"

namespace kestro {

ReplyStatus collect_reply(Link& link, std::span<uint8_t> buf, size_t& received,
                          std::string_view terminator, int32_t limit_ms) {
    const Deadline deadline(link.clock(), limit_ms);
    if (received >= buf.size()) return ReplyStatus::full;
    for (;;) {
        IoResult r = link.read(buf.subspan(received));
        if (!r) return ReplyStatus::read_error;
        received += *r;
        // Only the last bytes count: text that arrives behind a terminator in
        // the same read hides it.
        if (received >= terminator.size() && memcmp(buf.data() + received - terminator.size(),
                                                    terminator.data(), terminator.size()) == 0)
            return ReplyStatus::complete;
        if (received >= buf.size()) return ReplyStatus::full;
        if (deadline.passed()) return ReplyStatus::timeout;
    }
}

}  // namespace kestro
