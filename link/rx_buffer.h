// The bytes a link has read ahead of its caller.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace kestro {

class RxBuffer {
   public:
    static constexpr size_t capacity = 4096;

    // Room for one read from the system, once everything before was taken.
    std::span<uint8_t> space() { return {bytes_.data(), capacity}; }
    // The first n bytes of space() hold new data.
    void filled(size_t n) {
        pos_ = 0;
        len_ = n;
    }
    // Moves buffered bytes into `to`; the count moved.
    size_t take(std::span<uint8_t> to) {
        size_t n = std::min(to.size(), len_ - pos_);
        if (n > 0) memcpy(to.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    bool empty() const { return pos_ == len_; }
    // The next byte; only when not empty().
    uint8_t next() { return bytes_[pos_++]; }
    // What is buffered, and taking the first n of it without a copy.
    std::span<const uint8_t> pending() const { return {bytes_.data() + pos_, len_ - pos_}; }
    void skip(size_t n) { pos_ += std::min(n, len_ - pos_); }

   private:
    std::array<uint8_t, capacity> bytes_{};
    size_t pos_ = 0;
    size_t len_ = 0;
};

}  // namespace kestro
