// Collecting a text reply from the controller: read into a buffer until the
// bytes received end with a terminator, the buffer is full, or a time limit
// has passed (tested between reads).
#pragma once

#include <cstdint>
#include <string_view>

enum gw_reply_status {
    GW_REPLY_COMPLETE = 0,    // the received bytes end with the terminator
    GW_REPLY_FULL = 1,        // capacity reached without the terminator at the end
    GW_REPLY_TIMEOUT = 2,     // time limit passed
    GW_REPLY_READ_ERROR = 3,  // a read returned a negative value (kept in *read_result)
};

// Reads into buf[0..capacity), starting behind *received bytes. The start time
// is noted on entry; the limit is met when util_elapsed_ms(start) > limit_ms.
// Tested after every read, in this order: terminator, full, time.
gw_reply_status gw_collect_reply(int handle, uint8_t* buf, int capacity, int* received,
                                 std::string_view terminator, int32_t limit_ms, int* read_result);
