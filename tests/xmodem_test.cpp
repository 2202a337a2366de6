// XMODEM sender, cancel and receiver on the scripted fake link and the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_link.h"
#include "util/result.h"
#include "xmodem/xmodem.h"

namespace {

namespace xm = kestro::xm;
using fake::Event;
using fake::FakeLink;
using xm::Error;

const std::string SOH = "\x01", EOT = "\x04", ACK = "\x06", NAK = "\x15", CAN = "\x18";

std::string image_of(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// A data frame as the receiver must see it: number, complement, 128 data bytes
// padded with 0x1A, and the 8-bit sum of all 128 of them.
std::string frame(uint32_t block, std::string_view data) {
    std::string f = SOH;
    f += static_cast<char>(block & 0xFF);
    f += static_cast<char>(0xFF - (block & 0xFF));
    std::string payload(data.substr(0, 128));
    payload.resize(128, '\x1A');
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    f += payload;
    f += static_cast<char>(sum & 0xFF);
    return f;
}

// Block k (from 1) of an image.
std::string block_of(const std::string& image, uint32_t k) {
    size_t at = (k - 1) * 128u;
    return frame(k, at < image.size() ? std::string_view(image).substr(at, 128) : "");
}

// The writes as short tokens: "B<number>" for a data frame, "EOT", or the bytes in hex.
std::vector<std::string> trace(const FakeLink& link) {
    std::vector<std::string> t;
    for (const auto& w : link.writes()) {
        if (w.size() == 132 && w[0] == '\x01')
            t.push_back("B" + std::to_string(static_cast<uint8_t>(w[1])));
        else if (w == EOT)
            t.push_back("EOT");
        else
            t.push_back(fake::hex(w));
    }
    return t;
}

std::vector<std::string> repeat(const std::string& token, int n) {
    return std::vector<std::string>(static_cast<size_t>(n), token);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string repeat_str(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

// The read time-out went to 3000 ms for the transfer and came back to 200 ms.
void expect_timeouts_restored(const FakeLink& link) {
    EXPECT_EQ(link.values(Event::SetTimeout), (std::vector<int>{3000, 200}));
    EXPECT_EQ(link.read_timeout_ms, 200);
}

// How a call ended, as the messages show it: 0 when it succeeded, else the
// code of its error.
constexpr int done = 0;

int fails(Error e) {
    return xm::code(e);
}

int outcome(const kestro::Result<void, Error>& r) {
    return r ? done : xm::code(r.error());
}

int outcome(const xm::Received& r) {
    return r.error ? xm::code(*r.error) : done;
}

int send(FakeLink& link, const std::string& image) {
    return outcome(xm::send(
        link,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size())));
}

// ---------------------------------------------------------------- sender

struct FramesCase {
    size_t len;
    uint32_t blocks;
};

void PrintTo(const FramesCase& c, std::ostream* os) {
    *os << c.len << " bytes";
}

class XmodemSendFrames : public ::testing::TestWithParam<FramesCase> {};

// A receiver that acknowledges everything: the exact frames, in order, each in one write.
TEST_P(XmodemSendFrames, EveryBlockThenEot) {
    const auto [len, blocks] = GetParam();
    FakeLink link;
    fake::Capture cap;
    link.feed(NAK);
    link.on_write = [](FakeLink& l, std::string_view) { l.feed(ACK); };
    std::string image = image_of(len);

    ASSERT_EQ(send(link, image), done);

    std::vector<std::string> want;
    for (uint32_t k = 1; k <= blocks; k++) want.push_back(block_of(image, k));
    want.push_back(EOT);
    EXPECT_EQ(link.writes(), want);
    EXPECT_EQ(link.pending_input(), "");
    expect_timeouts_restored(link);
}

INSTANTIATE_TEST_SUITE_P(Sizes, XmodemSendFrames,
                         ::testing::Values(FramesCase{0, 0}, FramesCase{1, 1}, FramesCase{127, 1},
                                           FramesCase{128, 1}, FramesCase{129, 2},
                                           FramesCase{256 * 128 + 1, 257}));

TEST(XmodemSend, PaddingAndChecksumOfTheLastBlock) {
    FakeLink link;
    fake::Capture cap;
    link.feed(NAK + ACK + ACK + ACK);
    std::string image(129, '\x02');
    ASSERT_EQ(send(link, image), done);
    auto w = link.writes();
    ASSERT_EQ(w.size(), 3u);
    // Block 2: one image byte, 127 bytes of padding, the sum over all 128.
    EXPECT_EQ(w[1].substr(0, 4), std::string("\x01\x02\xFD\x02", 4));
    EXPECT_EQ(w[1].substr(4, 127), std::string(127, '\x1A'));
    EXPECT_EQ(static_cast<uint8_t>(w[1][131]), (2 + 127 * 0x1A) & 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(w[0][131]), (128 * 2) & 0xFF);
}

TEST(XmodemSend, Block256IsNumberedZero) {
    FakeLink link;
    fake::Capture cap;
    link.feed(NAK);
    link.on_write = [](FakeLink& l, std::string_view) { l.feed(ACK); };
    ASSERT_EQ(send(link, image_of(300 * 128)), done);
    auto w = link.writes();
    ASSERT_EQ(w.size(), 301u);
    EXPECT_EQ(static_cast<uint8_t>(w[254][1]), 255);
    EXPECT_EQ(static_cast<uint8_t>(w[254][2]), 0);
    EXPECT_EQ(static_cast<uint8_t>(w[255][1]), 0);
    EXPECT_EQ(static_cast<uint8_t>(w[255][2]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(w[256][1]), 1);
}

TEST(XmodemSend, ProgressLines) {
    FakeLink link;
    fake::Capture cap;
    // Block 2 is refused once.
    link.feed(NAK + ACK + NAK + ACK + ACK + ACK);
    ASSERT_EQ(send(link, image_of(300)), done);
    EXPECT_EQ(cap.err(),
              "xm: start, 3 blocks, 300 B\n"
              "xm: block 1/3, retry 0  \r"
              "xm: block 2/3, retry 0  \r"
              "xm: block 2/3, retry 1  \r"
              "xm: block 3/3, retry 0  \r"
              "\n"
              "xm: eot, total retries 1\n");
    EXPECT_EQ(trace(link), (std::vector<std::string>{"B1", "B2", "B2", "B3", "EOT"}));
}

TEST(XmodemSend, EmptyImageSendsOnlyEot) {
    FakeLink link;
    fake::Capture cap;
    link.feed(NAK + NAK + ACK);  // the EOT is refused once
    ASSERT_EQ(send(link, ""), done);
    EXPECT_EQ(cap.err(),
              "xm: start, 0 blocks, 0 B\n"
              "xm: eot, total retries 0\n"
              "xm: eot, total retries 0\n");
    EXPECT_EQ(trace(link), (std::vector<std::string>{"EOT", "EOT"}));
}

// Each frame, EOT included, goes out at most ten times; the start NAK does not count.
struct RetryCase {
    const char* name;
    std::string script;  // the receiver's answers
    int result;          // done, or the error's code
    std::vector<std::string> trace;
    const char* last_line;  // the end of standard error
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

class XmodemSendRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(XmodemSendRetries, Limit) {
    const auto& c = GetParam();
    FakeLink link;
    fake::Capture cap;
    link.feed(c.script);
    EXPECT_EQ(send(link, image_of(200)), c.result);
    EXPECT_EQ(trace(link), c.trace);
    std::string err = cap.err();
    EXPECT_TRUE(err.ends_with(c.last_line)) << err;
    EXPECT_EQ(link.pending_input(), "");
    expect_timeouts_restored(link);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmodemSendRetries,
    ::testing::Values(
        RetryCase{"NineNaksOnFirstBlock", NAK + repeat_str(NAK, 9) + ACK + ACK + ACK, done,
                  repeat("B1", 10) + std::vector<std::string>{"B2", "EOT"},
                  "xm: eot, total retries 9\n"},
        RetryCase{"TenNaksOnFirstBlock", NAK + repeat_str(NAK, 10), fails(Error::retries),
                  repeat("B1", 10), "xm: block 1/2, retry 9  \r\n"},
        RetryCase{"TenNaksOnSecondBlock", NAK + ACK + repeat_str(NAK, 10), fails(Error::retries),
                  std::vector<std::string>{"B1"} + repeat("B2", 10),
                  "xm: block 2/2, retry 9  \r\n"},
        RetryCase{"NineNaksOnEot", NAK + ACK + ACK + repeat_str(NAK, 9) + ACK, done,
                  std::vector<std::string>{"B1", "B2"} + repeat("EOT", 10),
                  "xm: eot, total retries 0\n"},
        RetryCase{"TenNaksOnEot", NAK + ACK + ACK + repeat_str(NAK, 10), fails(Error::retries),
                  std::vector<std::string>{"B1", "B2"} + repeat("EOT", 10),
                  "xm: eot, total retries 0\n"},
        RetryCase{"RetriesAddUp",
                  NAK + NAK + NAK + ACK + NAK + ACK + NAK + ACK,
                  done,
                  {"B1", "B1", "B1", "B2", "B2", "EOT", "EOT"},
                  "xm: eot, total retries 3\n"}),
    [](const auto& info) { return info.param.name; });

// Every way a transfer can fail, each with its code, its message after the
// ended progress line, and the read time-out restored.
struct FailCase {
    const char* name;
    void (*script)(FakeLink&);
    int result;
    std::vector<std::string> trace;
    const char* err;  // all of standard error
    int64_t virtual_ms;
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class XmodemSendFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(XmodemSendFailure, EndsTheTransfer) {
    const auto& c = GetParam();
    FakeLink link;
    fake::Capture cap;
    c.script(link);
    EXPECT_EQ(send(link, image_of(200)), c.result);
    EXPECT_EQ(trace(link), c.trace);
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(link.clock().elapsed_ms(), c.virtual_ms);
    expect_timeouts_restored(link);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmodemSendFailure,
    ::testing::Values(
        FailCase{"Cancel",
                 [](FakeLink& l) { l.feed(NAK + CAN); },
                 fails(Error::cancel),
                 {"B1"},
                 "xm: start, 2 blocks, 200 B\nxm: block 1/2, retry 0  \r\nxm: cancel\n",
                 0},
        FailCase{"CrcRequestIsGarbage",
                 [](FakeLink& l) { l.feed("C"); },
                 fails(Error::garbage),
                 {},
                 "xm: start, 2 blocks, 200 B\nxm: garbage 'C' (0x43)\n",
                 0},
        // An ACK before the first block went out acknowledges nothing; taken as
        // block 1's it would skip that block.
        FailCase{"AckBeforeTheFirstBlockIsGarbage",
                 [](FakeLink& l) { l.feed(ACK + NAK + ACK + ACK + ACK); },
                 fails(Error::garbage),
                 {},
                 "xm: start, 2 blocks, 200 B\nxm: garbage '\x06' (0x06)\n",
                 0},
        FailCase{"GarbageAfterABlock",
                 [](FakeLink& l) { l.feed(NAK + ACK + "\x7E"); },
                 fails(Error::garbage),
                 {"B1", "B2"},
                 "xm: start, 2 blocks, 200 B\nxm: block 1/2, retry 0  \r"
                 "xm: block 2/2, retry 0  \r\nxm: garbage '~' (0x7e)\n",
                 0},
        FailCase{"SilenceAtStart",
                 [](FakeLink&) {},
                 fails(Error::timeout),
                 {},
                 "xm: start, 2 blocks, 200 B\n",
                 3000},
        FailCase{"SilenceAfterABlock",
                 [](FakeLink& l) { l.feed(NAK); },
                 fails(Error::timeout),
                 {"B1"},
                 "xm: start, 2 blocks, 200 B\nxm: block 1/2, retry 0  \r\n",
                 3000},
        FailCase{"SilenceAfterEot",
                 [](FakeLink& l) {
                     l.feed(NAK + ACK + ACK);
                     l.feed_silence();
                     l.feed(ACK);  // too late
                 },
                 fails(Error::timeout),
                 {"B1", "B2", "EOT"},
                 "xm: start, 2 blocks, 200 B\nxm: block 1/2, retry 0  \r"
                 "xm: block 2/2, retry 0  \r\nxm: eot, total retries 0\n",
                 3000},
        FailCase{"ReadError",
                 [](FakeLink& l) {
                     l.feed(NAK);
                     l.feed_read_error();
                 },
                 fails(Error::read),
                 {"B1"},
                 "xm: start, 2 blocks, 200 B\nxm: block 1/2, retry 0  \r\n",
                 0},
        FailCase{"ShortWriteOfFirstBlock",
                 [](FakeLink& l) {
                     l.feed(NAK);
                     l.fail_next_write(100);
                 },
                 fails(Error::write),
                 {"B1"},
                 "xm: start, 2 blocks, 200 B\nError - xm write error: 100\n",
                 0},
        FailCase{"FailedWriteAfterProgressLine",
                 [](FakeLink& l) {
                     l.feed(NAK + ACK);
                     l.fail_next_write(132);
                     l.fail_next_write(-1);
                 },
                 fails(Error::write),
                 {"B1", "B2"},
                 "xm: start, 2 blocks, 200 B\nxm: block 1/2, retry 0  \r\n"
                 "Error - xm write error: -1\n",
                 0},
        FailCase{"FailedWriteOfEot",
                 [](FakeLink& l) {
                     l.feed(NAK + ACK + ACK);
                     l.fail_next_write(132);
                     l.fail_next_write(132);
                     l.fail_next_write(0);
                 },
                 fails(Error::write),
                 {"B1", "B2", "EOT"},
                 "xm: start, 2 blocks, 200 B\nxm: block 1/2, retry 0  \r"
                 "xm: block 2/2, retry 0  \r\nError - xm write error: 0\n",
                 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- cancel

struct CancelCase {
    const char* name;
    void (*script)(FakeLink&);
    int result;
    std::string written;
    const char* err;
    int64_t virtual_ms;
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class XmodemCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(XmodemCancel, Answers) {
    const auto& c = GetParam();
    FakeLink link;
    fake::Capture cap;
    c.script(link);
    EXPECT_EQ(outcome(xm::cancel(link)), c.result);
    EXPECT_EQ(link.written, c.written);
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(link.clock().elapsed_ms(), c.virtual_ms);
    EXPECT_EQ(link.pending_input(), "");
    expect_timeouts_restored(link);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmodemCancel,
    ::testing::Values(
        CancelCase{"AlreadyCancelled", [](FakeLink& l) { l.feed(CAN); }, done, "", "", 0},
        CancelCase{"AckThenCan", [](FakeLink& l) { l.feed(ACK + CAN); }, done, CAN + CAN, "", 0},
        CancelCase{"NakThenNak", [](FakeLink& l) { l.feed(NAK + NAK); }, done, CAN + CAN, "", 0},
        CancelCase{"NakThenAck", [](FakeLink& l) { l.feed(NAK + ACK); }, done, CAN + CAN, "", 0},
        CancelCase{"OtherByteAfterCancel", [](FakeLink& l) { l.feed(NAK + "x"); },
                   fails(Error::retries), CAN + CAN, "", 0},
        CancelCase{"SilenceAfterCancel", [](FakeLink& l) { l.feed(ACK); }, fails(Error::timeout),
                   CAN + CAN, "", 3000},
        CancelCase{"ReadErrorAfterCancel",
                   [](FakeLink& l) {
                       l.feed(NAK);
                       l.feed_read_error();
                   },
                   fails(Error::read), CAN + CAN, "", 0},
        CancelCase{"Garbage", [](FakeLink& l) { l.feed("C"); }, fails(Error::garbage), "",
                   "xm: garbage 'C' (0x43)\n", 0},
        CancelCase{"Silence", [](FakeLink&) {}, fails(Error::timeout), "", "", 3000},
        CancelCase{"ReadError", [](FakeLink& l) { l.feed_read_error(); }, fails(Error::read), "",
                   "", 0},
        CancelCase{"ShortWrite",
                   [](FakeLink& l) {
                       l.feed(NAK);
                       l.fail_next_write(1);
                   },
                   fails(Error::write), CAN, "Error - xm write error: 1\n", 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- receiver

// The sending side for the receiver: every byte the receiver writes (its NAK
// or ACK) releases the next piece of the script.
struct Piece {
    std::string bytes;
    bool pause = false;       // silence after the bytes: a short frame ends there
    bool read_error = false;  // then a failed read
};

void play_sender(FakeLink& link, std::vector<Piece> script) {
    auto pieces = std::make_shared<std::deque<Piece>>(script.begin(), script.end());
    link.on_write = [pieces](FakeLink& l, std::string_view) {
        if (pieces->empty()) return;
        Piece p = pieces->front();
        pieces->pop_front();
        l.feed(p.bytes);
        if (p.pause) l.feed_silence();
        if (p.read_error) l.feed_read_error();
    };
}

std::string text_of(const std::vector<uint8_t>& data) {
    return std::string(data.begin(), data.end());
}

std::vector<Piece> blocks_then_eot(const std::string& image) {
    std::vector<Piece> s;
    uint32_t n = static_cast<uint32_t>((image.size() + 127) / 128);
    for (uint32_t k = 1; k <= n; k++) s.push_back({block_of(image, k)});
    s.push_back({EOT});
    return s;
}

struct LengthCase {
    size_t sent;
    uint32_t expected;
    uint32_t final_len;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.sent << " sent, " << c.expected << " expected";
}

class XmodemReceiveLength : public ::testing::TestWithParam<LengthCase> {};

// The final length: what arrived, except when that is exactly the expected
// length rounded up to whole blocks.
TEST_P(XmodemReceiveLength, GoodTransfer) {
    const auto [sent, expected, final_len] = GetParam();
    FakeLink link;
    fake::Capture cap;
    std::string image = image_of(sent);
    play_sender(link, blocks_then_eot(image));

    xm::Received r = xm::receive(link, expected);

    ASSERT_EQ(outcome(r), done);
    EXPECT_EQ(r.data.size(), final_len);
    std::string padded = image;
    padded.resize((sent + 127) / 128 * 128, '\x1A');
    EXPECT_EQ(text_of(r.data), padded.substr(0, final_len));
    size_t blocks = (sent + 127) / 128;
    EXPECT_EQ(link.written, NAK + repeat_str(ACK, static_cast<int>(blocks) + 1));
    // Nothing waited for a time-out: not even the lone EOT.
    EXPECT_EQ(link.clock().elapsed_ms(), 0);
    expect_timeouts_restored(link);
}

INSTANTIATE_TEST_SUITE_P(Cases, XmodemReceiveLength,
                         ::testing::Values(LengthCase{300, 0, 384},     // unknown: all blocks
                                           LengthCase{300, 300, 300},   // padding dropped
                                           LengthCase{128, 1, 1},       // one byte of one block
                                           LengthCase{256, 256, 256},   // exact
                                           LengthCase{300, 1000, 384},  // fewer than expected
                                           LengthCase{300, 100, 384},   // more than one block over
                                           LengthCase{0, 0, 0},         // EOT only
                                           LengthCase{257 * 128, 0, 257 * 128}));  // block 256 is 0

TEST(XmodemReceive, DamagedAndRepeatedBlocksAreRefused) {
    FakeLink link;
    fake::Capture cap;
    std::string image = image_of(256);
    std::string bad_sum = block_of(image, 1);
    bad_sum[131] ^= 1;
    std::string bad_complement = block_of(image, 2);
    bad_complement[2] ^= 1;
    std::string bad_header = block_of(image, 2);
    bad_header[0] = '\x02';
    play_sender(link, {
                          {bad_sum},                                 // refused
                          {block_of(image, 1)},                      // taken
                          {block_of(image, 1)},                      // repeated: refused
                          {bad_complement},                          // refused
                          {bad_header},                              // refused
                          {block_of(image, 3)},                      // out of order: refused
                          {block_of(image, 2).substr(0, 10), true},  // short: refused
                          {block_of(image, 2)},                      // taken
                          {"junk", true},                            // no frame: refused
                          {EOT},
                      });

    xm::Received r = xm::receive(link, 256);

    ASSERT_EQ(outcome(r), done);
    EXPECT_EQ(r.data.size(), 256u);
    EXPECT_EQ(text_of(r.data), image);
    EXPECT_EQ(link.written, NAK + NAK + ACK + NAK + NAK + NAK + NAK + NAK + ACK + NAK + ACK);
    std::string err = cap.err();
    EXPECT_TRUE(
        err.starts_with("xm: start, 2 blocks, 256 B\nxm: block 1/2, retry 0  \r"
                        "xm: block 1/2, retry 1  \rxm: block 2/2, retry 0  \r"))
        << err;
    EXPECT_TRUE(err.ends_with(
        "xm: block 2/2, retry 5  \rxm: block 3/2, retry 0  \r\nxm: eot, total retries 6\n"))
        << err;
}

TEST(XmodemReceive, ProgressLines) {
    FakeLink link;
    fake::Capture cap;
    play_sender(link, blocks_then_eot(image_of(128)));
    ASSERT_EQ(outcome(xm::receive(link, 0)), done);
    EXPECT_EQ(cap.err(),
              "xm: start, 0 blocks, 4294967295 B\n"
              "xm: block 1/0, retry 0  \r"
              "\n"
              "xm: eot, total retries 0\n");
}

// Failures hand out the bytes that did arrive, with their count.
struct RecvFailCase {
    const char* name;
    std::vector<Piece> script;
    void (*extra)(FakeLink&);
    int result;
    uint32_t len;
    const char* err_end;
    int64_t virtual_ms;
};

void PrintTo(const RecvFailCase& c, std::ostream* os) {
    *os << c.name;
}

class XmodemReceiveFailure : public ::testing::TestWithParam<RecvFailCase> {};

const std::string img300 = image_of(300);
const std::string img300_padded = img300 + std::string(84, '\x1A');

TEST_P(XmodemReceiveFailure, HandsOutWhatArrived) {
    const auto& c = GetParam();
    FakeLink link;
    fake::Capture cap;
    play_sender(link, c.script);
    if (c.extra) c.extra(link);

    xm::Received r = xm::receive(link, 300);

    EXPECT_EQ(outcome(r), c.result);
    EXPECT_EQ(r.data.size(), c.len);
    EXPECT_EQ(text_of(r.data), img300_padded.substr(0, c.len));
    std::string err = cap.err();
    EXPECT_TRUE(err.ends_with(c.err_end)) << err;
    EXPECT_EQ(link.clock().elapsed_ms(), c.virtual_ms);
    expect_timeouts_restored(link);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmodemReceiveFailure,
    ::testing::Values(
        // The start NAK and nine more, each answered by 3 s of silence.
        RecvFailCase{"SilentSender",
                     {},
                     nullptr,
                     fails(Error::retries),
                     0,
                     "xm: block 1/3, retry 9  \r\n",
                     30000},
        RecvFailCase{"TenBadFramesAfterTwoBlocks",
                     {{block_of(img300, 1)},
                      {block_of(img300, 2)},
                      {"junk", true},
                      {"junk", true},
                      {"junk", true},
                      {"junk", true},
                      {"junk", true},
                      {"junk", true},
                      {"junk", true},
                      {"junk", true},
                      {"junk", true},
                      {"junk", true}},
                     nullptr,
                     fails(Error::retries),
                     256,
                     "xm: block 3/3, retry 9  \r\n",
                     30000},
        RecvFailCase{"ReadErrorAfterOneBlock",
                     {{block_of(img300, 1)}, {"", false, true}},
                     nullptr,
                     fails(Error::read),
                     128,
                     "xm: block 1/3, retry 0  \r\nError - xm read error: -1\n",
                     0},
        RecvFailCase{"FailedStartNak",
                     {},
                     [](FakeLink& l) { l.fail_next_write(-1); },
                     fails(Error::write),
                     0,
                     "xm: start, 3 blocks, 300 B\nError - xm write error: -1\n",
                     0},
        RecvFailCase{"FailedAckOfEot",
                     {{block_of(img300, 1)}, {block_of(img300, 2)}, {block_of(img300, 3)}, {EOT}},
                     [](FakeLink& l) {
                         for (int i = 0; i < 4; i++) l.fail_next_write(1);
                         l.fail_next_write(0);
                     },
                     fails(Error::write),
                     384,
                     "xm: eot, total retries 0\nError - xm write error: 0\n",
                     0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
