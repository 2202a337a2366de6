#include "xmodem/progress.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "util/clock.h"
#include "util/msg.h"

namespace kestro::xm {

namespace {

// The live line at most this often; the line at 100 % comes whenever it is due.
constexpr int32_t live_interval_ms = 100;
// A name longer than this is cut, so that a line stays short.
constexpr int label_max = 32;

// A short text held by value.
struct Field {
    char text[32];
};

// "512 B/s", "10.9 KiB/s" (cut, not rounded, to the digit shown); "-- B/s"
// before a millisecond has passed.
Field rate_text(uint64_t bytes, int64_t ms) {
    Field f;
    if (ms <= 0) {
        snprintf(f.text, sizeof f.text, "-- B/s");
        return f;
    }
    uint64_t per_s = bytes * 1000 / static_cast<uint64_t>(ms);
    if (per_s < 1024) {
        snprintf(f.text, sizeof f.text, "%" PRIu64 " B/s", per_s);
    } else {
        uint64_t tenths_kib = bytes * 10000 / static_cast<uint64_t>(ms) / 1024;
        snprintf(f.text, sizeof f.text, "%" PRIu64 ".%" PRIu64 " KiB/s", tenths_kib / 10,
                 tenths_kib % 10);
    }
    return f;
}

// The time the rest takes at the rate so far, in whole seconds rounded up:
// "0:07", "12:30", "1:02:03"; "--:--" while there is no rate.
Field time_left_text(uint64_t done, uint64_t left, int64_t ms) {
    Field f;
    if (done == 0 || ms <= 0) {
        snprintf(f.text, sizeof f.text, "--:--");
        return f;
    }
    uint64_t left_ms = (left * static_cast<uint64_t>(ms) + done - 1) / done;
    uint64_t s = (left_ms + 999) / 1000;
    if (s >= 3600)
        snprintf(f.text, sizeof f.text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600,
                 s / 60 % 60, s % 60);
    else
        snprintf(f.text, sizeof f.text, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
    return f;
}

}  // namespace

TransferProgress::TransferProgress(std::string_view label, std::optional<size_t> total)
    : label_(label.substr(0, label_max)), total_(total) {}

TransferProgress::~TransferProgress() {
    msg_live_end();
}

void TransferProgress::start_line(uint32_t blocks, uint32_t bytes) const {
    msg_info("xm: start, %u blocks, %u B\n", blocks, bytes);
}

void TransferProgress::eot_line(int total_retries) const {
    msg_info("xm: eot, total retries %i\n", total_retries);
}

void TransferProgress::begin() {
    if (started_) return;
    started_ = true;
    start_ms_ = now_ms();
}

void TransferProgress::update(size_t bytes, int retries) {
    begin();
    elapsed_ms_ = elapsed_ms(start_ms_);
    bytes_ = total_ ? std::min(bytes, *total_) : bytes;
    retries_ = retries;
    const int name_len = static_cast<int>(label_.size());

    // The tenth lines: none for an empty image or one of unknown size.
    if (total_ && *total_ > 0) {
        size_t tenths = static_cast<size_t>(static_cast<uint64_t>(bytes_) * 10 / *total_);
        if (tenths > tenths_shown_) {
            tenths_shown_ = tenths;
            unsigned percent = static_cast<unsigned>(static_cast<uint64_t>(bytes_) * 100 / *total_);
            msg_progress("xm: %.*s %u%%, %zu/%zu B, %s, retries %i\n", name_len, label_.data(),
                         percent, bytes_, *total_, rate_text(bytes_, elapsed_ms_).text, retries_);
        }
    }
    if (msg_console_is_terminal()) show_live();
}

void TransferProgress::show_live() {
    const bool complete = total_ && bytes_ >= *total_;
    if (live_shown_) {
        if (bytes_ == live_bytes_ && retries_ == live_retries_) return;
        if (!complete && elapsed_ms_ - live_at_ms_ < live_interval_ms) return;
    }
    live_shown_ = true;
    live_at_ms_ = elapsed_ms_;
    live_bytes_ = bytes_;
    live_retries_ = retries_;

    char retries[32] = "";
    if (retries_ > 0) snprintf(retries, sizeof retries, ", retries %i", retries_);
    const int name_len = static_cast<int>(label_.size());
    Field rate = rate_text(bytes_, elapsed_ms_);
    if (!total_) {
        msg_live("xm: %.*s %zu B, %s%s", name_len, label_.data(), bytes_, rate.text, retries);
        return;
    }
    unsigned percent =
        *total_ == 0 ? 100u : static_cast<unsigned>(static_cast<uint64_t>(bytes_) * 100 / *total_);
    msg_live("xm: %.*s %u%%, %zu/%zu B, %s, %s left%s", name_len, label_.data(), percent, bytes_,
             *total_, rate.text, time_left_text(bytes_, *total_ - bytes_, elapsed_ms_).text,
             retries);
}

void TransferProgress::done() {
    int32_t ms = started_ ? elapsed_ms(start_ms_) : 0;
    msg_progress("xm: %.*s done, %zu B, %" PRId32 ".%" PRId32 " s, %s\n",
                 static_cast<int>(label_.size()), label_.data(), bytes_, ms / 1000, ms % 1000 / 100,
                 rate_text(bytes_, ms).text);
}

}  // namespace kestro::xm
