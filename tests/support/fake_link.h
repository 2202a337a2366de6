// Test seams: a virtual clock and a scripted fake link.
//
// The virtual clock makes util_sleep_ms advance time at once, so a 200-second
// boot poll costs nothing. The fake link is a third implementation of the
// link table: it plays back what the "gateway" sends (queued bytes, silences,
// read errors), records every byte written, and keeps one timeline of writes,
// reads that timed out, sleeps and time-out changes, each with its virtual time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phys/phys.h"

namespace fake {

// Virtual time in milliseconds since the test began (starts at a value of the
// test's choosing, so wrap-around can be exercised).
class VirtualClock {
   public:
    explicit VirtualClock(int64_t start_us = 1'000'000'000'000);
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    int64_t now_us() const { return now_us_; }
    int64_t elapsed_ms() const { return (now_us_ - start_us_) / 1000; }
    void advance_ms(int64_t ms) { now_us_ += ms * 1000; }
    void set_us(int64_t us) { now_us_ = us; }
    const std::vector<int64_t>& sleeps_ms() const { return sleeps_ms_; }

   private:
    friend void record_sleep(int64_t us);
    int64_t start_us_;
    int64_t now_us_;
    std::vector<int64_t> sleeps_ms_;
};

struct Event {
    enum Kind { Write, Timeout, ReadError, Sleep, SetTimeouts, Close } kind;
    int64_t at_ms;      // virtual time when it happened
    std::string bytes;  // Write: the bytes as the caller gave them
    int value = 0;      // Timeout/Sleep/SetTimeouts: milliseconds; ReadError: result
    int value2 = 0;     // SetTimeouts: second time-out as the link saw it
};

class FakeLink {
   public:
    FakeLink();  // installs itself as the active link and a VirtualClock
    ~FakeLink();
    FakeLink(const FakeLink&) = delete;
    FakeLink& operator=(const FakeLink&) = delete;

    // --- what the gateway sends ---
    void feed(std::string_view bytes);  // bytes that reads will return
    void feed(std::span<const uint8_t> bytes);
    // A pause: the read that reaches it returns what it has so far after the
    // current read time-out.
    void feed_silence();
    // The read that reaches this returns `result` (negative), after handing
    // back the bytes before it in an earlier call.
    void feed_read_error(int result = -1);
    // Called after every write with the bytes written; a device model may feed().
    std::function<void(FakeLink&, std::string_view written)> on_write;

    // Results for the next writes (queued); a negative value or a short count.
    void fail_next_write(int result);

    // --- what the program did ---
    std::string written;        // all bytes written, in order
    std::vector<Event> events;  // the timeline
    int read_timeout_ms = 200;  // as the link currently holds it
    int handle_value = 7;       // what phys_handle() reports (-1: closed)
    int closes = 0;

    std::string pending_input() const;  // bytes fed but not yet read
    VirtualClock& clock() { return clock_; }
    // Only the events of one kind, e.g. all sleeps in order.
    std::vector<int> values(Event::Kind kind) const;
    std::vector<std::string> writes() const;

    static FakeLink* current();

    // Link operations (installed into phys_table).
    int read(uint8_t* buf, int n);
    int write(const uint8_t* bytes, int n);
    int set_timeouts(int read_ms, int second_ms);

   private:
    struct Chunk {
        enum Kind { Bytes, Silence, Error } kind;
        std::string bytes;
        int result = 0;
    };
    std::deque<Chunk> input_;
    std::deque<int> write_results_;
    VirtualClock clock_;
    phys_ops saved_;
};

// Captures everything the message functions print (standard error and
// standard output) for the life of the object.
class Capture {
   public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string err();  // all of standard error so far
    std::string out();  // all of standard output so far
    void clear();

   private:
    FILE* err_;
    FILE* out_;
    std::string read_all(FILE* f);
};

std::string hex(std::string_view bytes);  // "01 FF 02" for failure messages

}  // namespace fake
