// XMODEM, checksum variant, 128-byte blocks, over a link.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "link/link.h"
#include "util/result.h"

namespace kestro::xm {

inline constexpr uint8_t SOH = 0x01;
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t PAD = 0x1A;

inline constexpr int block_size = 128;
inline constexpr int frame_size = 132;  // header, number, complement, 128 data bytes, checksum
inline constexpr int max_retries = 9;
inline constexpr int timeout_ms = 3000;

// Why a transfer failed. The values are the codes the messages show
// ("send failed: -33").
enum class Error : int {
    read = -6,
    write = -7,
    timeout = -33,
    cancel = -34,
    garbage = -35,
    retries = -36,
};

inline int code(Error e) {
    return static_cast<int>(e);
}

// Sends the image; done when the receiver acknowledged the EOT. The link's
// read time-out is 3000 ms during the transfer and the default afterwards.
// `label` names the image in the progress (xmodem/progress.h): the node or
// the controller image it is for. A byte other than ACK, NAK or CAN in answer
// to a frame counts as a NAK: the line is drained until quiet for 200 ms,
// then the frame goes out again. Every failure leaves the receiver
// cancelled: send() writes CAN CAN and drains the line before it returns
// (a stop or a receiver that keeps sending: CAN CAN only). A receiver that
// keeps sending during a drain ends the run (RunAbort::keeps_sending).
Result<void, Error> send(Link& link, std::span<const uint8_t> image, std::string_view label);

// Cancels a receiver whatever it waits for: CAN CAN, even to a silent one,
// then reads until the line has been quiet for 200 ms. Fails only when the
// write or a read fails (a receiver that keeps sending: as send()). Leaves
// the read time-out at the default. send() does this itself on a failure.
Result<void, Error> cancel(Link& link);

// What a receive brought: every block that arrived (after a failure too),
// and the failure, if any.
struct Received {
    std::vector<uint8_t> data;
    std::optional<Error> error;
};

// Receives a transfer (expected_len 0: unknown). With a known length the
// sender's padding of the last block is cut off. The progress names the
// image "receive".
Received receive(Link& link, uint32_t expected_len);

}  // namespace kestro::xm
