/*
 * Implements the test doubles for links. VirtualClock counts time without waiting and records each
 * sleep. FakeLink is a kestro::Link whose reads are served from a queue of scripted chunks (bytes,
 * silence, delay, noise, read error, lost link) and whose writes are logged and can be made to
 * fail. Capture is a reporter that keeps each event as a JSON line and also passes it to a Console
 * that writes into memory streams. Tests feed input first, then run the code under test, then
 * inspect events, writes(), written and Capture's lines. Read time-outs, delays and sleeps all
 * move virtual_clock, and each such step is stamped with elapsed_ms().
 */
#include "tests/support/fake_link.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/event_stream.h"
#include "util/abort.h"

namespace fake {

VirtualClock::VirtualClock(int64_t start_us) : start_us_(start_us), now_us_(start_us) {}

VirtualClock::~VirtualClock() = default;

// Moves virtual time at once. The recorded value is whole milliseconds, truncated, so 1500 us logs
// 1 and 999 us logs 0, while now_us_ still gains the full amount.
void VirtualClock::sleep_us(int64_t us) {
    now_us_ += us;
    sleeps_ms_.push_back(us / 1000);
    if (on_sleep) on_sleep(us / 1000);
}

// Both constructors end in record_sleeps, so every sleep_us on virtual_clock appears among the
// events as a Sleep.
FakeLink::FakeLink() : kestro::Link(FakeLinkSeams::capture, FakeLinkSeams::virtual_clock) {
    record_sleeps();
}

FakeLink::FakeLink(kestro::Reporter& report) : kestro::Link(report, FakeLinkSeams::virtual_clock) {
    record_sleeps();
}

void FakeLink::record_sleeps() {
    // Stamped after sleep_us has moved the clock, so the time shown already includes the sleep.
    virtual_clock.on_sleep = [this](int64_t ms) {
        events.push_back({Event::Sleep, virtual_clock.elapsed_ms(), {}, static_cast<int>(ms)});
    };
}

FakeLink::~FakeLink() = default;

// Counts and logs the close but leaves the scripted input in place for later reads.
void FakeLink::close() {
    closes++;
    events.push_back({Event::Close, virtual_clock.elapsed_ms(), {}, 0});
}

void FakeLink::feed(std::string_view bytes) {
    // An empty feed adds nothing. Bytes that follow other bytes join that chunk, so one read can
    // take them together, while a silence or other chunk between them keeps them apart.
    if (bytes.empty()) return;
    if (!input_.empty() && input_.back().kind == Chunk::Bytes)
        input_.back().bytes.append(bytes);
    else
        input_.push_back({Chunk::Bytes, std::string(bytes)});
}

void FakeLink::feed(std::span<const uint8_t> bytes) {
    feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void FakeLink::feed_silence() {
    input_.push_back({Chunk::Silence, {}});
}

void FakeLink::feed_read_error() {
    input_.push_back({Chunk::Error, {}});
}

void FakeLink::feed_delay(int ms) {
    input_.push_back({Chunk::Delay, {}, ms});
}

void FakeLink::feed_noise(size_t bytes) {
    input_.push_back({Chunk::Noise, {}, static_cast<int64_t>(bytes)});
}

void FakeLink::feed_lost(std::string why) {
    input_.push_back({Chunk::Lost, std::move(why)});
}

// One queued result per later write, oldest first: a negative one fails the write, a smaller one
// makes it short.
void FakeLink::fail_next_write(int result) {
    write_results_.push_back(result);
}

std::string FakeLink::pending_input() const {
    std::string s;
    for (const auto& c : input_)
        if (c.kind == Chunk::Bytes) s += c.bytes;
    return s;
}

std::vector<int> FakeLink::values(Event::Kind kind) const {
    std::vector<int> v;
    for (const auto& e : events)
        if (e.kind == kind) v.push_back(e.value);
    return v;
}

std::vector<std::string> FakeLink::writes() const {
    std::vector<std::string> v;
    for (const auto& e : events)
        if (e.kind == Event::Write) v.push_back(e.bytes);
    return v;
}

// Fills buf from the front of the script until it is full; the script decides where a read stops.
// For example, a buf of 10 with "abc" then a silence returns 3, after advancing the clock by
// read_timeout_ms.
kestro::IoResult FakeLink::do_read(std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        // An empty script behaves like endless silence; one read uses up a Silence chunk.
        if (input_.empty() || input_.front().kind == Chunk::Silence) {
            // Nothing more arrives within the read time-out.
            if (!input_.empty()) input_.pop_front();
            virtual_clock.advance_ms(read_timeout_ms);
            events.push_back({Event::Timeout, virtual_clock.elapsed_ms(), {}, read_timeout_ms});
            return got;
        }
        Chunk& c = input_.front();
        if (c.kind == Chunk::Delay) {
            virtual_clock.advance_ms(c.value);
            events.push_back(
                {Event::Delay, virtual_clock.elapsed_ms(), {}, static_cast<int>(c.value)});
            input_.pop_front();
            continue;
        }
        if (c.kind == Chunk::Noise) {
            // The noise is counted as line bytes without any of it reaching buf.
            count_line_bytes(static_cast<size_t>(c.value));
            input_.pop_front();
            continue;
        }
        if (c.kind == Chunk::Lost) {
            // Bytes already taken are returned first, leaving the lost chunk to end the next read.
            if (got > 0) return got;
            std::string why = std::move(c.bytes);
            input_.pop_front();
            throw kestro::RunAbort::link_lost(std::move(why));
        }
        if (c.kind == Chunk::Error) {
            if (got > 0) return got;
            input_.pop_front();
            events.push_back({Event::ReadError, virtual_clock.elapsed_ms(), {}, -1});
            return kestro::fail(kestro::LinkError::read);
        }
        // A chunk larger than the room left is split: 10 bytes into 4 free leaves 6 for the next
        // read.
        size_t take = std::min(c.bytes.size(), buf.size() - got);
        memcpy(buf.data() + got, c.bytes.data(), take);
        got += take;
        count_line_bytes(take);
        c.bytes.erase(0, take);
        if (c.bytes.empty()) input_.pop_front();
    }
    return got;
}

kestro::IoResult FakeLink::do_write(std::span<const uint8_t> bytes) {
    std::string_view w(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int n = static_cast<int>(bytes.size());
    int result = n;
    if (!write_results_.empty()) {
        result = write_results_.front();
        write_results_.pop_front();
    }
    // The whole request is logged with its result, even when the write is made short or fails.
    events.push_back({Event::Write, virtual_clock.elapsed_ms(), std::string(w), result});
    if (result < 0) return kestro::fail(kestro::LinkError::write);
    // written gains only the accepted bytes, and never more than were asked for.
    written.append(w.substr(0, static_cast<size_t>(std::min(result, n))));
    // Runs after the bytes are recorded, so a handler can answer by feeding input.
    if (on_write) on_write(*this, w);
    return static_cast<size_t>(result);
}

void FakeLink::set_read_timeout(int ms) {
    // Logs the time-out actually stored after effective_timeout, not the value asked for.
    read_timeout_ms = kestro::effective_timeout(ms);
    events.push_back({Event::SetTimeout, virtual_clock.elapsed_ms(), {}, read_timeout_ms});
}

Capture::Capture(bool terminal)
    : err_(open_memstream(&err_text_, &err_size_)),
      out_(open_memstream(&out_text_, &out_size_)),
      console_(std::make_unique<kestro::Console>(err_, out_, terminal)) {}

// The console goes first, as it writes to both streams; closing the streams settles their buffers,
// which are then freed.
Capture::~Capture() {
    console_.reset();
    fclose(err_);
    fclose(out_);
    free(err_text_);
    free(out_text_);
}

void Capture::report(const kestro::Event& e) {
    std::string line = kestro::event_json(e, 0);
    if (!line.empty()) lines.push_back(std::move(line));
    console_->report(e);
}

std::vector<std::string> Capture::types() const {
    // One entry per line: unlike ktest::event_kinds, repeated kinds are not merged.
    std::vector<std::string> v;
    for (const std::string& l : lines) {
        auto j = nlohmann::json::parse(l);
        std::string t = j["type"];
        if (t == "phase") t += ":" + j["phase"].get<std::string>();
        v.push_back(t);
    }
    return v;
}

std::vector<std::string> Capture::causes() const {
    std::vector<std::string> v;
    for (const std::string& l : lines) {
        auto j = nlohmann::json::parse(l);
        if (j["type"] == "warning" || j["type"] == "error") v.push_back(j["cause"]);
    }
    return v;
}

// The cause of the last error line; empty when there was none.
std::string Capture::last_error_cause() const {
    std::string cause;
    for (const std::string& l : lines) {
        auto j = nlohmann::json::parse(l);
        if (j["type"] == "error") cause = j["cause"];
    }
    return cause;
}

std::string Capture::err() {
    // The flush brings err_text_ and err_size_ up to date; without it, recent output could be
    // missing.
    fflush(err_);
    return std::string(err_text_, err_size_);
}

std::string Capture::out() {
    fflush(out_);
    return std::string(out_text_, out_size_);
}

void Capture::clear() {
    fflush(err_);
    fflush(out_);
    fseek(err_, 0, SEEK_SET);
    fseek(out_, 0, SEEK_SET);
    // A memory stream ends where it is written next: the old text is gone
    // from what err() and out() show once the size follows.
    err_size_ = 0;
    out_size_ = 0;
    lines.clear();
}

// Each byte becomes two upper-case hex digits, separated by spaces: "A\r" gives "41 0D". The
// buffer of 4 holds two digits, a space and the terminator, and the trailing space is removed.
// Empty input gives "".
std::string hex(std::string_view bytes) {
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X ", c);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

}  // namespace fake
