// Test seams: a virtual clock and a scripted fake link.
//
// The virtual clock makes sleeps advance time at once, so a 200-second boot
// poll costs nothing. The fake link is a third implementation of the Link
// interface: it plays back what the "gateway" sends (queued bytes, silences,
// read errors), records every byte written, and keeps one timeline of writes,
// reads that timed out, sleeps and time-out changes, each with its virtual time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "link/link.h"
#include "util/clock.h"
#include "util/report.h"

namespace fake {

// Virtual time in milliseconds since the test began (starts at a value of the
// test's choosing, so wrap-around can be exercised).
class VirtualClock : public kestro::Clock {
   public:
    explicit VirtualClock(int64_t start_us = 1'000'000'000'000);
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    int64_t now_us() override { return now_us_; }
    void sleep_us(int64_t us) override;
    int64_t elapsed_ms() const { return (now_us_ - start_us_) / 1000; }
    using kestro::Clock::elapsed_ms;
    void advance_ms(int64_t ms) { now_us_ += ms * 1000; }
    void set_us(int64_t us) { now_us_ = us; }
    const std::vector<int64_t>& sleeps_ms() const { return sleeps_ms_; }
    // Called after every sleep with its length (the fake link's timeline).
    std::function<void(int64_t ms)> on_sleep;

   private:
    int64_t start_us_;
    int64_t now_us_;
    std::vector<int64_t> sleeps_ms_;
};

// What a run reported: every event, rendered as the program's console
// renders it (the error stream's text and the output stream's, not a
// terminal unless asked) and as the event stream writes it.
class Capture : public kestro::Reporter {
   public:
    explicit Capture(bool terminal = false);
    ~Capture() override;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void report(const kestro::Event& e) override;
    bool shows_live() const override { return console_->shows_live(); }

    std::string err();  // all of the error stream so far
    std::string out();  // all of the output stream so far
    // The events the event stream would hold, as its JSON lines (times 0).
    std::vector<std::string> lines;
    // Their "type" fields in order ("phase:unlock" for a phase).
    std::vector<std::string> types() const;
    // The "cause" of each warning and error line, in order.
    std::vector<std::string> causes() const;
    // The cause of the last error line; "" when there is none.
    std::string last_error_cause() const;
    void clear();
    kestro::Console& console() { return *console_; }

   private:
    char* err_text_ = nullptr;
    size_t err_size_ = 0;
    char* out_text_ = nullptr;
    size_t out_size_ = 0;
    FILE* err_;
    FILE* out_;
    std::unique_ptr<kestro::Console> console_;
};

struct Event {
    enum Kind { Write, Timeout, ReadError, Sleep, SetTimeout, Close, Delay } kind;
    int64_t at_ms;      // virtual time when it happened
    std::string bytes;  // Write: the bytes as the caller gave them
    int value =
        0;  // Timeout/Sleep/SetTimeout/Delay: milliseconds; Write: the result; ReadError: -1
};

// The fake's reporter and clock come first, so that they exist before the
// link that is handed them.
struct FakeLinkSeams {
    Capture capture;
    VirtualClock virtual_clock;
};

class FakeLink : private FakeLinkSeams, public kestro::Link {
   public:
    FakeLink();  // with its own VirtualClock and Capture
    // Reporting to `report` instead (a whole program run against the fake).
    explicit FakeLink(kestro::Reporter& report);
    ~FakeLink() override;
    FakeLink(const FakeLink&) = delete;
    FakeLink& operator=(const FakeLink&) = delete;

    // --- what the gateway sends ---
    void feed(std::string_view bytes);  // bytes that reads will return
    void feed(std::span<const uint8_t> bytes);
    // A pause: the read that reaches it returns what it has so far after the
    // current read time-out.
    void feed_silence();
    // The read that reaches this fails, after handing back the bytes before
    // it in an earlier call.
    void feed_read_error();
    // Time passes within a read (a gateway that trickles): the read goes on.
    void feed_delay(int ms);
    // Bytes on the line that carry no data (telnet commands): counted as
    // line bytes, never handed to the reader.
    void feed_noise(size_t bytes);
    // The link is gone: the read that reaches this throws RunAbort::link_lost.
    void feed_lost(std::string why);
    // Called after every write with the bytes written; a device model may feed().
    std::function<void(FakeLink&, std::string_view written)> on_write;

    // Results for the next writes (queued): a negative value fails the
    // write, a count below the length is a short write.
    void fail_next_write(int result);

    // --- what the program did ---
    std::string written;        // all bytes written, in order
    std::vector<Event> events;  // the timeline
    int read_timeout_ms = 200;  // as the link currently holds it
    int closes = 0;
    // Where the written bytes stood at each before_transfer() call.
    std::vector<size_t> transfer_marks;

    std::string pending_input() const;  // bytes fed but not yet read
    VirtualClock& clock() { return virtual_clock; }
    using FakeLinkSeams::capture;
    // Only the events of one kind, e.g. all sleeps in order.
    std::vector<int> values(Event::Kind kind) const;
    std::vector<std::string> writes() const;

    // --- the Link interface ---
    void set_read_timeout(int ms) override;
    int read_timeout() const override { return read_timeout_ms; }
    std::string_view name() const override { return "fake"; }
    void close() override;
    void before_transfer() override { transfer_marks.push_back(written.size()); }

   protected:
    kestro::IoResult do_read(std::span<uint8_t> buf) override;
    kestro::IoResult do_write(std::span<const uint8_t> bytes) override;

   private:
    void record_sleeps();

    struct Chunk {
        enum Kind { Bytes, Silence, Error, Delay, Noise, Lost } kind;
        std::string bytes;  // Bytes: the data; Lost: the reason
        int64_t value = 0;  // Delay: milliseconds; Noise: bytes
    };
    std::deque<Chunk> input_;
    std::deque<int> write_results_;
};

std::string hex(std::string_view bytes);  // "01 FF 02" for failure messages

}  // namespace fake
