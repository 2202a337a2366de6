// What the operator sees of one XMODEM transfer.
//
// The start line and the EOT line stand before and after the progress, as
// messages of their own. The progress itself takes one of two forms:
//
// On a terminal, a live line rewritten in place, at most ten times a second
// and always once the whole image is through: the image's name (cut to 32
// characters), the share and the bytes acknowledged, the rate, the time left
// at that rate, and the retries when there were any.
//
//     xm: GWCa 42%, 896/2100 B, 10.9 KiB/s, 0:01 left, retries 2
//
// Into a pipe, a file or a CI log, and always into the log file: a line each
// time the acknowledged bytes reach the next tenth of the image (a block
// that reaches several tenths gives one line, so a transfer has ten such
// lines at most), and once the receiver acknowledged the EOT a line with
// the rate of the whole transfer:
//
//     xm: GWCa 40%, 896/2100 B, 10.9 KiB/s, retries 2
//     xm: GWCa done, 2100 B, 0.2 s, 10.9 KiB/s
//
// The rate counts from the receiver's first NAK; it is cut to the digit
// shown, and needs a millisecond to have passed: before that it shows as
// "-- B/s" and the time left as "--:--". The time left is rounded up to
// whole seconds. All times come from the process clock (util/clock.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro::xm {

class TransferProgress {
   public:
    // `total`: the bytes of the image; nullopt when they are not known (a
    // receive without an expected length), which leaves out the share, the
    // time left and the tenth lines.
    TransferProgress(std::string_view label, std::optional<size_t> total);
    ~TransferProgress();  // ends a live line that still stands
    TransferProgress(const TransferProgress&) = delete;
    TransferProgress& operator=(const TransferProgress&) = delete;

    // "xm: start, %u blocks, %u B"
    void start_line(uint32_t blocks, uint32_t bytes) const;
    // The receiver is ready (its first NAK): the clock of the rate starts.
    void begin();
    // The bytes acknowledged so far and the retries so far (starts the clock
    // when begin() was not called).
    void update(size_t bytes, int retries);
    // "xm: eot, total retries %i"
    void eot_line(int total_retries) const;
    // The receiver acknowledged the EOT: the line with the whole transfer's rate.
    void done();

   private:
    void show_live();

    std::string_view label_;
    std::optional<size_t> total_;
    bool started_ = false;
    int32_t start_ms_ = 0;
    size_t bytes_ = 0;  // acknowledged so far, at most the total
    int retries_ = 0;
    int32_t elapsed_ms_ = 0;  // from the first update to the last one
    size_t tenths_shown_ = 0;
    bool live_shown_ = false;
    int32_t live_at_ms_ = 0;  // elapsed time of the last live line
    size_t live_bytes_ = 0;
    int live_retries_ = 0;
};

}  // namespace kestro::xm
