// The progress of one XMODEM transfer, as events of the run's reporter.
//
// The start line and the EOT line stand before and after the progress, as
// messages of their own. In between, a progress event goes out whenever the
// bytes acknowledged reach the next tenth of the image (a block that reaches
// several tenths gives one event, so a transfer has ten such events at
// most), whenever the live line on a terminal is due (at most ten times a
// second, when something changed, and always once the whole image is
// through), and once when the receiver acknowledged the EOT. How each is
// shown is up to the program entry: a live line on a terminal, the tenth
// lines into a pipe or the log, a line of the event stream.
//
// The elapsed time counts from the receiver's first NAK, on the link's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/clock.h"
#include "util/report.h"

namespace kestro::xm {

class TransferProgress {
   public:
    // `total`: the bytes of the image; nullopt when they are not known (a
    // receive without an expected length), which leaves out the share, the
    // time left and the tenth lines.
    TransferProgress(Reporter& report, Clock& clock, std::string_view label,
                     std::optional<size_t> total);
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
    bool live_due(bool complete);

    Reporter& report_;
    Clock& clock_;
    std::string_view label_;
    std::optional<size_t> total_;
    bool started_ = false;
    int32_t start_ms_ = 0;
    size_t bytes_ = 0;  // acknowledged so far, at most the total
    int retries_ = 0;
    int32_t elapsed_ms_ = 0;  // at the last update that was due for an event
    size_t tenths_shown_ = 0;
    bool live_shown_ = false;
    int32_t live_at_ms_ = 0;  // elapsed time of the last live event
    size_t live_bytes_ = 0;
    int live_retries_ = 0;
};

}  // namespace kestro::xm
