// Collecting a text reply from the controller: read into a buffer until the
// bytes received end with a terminator, the buffer is full, or a time limit
// has passed (tested between reads).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "link/link.h"

namespace kestro {

enum class ReplyStatus {
    complete,    // the received bytes end with the terminator
    full,        // capacity reached without the terminator at the end
    timeout,     // time limit passed
    read_error,  // a read failed
};

// Reads into buf, behind the `received` bytes already there. The start time
// is noted on entry; the limit is met when more than limit_ms have passed.
// Tested after every read, in this order: terminator, full, time.
ReplyStatus collect_reply(Link& link, std::span<uint8_t> buf, size_t& received,
                          std::string_view terminator, int32_t limit_ms);

}  // namespace kestro
