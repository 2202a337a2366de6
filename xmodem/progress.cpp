#include "xmodem/progress.h"

#include <algorithm>

namespace kestro::xm {

namespace {

// The live line at most this often; the event at 100 % comes whenever it is due.
constexpr int32_t live_interval_ms = 100;
// A name longer than this is cut, so that a line stays short.
constexpr size_t label_max = 32;

}  // namespace

TransferProgress::TransferProgress(Reporter& report, Clock& clock, std::string_view label,
                                   std::optional<size_t> total)
    : report_(report), clock_(clock), label_(label.substr(0, label_max)), total_(total) {}

TransferProgress::~TransferProgress() {
    if (live_shown_) report_.live_end();
}

void TransferProgress::start_line(uint32_t blocks, uint32_t bytes) const {
    report_.info("xm: start, %u blocks, %u B\n", blocks, bytes);
}

void TransferProgress::eot_line(int total_retries) const {
    report_.info("xm: eot, total retries %i\n", total_retries);
}

void TransferProgress::begin() {
    if (started_) return;
    started_ = true;
    start_ms_ = clock_.now_ms();
}

bool TransferProgress::live_due(bool complete) {
    if (live_shown_) {
        if (bytes_ == live_bytes_ && retries_ == live_retries_) return false;
        if (!complete && elapsed_ms_ - live_at_ms_ < live_interval_ms) return false;
    }
    live_shown_ = true;
    live_at_ms_ = elapsed_ms_;
    live_bytes_ = bytes_;
    live_retries_ = retries_;
    return true;
}

void TransferProgress::update(size_t bytes, int retries) {
    begin();
    bytes_ = total_ ? std::min(bytes, *total_) : bytes;
    retries_ = retries;

    // The tenths: none for an empty image or one of unknown size. This runs
    // for every block, so the next tenth is found by a product, without a
    // division.
    event::Progress p;
    p.tenth =
        total_ && *total_ > 0 &&
        static_cast<uint64_t>(bytes_) * 10 >= (static_cast<uint64_t>(tenths_shown_) + 1) * *total_;
    const bool live_shown = report_.shows_live();
    // Most blocks are due for nothing, and then the clock is not read either.
    if (!p.tenth && !live_shown) return;
    const int32_t now_ms = clock_.now_ms();
    elapsed_ms_ = Clock::ms_between(start_ms_, now_ms);
    if (p.tenth) tenths_shown_ = static_cast<size_t>(static_cast<uint64_t>(bytes_) * 10 / *total_);
    p.live = live_shown && live_due(total_ && bytes_ >= *total_);
    if (!p.tenth && !p.live) return;
    p.image = label_;
    p.bytes = bytes_;
    if (total_) p.total = *total_;
    p.retries = retries_;
    p.elapsed_ms = elapsed_ms_;
    p.at_ms = now_ms;
    report_.report(p);
}

void TransferProgress::done() {
    event::Progress p;
    p.image = label_;
    p.bytes = bytes_;
    if (total_) p.total = *total_;
    p.retries = retries_;
    const int32_t now_ms = clock_.now_ms();
    p.elapsed_ms = started_ ? Clock::ms_between(start_ms_, now_ms) : 0;
    p.at_ms = now_ms;
    p.done = true;
    report_.report(p);
}

}  // namespace kestro::xm
