// Fuzzes the option-negotiation reader: the telnet decoder with an option
// handler (IAC WILL/WONT/DO/DONT, IAC SB ... IAC SE anywhere in the data),
// and the RFC 2217 link's start and reads over a scripted connection.
//
// Decoder: the data and the commands and subnegotiations handed on must not
// depend on how the TCP stream was cut into reads, so the stream is decoded
// in one call, in chunks whose lengths the input chooses, and a byte at a
// time, and all three must agree; no payload may exceed the bound, no
// subnegotiation is given up but at the cap, and no chunk may give more
// data bytes than it held.
//
// Time: the chunks once more, an empty one now a silence past the time-out,
// after which an open subnegotiation is given up. That may only turn bytes
// a subnegotiation would have swallowed into data (the data of the chunked
// decoding is a subsequence of this one), and exactly as if its IAC SE had
// come then: the stream with IAC SE put in there, decoded without a clock,
// gives the same data and commands.
//
// Link: the stream is what the device server sends, in reads of the chosen
// lengths (an empty one is a silence), on a clock that a silent read
// advances by its whole time-out.
// The start must end (open or refused) within the answer wait, and every
// data byte a read hands out must be one the decoder finds in the stream,
// in order, given the same bytes at the same times as the link.
//
// Input: byte 0 says how many chunk lengths follow (0..15), byte 1 picks
// the line settings, then the lengths (one byte each, 0 allowed); the rest
// is the stream. Every chunk is decoded in a buffer of exactly its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "link/rfc2217.h"
#include "link/telnet.h"
#include "util/clock.h"
#include "util/report.h"

namespace {

using kestro::telnet::IAC;
using kestro::telnet::SE;

void require(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "telnet options: %s\n", what);
    abort();
}

// Everything the handler was handed, in order, as text; and apart, the
// option commands.
class Recorder final : public kestro::TelnetOptionHandler {
   public:
    void option_command(uint8_t verb, uint8_t option) override {
        const char entry[3] = {'C', static_cast<char>(verb), static_cast<char>(option)};
        log.append(entry, 3);
        commands.append(entry, 3);
    }
    void subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool cut) override {
        require(payload.size() <= kestro::TelnetDecoder::max_subnegotiation,
                "a payload beyond the bound");
        std::string entry{cut ? 'X' : 'S', static_cast<char>(option),
                          static_cast<char>(payload.size())};
        entry.append(payload.begin(), payload.end());
        log += entry;
    }
    void subnegotiation_dropped(uint8_t option, size_t bytes,
                                kestro::UnendedSubnegotiation why) override {
        const bool cap = why == kestro::UnendedSubnegotiation::cap;
        require(cap ? bytes == kestro::TelnetDecoder::subnegotiation_cap
                    : bytes < kestro::TelnetDecoder::subnegotiation_cap,
                "a subnegotiation given up at the wrong length");
        if (!cap) timed_out++;
        log.push_back(cap ? 'D' : 'T');
        log.push_back(static_cast<char>(option));
        log.append(std::to_string(bytes));
        log.push_back('.');
    }
    std::string log;
    std::string commands;
    size_t timed_out = 0;  // subnegotiations given up at the time-out
};

// Whether `part` is `whole` with some elements left out.
template <typename Seq>
bool subsequence(const Seq& part, const Seq& whole) {
    size_t j = 0;
    for (const auto& x : part) {
        while (j < whole.size() && !(whole[j] == x)) j++;
        if (j == whole.size()) return false;
        j++;
    }
    return true;
}

void decode_chunk(kestro::TelnetDecoder& decoder, std::span<const uint8_t> chunk,
                  std::vector<uint8_t>& out, int32_t now_ms = 0) {
    std::vector<uint8_t> buf(chunk.begin(), chunk.end());
    size_t n = decoder.decode(buf, now_ms);
    require(n <= chunk.size(), "more data bytes than the chunk held");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
}

// Cuts the stream by the lengths, over and over; a round of zero lengths
// would never end, so then the rest is one chunk.
template <typename Take>
void in_chunks(std::span<const uint8_t> stream, std::span<const uint8_t> lengths, Take take) {
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t before = pos;
        for (uint8_t len : lengths) {
            size_t n = std::min<size_t>(len, stream.size() - pos);
            take(stream.subspan(pos, n));
            pos += n;
        }
        if (pos == before) {
            take(stream.subspan(pos));
            pos = stream.size();
        }
    }
}

class StepClock final : public kestro::Clock {
   public:
    int64_t now_us() override { return now; }
    void sleep_us(int64_t us) override { now += us; }
    int64_t now = 5'000'000'000;
};

class Silent final : public kestro::Reporter {
   public:
    void report(const kestro::Event&) override {}
};

// What reached the link and when (Clock::now_ms): bytes, or none for a
// silence.
struct Arrival {
    int32_t at_ms;
    std::vector<uint8_t> bytes;
};

// The device server's side: the stream in reads of the chosen lengths; past
// its end every read is silent and takes its whole time-out.
class ScriptLink final : public kestro::Link {
   public:
    ScriptLink(kestro::Reporter& r, StepClock& c, std::vector<std::vector<uint8_t>> reads)
        : Link(r, c), clock_(c), reads_(std::move(reads)) {}
    void set_read_timeout(int ms) override { timeout_ = kestro::effective_timeout(ms); }
    int read_timeout() const override { return timeout_; }
    std::string_view name() const override { return "script"; }
    void close() override {}

    std::vector<Arrival> arrivals;  // every read, in order
    bool played() const { return next_ >= reads_.size(); }

   protected:
    kestro::IoResult do_read(std::span<uint8_t> buf) override {
        // An empty read in the script, and the end of it, are silences: the
        // read's whole time-out passes.
        if (next_ >= reads_.size() || reads_[next_].empty()) {
            next_++;
            clock_.now += int64_t{timeout_} * 1000;
            arrivals.push_back({clock_.now_ms(), {}});
            return size_t{0};
        }
        std::vector<uint8_t>& r = reads_[next_];
        size_t n = std::min(buf.size(), r.size() - pos_);
        std::copy_n(r.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
        // Bytes that come at the same time are one arrival (they come one
        // at a time: the link reads a byte and then what was read ahead).
        if (arrivals.empty() || arrivals.back().at_ms != clock_.now_ms() ||
            arrivals.back().bytes.empty())
            arrivals.push_back({clock_.now_ms(), {}});
        arrivals.back().bytes.insert(arrivals.back().bytes.end(), buf.begin(),
                                     buf.begin() + static_cast<ptrdiff_t>(n));
        pos_ += n;
        if (pos_ == r.size()) {
            next_++;
            pos_ = 0;
        }
        return n;
    }
    kestro::IoResult do_write(std::span<const uint8_t> bytes) override { return bytes.size(); }

   private:
    StepClock& clock_;
    std::vector<std::vector<uint8_t>> reads_;
    size_t next_ = 0, pos_ = 0;
    int timeout_ = 200;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    std::span<const uint8_t> input(data, size);
    size_t count = std::min<size_t>(input[0] % 16, size - 2);
    const uint8_t pick = input[1];
    std::span<const uint8_t> lengths = input.subspan(2, count);
    std::span<const uint8_t> stream = input.subspan(2 + count);

    Recorder whole_rec;
    kestro::TelnetDecoder whole(whole_rec);
    std::vector<uint8_t> whole_out;
    decode_chunk(whole, stream, whole_out);

    Recorder chunked_rec;
    kestro::TelnetDecoder chunked(chunked_rec);
    std::vector<uint8_t> chunked_out;
    in_chunks(stream, lengths,
              [&](std::span<const uint8_t> c) { decode_chunk(chunked, c, chunked_out); });

    Recorder bytewise_rec;
    kestro::TelnetDecoder bytewise(bytewise_rec);
    std::vector<uint8_t> bytewise_out;
    for (size_t i = 0; i < stream.size(); i++)
        decode_chunk(bytewise, stream.subspan(i, 1), bytewise_out);

    require(chunked_out == whole_out, "chunked reads differ from one read (data)");
    require(bytewise_out == whole_out, "byte-wise reads differ from one read (data)");
    require(chunked_rec.log == whole_rec.log, "chunked reads differ from one read (options)");
    require(bytewise_rec.log == whole_rec.log, "byte-wise reads differ from one read (options)");

    // The same cuts on a clock (close to the 32-bit wrap of Clock::now_ms):
    // an empty chunk is a silence past the time-out. Alongside, the stream
    // with IAC SE put in where a subnegotiation was given up, or behind the
    // IAC IAC it was in the middle of (IAC SE and a command there end it by
    // themselves).
    constexpr int limit_ms = kestro::Link::default_read_timeout_ms;
    Recorder timed_rec;
    kestro::TelnetDecoder timed(timed_rec);
    std::vector<uint8_t> timed_out;
    std::vector<uint8_t> closed_stream;
    bool close_after_pair = false;
    uint32_t now = 0x7FFFF000u;
    in_chunks(stream, lengths, [&](std::span<const uint8_t> c) {
        if (c.empty()) now += limit_ms + 1;
        const size_t before = timed_rec.timed_out;
        timed.expire(static_cast<int32_t>(now), limit_ms);
        if (timed_rec.timed_out != before) {
            // A copy of the decoder tells whether an IAC pair is open: then
            // 'A' completes it as a command and is no data.
            kestro::TelnetDecoder probe = timed;
            uint8_t a = 'A';
            if (probe.decode(std::span(&a, 1)) == 1)
                closed_stream.insert(closed_stream.end(), {IAC, SE});
            else
                close_after_pair = true;
        }
        for (uint8_t b : c) {
            closed_stream.push_back(b);
            if (close_after_pair && b == IAC) closed_stream.insert(closed_stream.end(), {IAC, SE});
            close_after_pair = false;
        }
        decode_chunk(timed, c, timed_out, static_cast<int32_t>(now));
    });
    require(subsequence(chunked_out, timed_out), "the time-out lost data");
    // Given up, a subnegotiation's bytes go as if its IAC SE had come then.
    Recorder closed_rec;
    kestro::TelnetDecoder closed(closed_rec);
    std::vector<uint8_t> closed_out;
    decode_chunk(closed, closed_stream, closed_out);
    require(timed_out == closed_out, "the time-out is no IAC SE at that point (data)");
    require(timed_rec.commands == closed_rec.commands,
            "the time-out is no IAC SE at that point (commands)");

    // The link over the same stream, in the same cuts.
    std::vector<std::vector<uint8_t>> reads;
    in_chunks(stream, lengths,
              [&](std::span<const uint8_t> c) { reads.emplace_back(c.begin(), c.end()); });
    Silent silent;
    StepClock clock;
    ScriptLink wire(silent, clock, std::move(reads));
    const kestro::LineSettings line{
        (pick & 1) ? 57600u : 115200u,
        (pick & 2) ? kestro::FlowControl::none : kestro::FlowControl::rtscts};
    const int64_t start = clock.now;
    auto link = kestro::ComPortLink::start(wire, nullptr, "rfc2217://script", line, -1);
    require(clock.now - start <= int64_t{kestro::ComPortLink::answer_wait_ms} * 1000,
            "the start waited past its bound");
    if (!link) return 0;
    (*link)->before_transfer();
    std::vector<uint8_t> got;
    uint8_t buf[97];
    for (int i = 0; i < 1000; i++) {
        auto r = (*link)->read(buf);
        // A read may bring no data while the script goes on (a subnegotiation
        // swallowed it); past the script's end only silence comes.
        if (!r || (*r == 0 && wire.played())) break;
        got.insert(got.end(), buf, buf + *r);
    }
    // What the link handed out is the data of the bytes that reached it, at
    // the times they did, in order (a subsequence: data that came during the
    // start is kept only as far as one buffer holds).
    Recorder replay_rec;
    kestro::TelnetDecoder replay(replay_rec);
    std::vector<uint8_t> replay_out;
    for (const Arrival& a : wire.arrivals) {
        replay.expire(a.at_ms, (*link)->read_timeout());
        decode_chunk(replay, a.bytes, replay_out, a.at_ms);
    }
    require(subsequence(got, replay_out), "the link handed out a byte that is no data");
    return 0;
}
