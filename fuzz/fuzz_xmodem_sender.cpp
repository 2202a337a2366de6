// Fuzzes the XMODEM sender against a receiver that answers arbitrary bytes.
//
// The link is a script: each read hands out the next answer byte, an answer
// byte 0xFF is a pause (that read waits out its time-out), and once the
// answers are used up every read waits out its time-out (on a clock of our
// own, so nothing sleeps). Every write is recorded. The input can also
// make one read or write fail, take a short write, lose the link, or ask the
// run to stop (as SIGINT does) during a read or a write.
//
// Input:
//   bytes 0-1  image length, big-endian, modulo 4097 (0 to 32 blocks)
//   byte 2     the fault: top three bits its kind, low five bits the read or
//              write (counted from 0) it hits
//   bytes 3-4  how many answer bytes follow, big-endian, modulo 1024
//   then       the answers (0xFF: a pause)
//   the rest   the image's bytes, repeated up to its length
//
// What the run is held to, read back from the recorded line:
// - send() ends, with success, one of the xm::Error codes, or the RunAbort of
//   a lost link or a stop; nothing else is thrown;
// - every write is a whole frame (SOH, block number, its complement, 128
//   bytes, checksum) holding the image's next block (the tail padded with
//   PAD), a 1-byte EOT after the last block, or the CAN CAN of a cancel;
// - the first frame answers the receiver's first NAK (any other byte first,
//   an ACK too, ends the run as garbage: never a skipped block); after an
//   ACK comes the next frame, after a NAK the same one again, after any
//   other byte but CAN the same one again once the line was quiet for a
//   read (a drain); no frame goes out more than max_retries + 1 times, so
//   there are at most (blocks + 1) * (max_retries + 1) frame writes;
// - the transfer fails at a CAN, at another byte but NAK in place of the
//   start NAK, at a refusal beyond the retries, at a quiet answer read, or
//   at a failed read or write, with the error that names it; success only
//   when the EOT went out and was acknowledged;
// - a failure cancels the receiver: CAN CAN, then (unless that write failed)
//   a drain until a quiet read or a failed one, and nothing after;
// - answers are read with the 3000 ms transfer time-out, drains with 200 ms;
//   the default is back afterwards, also after a stop or a lost link;
// - a stop writes CAN CAN at once (unless the cancel went out already) and
//   ends the run; a lost link sends nothing.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "link/link.h"
#include "util/abort.h"
#include "util/clock.h"
#include "util/report.h"
#include "util/stop.h"
#include "xmodem/xmodem.h"

namespace {

namespace xm = kestro::xm;
using kestro::IoResult;

constexpr size_t max_image = 4096;
constexpr size_t max_sends = xm::max_retries + 1;  // of one frame

void require(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "xmodem sender: %s\n", what);
    abort();
}

// Time moves only when a read waits out its time-out.
class StepClock final : public kestro::Clock {
   public:
    int64_t now_us() override { return now_us_; }
    void sleep_us(int64_t us) override {
        if (us > 0) now_us_ += us;
    }
    void advance_ms(int ms) { now_us_ += int64_t{ms} * 1000; }

   private:
    int64_t now_us_ = 1'000'000'000'000;
};

enum class Fault { none, write_fails, short_write, read_fails, stop_in_read, stop_in_write, lost };

struct Plan {
    Fault fault = Fault::none;
    size_t at = 0;  // the read or write it hits
};

Plan plan_from(uint8_t b) {
    static constexpr Fault kinds[8] = {Fault::none,       Fault::write_fails,  Fault::short_write,
                                       Fault::read_fails, Fault::stop_in_read, Fault::stop_in_write,
                                       Fault::lost,       Fault::none};
    return {kinds[b >> 5], static_cast<size_t>(b & 31u)};
}

constexpr uint8_t pause = 0xFF;  // an answer byte that stands for a quiet read

// What happened on the line, in order.
struct Event {
    enum Kind { Answer, Timeout, ReadError, Lost, Stop, Write } kind;
    uint8_t byte = 0;     // Answer
    bool drain = false;   // Answer, Timeout, ReadError, Lost: a read with the drain's time-out
    size_t offset = 0;    // Write: where its bytes start in ScriptLink::written
    size_t len = 0;       // Write: the bytes the sender handed over
    bool failed = false;  // Write: failed, or fewer bytes taken
};

class ScriptLink final : public kestro::Link {
   public:
    ScriptLink(std::span<const uint8_t> answers, Plan plan, kestro::Reporter& report,
               StepClock& clock)
        : kestro::Link(report, clock), answers_(answers), plan_(plan), step_clock_(clock) {}

    void set_read_timeout(int ms) override { timeout_ms_ = kestro::effective_timeout(ms); }
    int read_timeout() const override { return timeout_ms_; }
    std::string_view name() const override { return "fuzz"; }
    void close() override {}

    std::vector<Event> events;
    std::vector<uint8_t> written;
    bool stop_requested = false;

   protected:
    // One answer byte per read: the receiver answers each frame with one.
    IoResult do_read(std::span<uint8_t> buf) override {
        require(!buf.empty(), "a read into no bytes");
        require(timeout_ms_ == xm::timeout_ms || timeout_ms_ == drain_timeout_ms,
                "a read with neither the transfer's nor the drain's time-out");
        require(!stop_requested, "a read after the stop");
        const bool drain = timeout_ms_ == drain_timeout_ms;
        size_t n = reads_++;
        if (hits(Fault::read_fails, n)) {
            events.push_back({Event::ReadError, 0, drain});
            return kestro::fail(kestro::LinkError::read);
        }
        if (hits(Fault::lost, n)) {
            events.push_back({Event::Lost, 0, drain});
            throw kestro::RunAbort::link_lost("the fuzzer took the link away");
        }
        if (next_ == answers_.size() || answers_[next_] == pause) {
            if (next_ < answers_.size()) next_++;
            step_clock_.advance_ms(timeout_ms_);
            events.push_back({Event::Timeout, 0, drain});
            return size_t{0};
        }
        buf[0] = answers_[next_++];
        count_line_bytes(1);
        events.push_back({Event::Answer, buf[0], drain});
        if (hits(Fault::stop_in_read, n)) stop();
        return size_t{1};
    }

    IoResult do_write(std::span<const uint8_t> bytes) override {
        require(!bytes.empty(), "a write of no bytes");
        size_t n = writes_++;
        Event e{Event::Write};
        e.offset = written.size();
        e.len = bytes.size();
        written.insert(written.end(), bytes.begin(), bytes.end());
        if (hits(Fault::write_fails, n)) {
            e.failed = true;
            events.push_back(e);
            return kestro::fail(kestro::LinkError::write);
        }
        if (hits(Fault::short_write, n)) {
            e.failed = true;
            events.push_back(e);
            return bytes.size() - 1;
        }
        events.push_back(e);
        if (hits(Fault::stop_in_write, n)) stop();
        return bytes.size();
    }

   private:
    static constexpr int drain_timeout_ms = kestro::Link::default_read_timeout_ms;
    bool hits(Fault f, size_t n) const { return plan_.fault == f && plan_.at == n; }
    void stop() {
        if (stop_requested) return;
        stop_requested = true;
        events.push_back({Event::Stop});
        kestro::request_stop(SIGINT);
    }

    std::span<const uint8_t> answers_;
    Plan plan_;
    StepClock& step_clock_;
    int timeout_ms_ = kestro::Link::default_read_timeout_ms;
    size_t next_ = 0;
    size_t reads_ = 0;
    size_t writes_ = 0;
};

// How send() came back.
struct Outcome {
    enum Kind { done, failed, interrupted, lost } kind;
    std::optional<xm::Error> error;  // failed
};

bool documented(xm::Error e) {
    switch (e) {
        case xm::Error::read:
        case xm::Error::write:
        case xm::Error::timeout:
        case xm::Error::cancel:
        case xm::Error::garbage:
        case xm::Error::retries:
            return true;
    }
    return false;
}

// Frame `f` as the sender must build it: block f (from 1), or the EOT
// after the last block.
bool is_frame(std::span<const uint8_t> w, size_t f, std::span<const uint8_t> image, size_t blocks) {
    if (f == blocks + 1) return w.size() == 1 && w[0] == xm::EOT;
    if (w.size() != xm::frame_size || w[0] != xm::SOH) return false;
    if (w[1] != static_cast<uint8_t>(f) || w[2] != static_cast<uint8_t>(255 - w[1])) return false;
    unsigned sum = 0;
    for (size_t j = 0; j < xm::block_size; j++) {
        size_t at = (f - 1) * xm::block_size + j;
        uint8_t want = at < image.size() ? image[at] : xm::PAD;
        if (w[3 + j] != want) return false;
        sum += want;
    }
    return w[xm::frame_size - 1] == static_cast<uint8_t>(sum);
}

bool well_formed(std::span<const uint8_t> w) {
    if (w.size() == 1) return w[0] == xm::EOT;
    if (w.size() != xm::frame_size || w[0] != xm::SOH) return false;
    if (w[2] != static_cast<uint8_t>(255 - w[1])) return false;
    unsigned sum = 0;
    for (size_t j = 0; j < xm::block_size; j++) sum += w[3 + j];
    return w[xm::frame_size - 1] == static_cast<uint8_t>(sum);
}

bool is_cancel(std::span<const uint8_t> w) {
    return w.size() == 2 && w[0] == xm::CAN && w[1] == xm::CAN;
}

// Walks the recorded line with the rules above.
void check(const ScriptLink& link, std::span<const uint8_t> image, const Outcome& outcome) {
    const std::vector<Event>& ev = link.events;
    const size_t blocks = (image.size() + xm::block_size - 1) / xm::block_size;
    const size_t eot = blocks + 1;
    auto bytes_of = [&](const Event& e) {
        return std::span<const uint8_t>(link.written).subspan(e.offset, e.len);
    };
    // The run ends with event i: it must be the last, and send() must say why.
    bool ended = false;
    auto ends = [&](size_t i, Outcome::Kind kind, std::optional<xm::Error> error) {
        ended = true;
        require(i + 1 == ev.size(), "the run went on after its end");
        require(outcome.kind == kind, "the run ended another way than its last event says");
        if (kind == Outcome::failed) require(outcome.error == error, "the wrong error");
    };

    // What the line waits for next.
    enum class Step {
        answer,         // a read of the receiver's answer
        frame,          // the write of frame `expect`
        garbage_drain,  // reads until a quiet one, then frame `last` again
        cancel,         // the write of CAN CAN, after a failure
        cancel_drain,   // reads until a quiet or failed one, the end
    };
    Step step = Step::answer;
    std::optional<xm::Error> failure;  // the transfer's error, once it failed
    bool cancelled = false;            // CAN CAN went out
    size_t last = 0;                   // frame last written, 0: none yet
    size_t sends = 0;                  // how often it went out
    size_t frames = 0;                 // frame writes
    size_t expect = 0;                 // the frame the next write must hold
    auto fails = [&](xm::Error e) {
        failure = e;
        step = Step::cancel;
    };
    for (size_t i = 0; i < ev.size(); i++) {
        const Event& e = ev[i];
        if (e.kind == Event::Stop) {
            // At once: CAN CAN unless it went out already, and nothing more.
            ended = true;
            require(outcome.kind == Outcome::interrupted, "a stop did not end the run");
            if (cancelled) {
                require(i + 1 == ev.size(), "the run went on after a stop");
                break;
            }
            require(i + 2 == ev.size() && ev[i + 1].kind == Event::Write,
                    "a stop did not end the run with one write");
            require(is_cancel(bytes_of(ev[i + 1])), "a stop did not write CAN CAN");
            break;
        }
        // The stop came with this event: the sender never acts on it.
        const bool stop_follows = i + 1 < ev.size() && ev[i + 1].kind == Event::Stop;
        if (e.kind == Event::Write) {
            std::span<const uint8_t> w = bytes_of(e);
            if (step == Step::cancel) {
                require(is_cancel(w), "a failure without CAN CAN");
                cancelled = true;
                if (e.failed) {
                    ends(i, Outcome::failed, *failure);
                } else {
                    step = Step::cancel_drain;
                }
                continue;
            }
            require(step == Step::frame, "a write that answers nothing");
            require(well_formed(w), "a write that is neither a whole frame nor an EOT");
            require(is_frame(w, expect, image, blocks),
                    "a frame out of order, or not the image's block");
            sends = expect == last ? sends + 1 : 1;
            last = expect;
            frames++;
            require(sends <= max_sends, "a frame went out more often than the retries allow");
            step = Step::answer;
            if (e.failed) fails(xm::Error::write);
            continue;
        }
        // A read.
        if (e.kind == Event::Lost) {
            ends(i, Outcome::lost, std::nullopt);
            continue;
        }
        if (step == Step::cancel_drain || step == Step::garbage_drain) {
            require(e.drain, "a drain without the drain's time-out");
            if (e.kind == Event::Answer) continue;  // drained
            if (step == Step::cancel_drain) {
                ends(i, Outcome::failed, *failure);
            } else if (e.kind == Event::ReadError) {
                fails(xm::Error::read);
            } else if (!stop_follows) {
                expect = last;
                step = Step::frame;
            }
            continue;
        }
        require(step == Step::answer, "an answer that was not acted on");
        require(!e.drain, "an answer read with the drain's time-out");
        if (e.kind == Event::Timeout) {
            fails(xm::Error::timeout);
        } else if (e.kind == Event::ReadError) {
            fails(xm::Error::read);
        } else if (stop_follows) {
            // The sender never sees this answer.
        } else if (e.byte == xm::ACK && last == eot) {
            ends(i, Outcome::done, std::nullopt);
        } else if (e.byte == xm::CAN) {
            fails(xm::Error::cancel);
        } else if (e.byte == xm::NAK && last == 0) {
            expect = 1;
            step = Step::frame;
        } else if (last == 0) {
            fails(xm::Error::garbage);  // an ACK too: nothing to acknowledge yet
        } else if (e.byte == xm::ACK) {
            expect = last + 1;
            step = Step::frame;
        } else if (sends == max_sends) {
            fails(xm::Error::retries);  // a NAK, or garbage, once too often
        } else if (e.byte == xm::NAK) {
            expect = last;
            step = Step::frame;
        } else {
            step = Step::garbage_drain;
        }
    }
    require(ended || (step != Step::frame && step != Step::cancel) ||
                outcome.kind == Outcome::interrupted,
            "an answer that was not acted on");
    require(ended, "the run ended without a reason on the line");
    require(frames <= (blocks + 1) * max_sends, "more writes than the retries allow");
    if (outcome.kind == Outcome::done) {
        require(!ev.empty() && last == eot, "success without the EOT acknowledged");
    }
    if (outcome.kind == Outcome::interrupted)
        require(link.stop_requested, "a stop nobody asked for");
    if (outcome.kind == Outcome::lost) {
        require(!ev.empty() && ev.back().kind == Event::Lost, "a lost link nobody took away");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    kestro::reset_stop();

    std::span<const uint8_t> input(data, size);
    const size_t image_len = ((size_t{input[0]} << 8) | input[1]) % (max_image + 1);
    const Plan plan = plan_from(input[2]);
    const size_t answer_count = ((size_t{input[3]} << 8) | input[4]) % 1024;
    std::span<const uint8_t> rest = input.subspan(5);
    std::span<const uint8_t> answers = rest.first(std::min(answer_count, rest.size()));
    std::span<const uint8_t> source = rest.subspan(answers.size());

    // The image in a buffer of exactly its length.
    std::vector<uint8_t> image(image_len);
    for (size_t i = 0; i < image_len; i++) {
        image[i] = source.empty() ? static_cast<uint8_t>(i * 7 + 1) : source[i % source.size()];
    }

    // The sender's messages are not the subject here; its time is the link's.
    kestro::NullReporter quiet;
    StepClock clock;
    ScriptLink link(answers, plan, quiet, clock);
    Outcome outcome{Outcome::done, std::nullopt};
    try {
        kestro::Result<void, xm::Error> r = xm::send(link, image, "image");
        if (!r) {
            require(documented(r.error()), "an error that is not an xm::Error code");
            outcome = {Outcome::failed, r.error()};
        }
        require(link.read_timeout() == kestro::Link::default_read_timeout_ms,
                "the default read time-out is not back after the transfer");
        require(!link.stop_requested, "a stop that did not end the run");
    } catch (const kestro::RunAbort& abort) {
        if (abort.kind == kestro::RunAbort::Kind::interrupted) {
            require(abort.signal == SIGINT, "a stop for another signal");
            require(kestro::in_cleanup(), "a stop without the clean-up begun");
            outcome = {Outcome::interrupted, std::nullopt};
        } else {
            require(abort.kind == kestro::RunAbort::Kind::link_lost, "an abort of another kind");
            outcome = {Outcome::lost, std::nullopt};
        }
        require(link.read_timeout() == kestro::Link::default_read_timeout_ms,
                "the default read time-out is not back after a stopped transfer");
    }
    kestro::reset_stop();
    check(link, image, outcome);
    return 0;
}
