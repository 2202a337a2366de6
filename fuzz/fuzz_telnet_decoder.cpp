// Fuzzes the telnet input decoder (IAC un-doubling, two-byte commands
// dropped). The decoded data must not depend on how the TCP stream happened
// to be cut into reads, so the same bytes are decoded in one call, in chunks
// whose lengths the input chooses, and a byte at a time; all three must agree
// with each other and with a small reference written here from the rule:
// IAC IAC is one data byte 0xFF, IAC and any other byte is dropped, every
// other byte passes, and an IAC at the end waits for the byte after it.
//
// Input: byte 0 says how many chunk lengths follow (0..15), then those
// lengths (one byte each, 0 allowed: an empty read); the rest is the stream.
// The lengths are used in turn, over and over, until the stream is used up.
// Every chunk is decoded in a buffer of exactly its length, so that any look
// past it is caught by the address sanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "link/telnet.h"

namespace {

constexpr uint8_t IAC = 0xFF;

void require(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "telnet decoder: %s\n", what);
    abort();
}

struct Decoded {
    std::vector<uint8_t> data;
    bool escape_pending = false;  // the stream ended inside an IAC pair
};

// The rule, read off the whole stream at once.
Decoded reference(std::span<const uint8_t> in) {
    Decoded d;
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != IAC) {
            d.data.push_back(in[i]);
            i++;
        } else if (i + 1 == in.size()) {
            d.escape_pending = true;
            i++;
        } else {
            if (in[i + 1] == IAC) d.data.push_back(IAC);
            i += 2;
        }
    }
    return d;
}

// Decodes one chunk, in a buffer of its own, and appends the data it held.
void decode_chunk(kestro::TelnetDecoder& decoder, std::span<const uint8_t> chunk,
                  std::vector<uint8_t>& out) {
    std::vector<uint8_t> buf(chunk.begin(), chunk.end());
    size_t n = decoder.decode(buf);
    require(n <= chunk.size(), "more data bytes than the chunk held");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
}

// Whether the decoder is in the middle of an IAC pair: a lone IAC then makes
// a data byte 0xFF, otherwise it starts a pair and gives nothing.
bool escape_pending(kestro::TelnetDecoder& decoder) {
    std::vector<uint8_t> probe{IAC};
    size_t n = decoder.decode(probe);
    require(n <= 1, "a lone IAC gave more than one byte");
    if (n == 1) require(probe[0] == IAC, "IAC IAC across reads did not give 0xFF");
    return n == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    std::span<const uint8_t> input(data, size);
    size_t count = std::min<size_t>(input[0] % 16, size - 1);
    std::span<const uint8_t> lengths = input.subspan(1, count);
    std::span<const uint8_t> stream = input.subspan(1 + count);

    const Decoded want = reference(stream);

    // One read with everything.
    kestro::TelnetDecoder whole;
    std::vector<uint8_t> whole_out;
    decode_chunk(whole, stream, whole_out);

    // Reads as the input cuts them. A round of lengths that are all 0 would
    // never end: then the rest comes in one read.
    kestro::TelnetDecoder chunked;
    std::vector<uint8_t> chunked_out;
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t before = pos;
        for (uint8_t len : lengths) {
            size_t take = std::min<size_t>(len, stream.size() - pos);
            decode_chunk(chunked, stream.subspan(pos, take), chunked_out);
            pos += take;
        }
        if (pos == before) {
            decode_chunk(chunked, stream.subspan(pos), chunked_out);
            pos = stream.size();
        }
    }

    // A byte per read: every IAC pair is split. One buffer of one byte serves
    // all the reads.
    kestro::TelnetDecoder bytewise;
    std::vector<uint8_t> bytewise_out;
    std::vector<uint8_t> one(1);
    for (uint8_t b : stream) {
        one[0] = b;
        size_t n = bytewise.decode(one);
        require(n <= 1, "more data bytes than the read held");
        if (n == 1) bytewise_out.push_back(one[0]);
    }

    require(whole_out == want.data, "one read differs from the rule");
    require(chunked_out == whole_out, "chunked reads differ from one read");
    require(bytewise_out == whole_out, "byte-wise reads differ from one read");
    require(escape_pending(whole) == want.escape_pending, "one read: wrong state at the end");
    require(escape_pending(chunked) == want.escape_pending,
            "chunked reads: wrong state at the end");
    require(escape_pending(bytewise) == want.escape_pending,
            "byte-wise reads: wrong state at the end");
    return 0;
}
