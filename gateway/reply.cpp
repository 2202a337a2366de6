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

#include "phys/phys.h"
#include "util/util.h"

gw_reply_status gw_collect_reply(int handle, uint8_t* buf, int capacity, int* received,
                                 std::string_view terminator, int32_t limit_ms, int* read_result) {
    const int32_t start = util_now_ms();
    const int term_len = static_cast<int>(terminator.size());
    if (*received >= capacity) return GW_REPLY_FULL;
    for (;;) {
        int r = phys_read(handle, buf + *received, capacity - *received);
        if (read_result) *read_result = r;
        if (r < 0) return GW_REPLY_READ_ERROR;
        *received += r;
        // Only the last bytes count: text that arrives behind a terminator in
        // the same read hides it.
        if (*received >= term_len &&
            memcmp(buf + *received - term_len, terminator.data(), terminator.size()) == 0)
            return GW_REPLY_COMPLETE;
        if (*received >= capacity) return GW_REPLY_FULL;
        if (util_elapsed_ms(start) > limit_ms) return GW_REPLY_TIMEOUT;
    }
}
