// XMODEM sender, cancel and receiver on the scripted fake link and the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "tests/support/fake_link.h"
#include "tests/support/process.h"
#include "tests/support/relay_link.h"
#include "util/abort.h"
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

int send(kestro::Link& link, const std::string& image) {
    return outcome(xm::send(
        link,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()),
        "img"));
}

// The line after a transfer that went through without time passing on the
// virtual clock: no rate can be told.
std::string done_line(size_t bytes, const char* label = "img") {
    return "xm: " + std::string(label) + " done, " + std::to_string(bytes) + " B, 0.0 s, -- B/s\n";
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

TEST(XmodemSend, EmptyImageSendsOnlyEot) {
    FakeLink link;
    fake::Capture& cap = link.capture;
    link.feed(NAK + NAK + ACK);  // the EOT is refused once
    ASSERT_EQ(send(link, ""), done);
    EXPECT_EQ(cap.err(),
              "xm: start, 0 blocks, 0 B\n"
              "xm: eot, total retries 0\n"
              "xm: eot, total retries 0\n" +
                  done_line(0));
    EXPECT_EQ(trace(link), (std::vector<std::string>{"EOT", "EOT"}));
}

// Each frame, EOT included, goes out at most ten times; the start NAK does not count.
struct RetryCase {
    const char* name;
    std::string script;  // the receiver's answers
    int result;          // done, or the error's code
    std::vector<std::string> trace;
    std::string last_line;  // the end of standard error
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

class XmodemSendRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(XmodemSendRetries, Limit) {
    const auto& c = GetParam();
    FakeLink link;
    fake::Capture& cap = link.capture;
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
                  "xm: eot, total retries 9\n" + done_line(200)},
        // Giving up cancels the receiver (CAN CAN).
        RetryCase{"TenNaksOnFirstBlock", NAK + repeat_str(NAK, 10), fails(Error::retries),
                  repeat("B1", 10) + std::vector<std::string>{"18 18"},
                  "xm: start, 2 blocks, 200 B\n"},
        RetryCase{
            "TenNaksOnSecondBlock", NAK + ACK + repeat_str(NAK, 10), fails(Error::retries),
            std::vector<std::string>{"B1"} + repeat("B2", 10) + std::vector<std::string>{"18 18"},
            "xm: img 64%, 128/200 B, -- B/s, retries 0\n"},
        RetryCase{"NineNaksOnEot", NAK + ACK + ACK + repeat_str(NAK, 9) + ACK, done,
                  std::vector<std::string>{"B1", "B2"} + repeat("EOT", 10),
                  "xm: eot, total retries 0\n" + done_line(200)},
        RetryCase{"TenNaksOnEot", NAK + ACK + ACK + repeat_str(NAK, 10), fails(Error::retries),
                  std::vector<std::string>{"B1", "B2"} + repeat("EOT", 10) +
                      std::vector<std::string>{"18 18"},
                  "xm: eot, total retries 0\n"},
        RetryCase{"RetriesAddUp",
                  NAK + NAK + NAK + ACK + NAK + ACK + NAK + ACK,
                  done,
                  {"B1", "B1", "B1", "B2", "B2", "EOT", "EOT"},
                  "xm: eot, total retries 3\n" + done_line(200)}),
    [](const auto& info) { return info.param.name; });

// Every way a transfer can fail, each with its code, its message after the
// ended progress line, and the read time-out restored. Each leaves the
// receiver cancelled: CAN CAN, then 200 ms of quiet line (the last 200 ms of
// virtual time), also when the receiver is silent or has cancelled itself.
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
    fake::Capture& cap = link.capture;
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
                 {"B1", "18 18"},
                 "xm: start, 2 blocks, 200 B\nxm: cancel\n",
                 200},
        FailCase{"CrcRequestIsGarbage",
                 [](FakeLink& l) { l.feed("C"); },
                 fails(Error::garbage),
                 {"18 18"},
                 "xm: start, 2 blocks, 200 B\nxm: garbage 'C' (0x43)\n",
                 200},
        // An ACK before the first block went out acknowledges nothing; taken as
        // block 1's it would skip that block.
        FailCase{"AckBeforeTheFirstBlockIsGarbage",
                 [](FakeLink& l) { l.feed(ACK + NAK + ACK + ACK + ACK); },
                 fails(Error::garbage),
                 {"18 18"},  // the rest of the answers is drained
                 // The byte itself, a control character, is shown escaped.
                 "xm: start, 2 blocks, 200 B\nxm: garbage '\\x06' (0x06)\n",
                 200},
        FailCase{"SilenceAtStart",
                 [](FakeLink&) {},
                 fails(Error::timeout),
                 {"18 18"},
                 "xm: start, 2 blocks, 200 B\n",
                 3200},
        FailCase{"SilenceAfterABlock",
                 [](FakeLink& l) { l.feed(NAK); },
                 fails(Error::timeout),
                 {"B1", "18 18"},
                 "xm: start, 2 blocks, 200 B\n",
                 3200},
        FailCase{"SilenceAfterEot",
                 [](FakeLink& l) {
                     l.feed(NAK + ACK + ACK);
                     l.feed_silence();
                     l.feed(ACK);  // too late
                 },
                 fails(Error::timeout),
                 {"B1", "B2", "EOT", "18 18"},  // the late ACK is drained
                 "xm: start, 2 blocks, 200 B\nxm: img 64%, 128/200 B, -- B/s, retries 0\n"
                 "xm: img 100%, 200/200 B, -- B/s, retries 0\nxm: eot, total retries 0\n",
                 3200},
        FailCase{"ReadError",
                 [](FakeLink& l) {
                     l.feed(NAK);
                     l.feed_read_error();
                 },
                 fails(Error::read),
                 {"B1", "18 18"},
                 "xm: start, 2 blocks, 200 B\n",
                 200},
        FailCase{"ShortWriteOfFirstBlock",
                 [](FakeLink& l) {
                     l.feed(NAK);
                     l.fail_next_write(100);
                 },
                 fails(Error::write),
                 {"B1", "18 18"},
                 "xm: start, 2 blocks, 200 B\nError - xm write error: 100\n",
                 200},
        FailCase{"FailedWriteOfSecondBlock",
                 [](FakeLink& l) {
                     l.feed(NAK + ACK);
                     l.fail_next_write(132);
                     l.fail_next_write(-1);
                 },
                 fails(Error::write),
                 {"B1", "B2", "18 18"},
                 "xm: start, 2 blocks, 200 B\nError - xm write error: -1\n",
                 200},
        FailCase{"FailedWriteOfEot",
                 [](FakeLink& l) {
                     l.feed(NAK + ACK + ACK);
                     l.fail_next_write(132);
                     l.fail_next_write(132);
                     l.fail_next_write(0);
                 },
                 fails(Error::write),
                 {"B1", "B2", "EOT", "18 18"},
                 "xm: start, 2 blocks, 200 B\nxm: img 64%, 128/200 B, -- B/s, retries 0\n"
                 "Error - xm write error: 0\n",
                 200},
        // A CAN CAN that cannot go out is told as well; the transfer's own
        // error is what the caller learns.
        FailCase{"FailedWriteOfTheCancel",
                 [](FakeLink& l) {
                     l.feed(NAK);
                     l.fail_next_write(132);
                     l.fail_next_write(-1);
                 },
                 fails(Error::timeout),
                 {"B1", "18 18"},
                 "xm: start, 2 blocks, 200 B\nError - xm write error: -1\n",
                 3000}),
    [](const auto& info) { return info.param.name; });

// The receiver's answers once a frame went out, each written after the frame
// it answers (the line is quiet in between). A byte that is no ACK, NAK or
// CAN is refused like a NAK: the line is drained until quiet for 200 ms (a
// burst goes with it, one message), then the same frame goes out again,
// counted with the NAKs against the limit. Only a byte in place of the start
// NAK ends the transfer.
struct AnswerCase {
    const char* name;
    std::string start;                 // the receiver's bytes before any frame
    std::vector<std::string> answers;  // one after each write, in order
    int result;
    std::vector<std::string> trace;
    std::string err_end;  // the end of standard error
    int64_t virtual_ms;
    std::vector<int> timeouts;  // the read time-outs set, in order
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class XmodemSendAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(XmodemSendAnswers, MidTransfer) {
    const auto& c = GetParam();
    FakeLink link;
    fake::Capture& cap = link.capture;
    link.feed(c.start);
    auto next = std::make_shared<size_t>(0);
    link.on_write = [&c, next](FakeLink& l, std::string_view) {
        if (*next < c.answers.size()) l.feed(c.answers[(*next)++]);
    };
    EXPECT_EQ(send(link, image_of(200)), c.result);
    EXPECT_EQ(trace(link), c.trace);
    std::string err = cap.err();
    EXPECT_TRUE(err.ends_with(c.err_end)) << err;
    EXPECT_EQ(link.clock().elapsed_ms(), c.virtual_ms);
    EXPECT_EQ(link.values(Event::SetTimeout), c.timeouts);
    EXPECT_EQ(link.read_timeout_ms, 200);
    EXPECT_EQ(link.pending_input(), "");
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The read time-outs of a transfer with n drains for garbage: 3000 ms, 200 ms
// for each drain and 3000 ms again after it, the default at the end.
std::vector<int> timeouts_with_drains(int n) {
    std::vector<int> t{3000};
    for (int i = 0; i < n; i++) t = t + std::vector<int>{200, 3000};
    t.push_back(200);
    return t;
}

const std::string garbage_line = "xm: garbage '~' (0x7e)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, XmodemSendAnswers,
    ::testing::Values(
        AnswerCase{"GarbageThenAck",
                   NAK,
                   {ACK, "~", ACK, ACK},
                   done,
                   {"B1", "B2", "B2", "EOT"},
                   "xm: eot, total retries 1\nxm: img done, 200 B, 0.2 s, 1000 B/s\n",
                   200,
                   timeouts_with_drains(1)},
        // A burst is drained whole: one message, one retry.
        AnswerCase{"GarbageBurstThenAck",
                   NAK,
                   {ACK, "~#\r\nboot> ", ACK, ACK},
                   done,
                   {"B1", "B2", "B2", "EOT"},
                   "xm: eot, total retries 1\nxm: img done, 200 B, 0.2 s, 1000 B/s\n",
                   200,
                   timeouts_with_drains(1)},
        // An answer to block 1 is mid-transfer too.
        AnswerCase{"GarbageToBlockOne",
                   NAK,
                   {"~", ACK, ACK, ACK},
                   done,
                   {"B1", "B1", "B2", "EOT"},
                   "xm: eot, total retries 1\nxm: img done, 200 B, 0.2 s, 1000 B/s\n",
                   200,
                   timeouts_with_drains(1)},
        AnswerCase{"GarbageThenNak",
                   NAK,
                   {ACK, "~", NAK, ACK, ACK},
                   done,
                   {"B1", "B2", "B2", "B2", "EOT"},
                   "xm: eot, total retries 2\nxm: img done, 200 B, 0.2 s, 1000 B/s\n",
                   200,
                   timeouts_with_drains(1)},
        AnswerCase{"GarbageThenCan",
                   NAK,
                   {ACK, "~", CAN},
                   fails(Error::cancel),
                   {"B1", "B2", "B2", "18 18"},
                   garbage_line + "xm: cancel\n",
                   400,
                   timeouts_with_drains(1)},
        AnswerCase{"GarbageThenSilence",
                   NAK,
                   {ACK, "~"},
                   fails(Error::timeout),
                   {"B1", "B2", "B2", "18 18"},
                   garbage_line,
                   200 + 3000 + 200,
                   timeouts_with_drains(1)},
        AnswerCase{
            "GarbageToEot",
            NAK,
            {ACK, ACK, "~", ACK},
            done,
            {"B1", "B2", "EOT", "EOT"},
            garbage_line + "xm: eot, total retries 0\nxm: img done, 200 B, 0.2 s, 1000 B/s\n",
            200,
            timeouts_with_drains(1)},
        // The whole image is acknowledged but the answer to the EOT is
        // garbled: the transfer is not done until an EOT is acknowledged. A
        // receiver that finished on the first EOT and answers no more is
        // cancelled after the time-out; the transfer fails.
        AnswerCase{"GarbageToEotThenSilence",
                   NAK,
                   {ACK, ACK, "~"},
                   fails(Error::timeout),
                   {"B1", "B2", "EOT", "EOT", "18 18"},
                   garbage_line + "xm: eot, total retries 0\n",
                   200 + 3000 + 200,
                   timeouts_with_drains(1)},
        AnswerCase{"GarbageToEotThenNakThenAck",
                   NAK,
                   {ACK, ACK, "~", NAK, ACK},
                   done,
                   {"B1", "B2", "EOT", "EOT", "EOT"},
                   "xm: eot, total retries 0\nxm: img done, 200 B, 0.2 s, 1000 B/s\n",
                   200,
                   timeouts_with_drains(1)},
        // Ten refusals of one frame: the tenth is not drained but ends the
        // transfer, which cancels the receiver.
        AnswerCase{
            "GarbageUntilTheLimit", NAK, std::vector<std::string>{ACK} + repeat("~", 10),
            fails(Error::retries),
            std::vector<std::string>{"B1"} + repeat("B2", 10) + std::vector<std::string>{"18 18"},
            garbage_line, 9 * 200 + 200, timeouts_with_drains(9)},
        AnswerCase{
            "GarbageAndNaksShareTheLimit", NAK,
            std::vector<std::string>{ACK} + repeat("~", 4) + repeat(NAK, 6), fails(Error::retries),
            std::vector<std::string>{"B1"} + repeat("B2", 10) + std::vector<std::string>{"18 18"},
            repeat_str(garbage_line, 4), 4 * 200 + 200, timeouts_with_drains(4)},
        // Instead of the start NAK: the transfer ends, and the drain takes
        // the rest of the burst with the NAK after it.
        AnswerCase{"GarbageAtTheStart",
                   "~" + NAK,
                   {},
                   fails(Error::garbage),
                   {"18 18"},
                   "xm: start, 2 blocks, 200 B\n" + garbage_line,
                   200,
                   {3000, 200}}),
    [](const auto& info) { return info.param.name; });

// A receiver that keeps sending while the line is drained ends the run as
// every other wait for a quiet line does; it is cancelled first.
TEST(XmodemSend, GarbageThatNeverEndsIsCancelled) {
    FakeLink link;
    link.set_wait_limits({10000, 64});
    link.feed(NAK);
    link.on_write = [](FakeLink& l, std::string_view w) {
        if (w.size() == 132) l.feed(w[1] == 1 ? ACK : "~" + std::string(100, '#'));
    };
    try {
        send(link, image_of(200));
        FAIL() << "no abort";
    } catch (const kestro::RunAbort& abort) {
        EXPECT_EQ(abort.kind, kestro::RunAbort::Kind::keeps_sending);
        EXPECT_EQ(abort.detail, "xm garbage");
    }
    EXPECT_EQ(trace(link), (std::vector<std::string>{"B1", "B2", "18 18"}));
    EXPECT_EQ(link.clock().elapsed_ms(), 0);
    expect_timeouts_restored(link);  // the drain's 200 ms stays: the default
}

// ---------------------------------------------------------------- progress

// A receiver that answers each frame `pace_ms` of virtual time after it went
// out: NAK to the writes listed in `naks` (counted from 1), CAN from write
// `cancel_at` on (0: never), ACK to all others.
void answer_paced(FakeLink& link, int pace_ms, std::set<int> naks = {}, int cancel_at = 0) {
    auto writes = std::make_shared<int>(0);
    link.on_write = [=](FakeLink& l, std::string_view) {
        int n = ++*writes;
        l.feed_delay(pace_ms);
        if (cancel_at != 0 && n >= cancel_at)
            l.feed(CAN);
        else
            l.feed(naks.count(n) ? NAK : ACK);
    };
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        v.push_back(text.substr(at, nl - at));
    if (at < text.size()) v.push_back(text.substr(at));
    return v;
}

// A console that is no terminal, with a log.
struct ProgressFixture : ::testing::Test {
    FakeLink link;
    fake::Capture& cap = link.capture;
    proc::TempDir dir;  // one per test: tests run in parallel processes
    std::string log_path = dir.file("progress_log.txt");

    void SetUp() override { open_log(cap); }
    void TearDown() override { std::remove(log_path.c_str()); }
    // The log of the console that renders the capture's text.
    void open_log(fake::Capture& c) {
        ASSERT_EQ(c.console().create_log(log_path.c_str()), kestro::Console::Created::yes);
    }
    std::string log_text() {
        std::ifstream f(log_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

// Off a terminal: a line each time the acknowledged bytes reach the next
// tenth (one line when a block reaches several), with the rate since the
// receiver's first NAK and the retries so far, then the line of the whole
// transfer; the same in the log, and never a carriage return.
struct TenthsCase {
    const char* name;
    size_t len;
    std::set<int> naks;  // writes the receiver refuses
    std::vector<std::string> lines;
};

void PrintTo(const TenthsCase& c, std::ostream* os) {
    *os << c.name;
}

struct XmodemProgressLines : ProgressFixture, ::testing::WithParamInterface<TenthsCase> {};

TEST_P(XmodemProgressLines, AtEachTenth) {
    const TenthsCase& c = GetParam();
    link.feed(NAK);
    answer_paced(link, 10, c.naks);
    ASSERT_EQ(send(link, image_of(c.len)), done);
    std::string err = cap.err();
    EXPECT_EQ(err, joined(c.lines));
    EXPECT_EQ(log_text(), err);
    EXPECT_EQ(err.find('\r'), std::string::npos);
}

// Every answer comes 10 ms after its frame: 128 bytes in 10 ms are 12.5 KiB/s.
INSTANTIATE_TEST_SUITE_P(
    Sizes, XmodemProgressLines,
    ::testing::Values(
        TenthsCase{"OneBlock",
                   100,
                   {},
                   {"xm: start, 1 blocks, 100 B", "xm: img 100%, 100/100 B, 9.7 KiB/s, retries 0",
                    "xm: eot, total retries 0", "xm: img done, 100 B, 0.0 s, 4.8 KiB/s"}},
        // Block 4 reaches both 40 % and 50 %, block 8 both 90 % and 100 %.
        TenthsCase{"OddSize",
                   1000,
                   {},
                   {"xm: start, 8 blocks, 1000 B", "xm: img 12%, 128/1000 B, 12.5 KiB/s, retries 0",
                    "xm: img 25%, 256/1000 B, 12.5 KiB/s, retries 0",
                    "xm: img 38%, 384/1000 B, 12.5 KiB/s, retries 0",
                    "xm: img 51%, 512/1000 B, 12.5 KiB/s, retries 0",
                    "xm: img 64%, 640/1000 B, 12.5 KiB/s, retries 0",
                    "xm: img 76%, 768/1000 B, 12.5 KiB/s, retries 0",
                    "xm: img 89%, 896/1000 B, 12.5 KiB/s, retries 0",
                    "xm: img 100%, 1000/1000 B, 12.2 KiB/s, retries 0", "xm: eot, total retries 0",
                    "xm: img done, 1000 B, 0.0 s, 10.8 KiB/s"}},
        // Block 2 is refused twice: the retries count, and so does their time.
        TenthsCase{"RetriesSoFar",
                   300,
                   {2, 3},
                   {"xm: start, 3 blocks, 300 B", "xm: img 42%, 128/300 B, 12.5 KiB/s, retries 0",
                    "xm: img 85%, 256/300 B, 6.2 KiB/s, retries 2",
                    "xm: img 100%, 300/300 B, 5.8 KiB/s, retries 2", "xm: eot, total retries 2",
                    "xm: img done, 300 B, 0.0 s, 4.8 KiB/s"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A large image: ten tenth lines, whatever the number of blocks.
TEST_F(ProgressFixture, LargeImageHasTenTenthLines) {
    const size_t len = 1024 * 1024 + 1;  // 8193 blocks
    link.feed(NAK);
    answer_paced(link, 10);
    ASSERT_EQ(send(link, image_of(len)), done);
    std::string err = cap.err();
    std::vector<std::string> lines = lines_of(err);
    ASSERT_EQ(lines.size(), 13u) << err;
    EXPECT_EQ(lines[0], "xm: start, 8193 blocks, 1048577 B");
    for (int k = 1; k <= 9; k++) {
        std::string want = "xm: img " + std::to_string(10 * k) + "%, ";
        EXPECT_EQ(lines[k].substr(0, want.size()), want) << lines[k];
        EXPECT_TRUE(lines[k].ends_with(" B, 12.5 KiB/s, retries 0")) << lines[k];
    }
    EXPECT_EQ(lines[10], "xm: img 100%, 1048577/1048577 B, 12.4 KiB/s, retries 0");
    EXPECT_EQ(lines[11], "xm: eot, total retries 0");
    EXPECT_EQ(lines[12], "xm: img done, 1048577 B, 81.9 s, 12.4 KiB/s");
    EXPECT_EQ(log_text(), err);
    EXPECT_EQ(err.find('\r'), std::string::npos);
}

// The same with a console that is a terminal: the transfer goes over a link
// that reports there.
struct TerminalProgressFixture : ProgressFixture {
    fake::Capture term{true};
    fake::RelayLink tty{link, term};

    void SetUp() override { open_log(term); }
};

// On a terminal: the live line, at most every 100 ms and always at 100 %,
// with the time left and the retries once there are any; ended with a line
// feed before the EOT line. The log has the tenth lines and no live line.
TEST_F(TerminalProgressFixture, LiveLineOnATerminal) {
    link.feed(NAK);
    answer_paced(link, 50, {3});  // block 3 is refused once
    ASSERT_EQ(send(tty, image_of(1280)), done);

    auto live = [](const std::string& text) { return "\r" + text + "\x1b[K"; };
    EXPECT_EQ(term.err(),
              "xm: start, 10 blocks, 1280 B\n" +
                  live("xm: img 0%, 0/1280 B, -- B/s, --:-- left") +       // 0 ms
                  live("xm: img 20%, 256/1280 B, 2.5 KiB/s, 0:01 left") +  // 100 ms
                  live("xm: img 30%, 384/1280 B, 1.8 KiB/s, 0:01 left, retries 1") +
                  live("xm: img 50%, 640/1280 B, 2.0 KiB/s, 0:01 left, retries 1") +
                  live("xm: img 70%, 896/1280 B, 2.1 KiB/s, 0:01 left, retries 1") +
                  live("xm: img 90%, 1152/1280 B, 2.2 KiB/s, 0:01 left, retries 1") +
                  live("xm: img 100%, 1280/1280 B, 2.2 KiB/s, 0:00 left, retries 1") +  // 550 ms
                  "\nxm: eot, total retries 1\n");
    EXPECT_EQ(log_text(), joined({
                              "xm: start, 10 blocks, 1280 B",
                              "xm: img 10%, 128/1280 B, 2.5 KiB/s, retries 0",
                              "xm: img 20%, 256/1280 B, 2.5 KiB/s, retries 0",
                              "xm: img 30%, 384/1280 B, 1.8 KiB/s, retries 1",
                              "xm: img 40%, 512/1280 B, 2.0 KiB/s, retries 1",
                              "xm: img 50%, 640/1280 B, 2.0 KiB/s, retries 1",
                              "xm: img 60%, 768/1280 B, 2.1 KiB/s, retries 1",
                              "xm: img 70%, 896/1280 B, 2.1 KiB/s, retries 1",
                              "xm: img 80%, 1024/1280 B, 2.2 KiB/s, retries 1",
                              "xm: img 90%, 1152/1280 B, 2.2 KiB/s, retries 1",
                              "xm: img 100%, 1280/1280 B, 2.2 KiB/s, retries 1",
                              "xm: eot, total retries 1",
                              "xm: img done, 1280 B, 0.6 s, 2.0 KiB/s",
                          }));
}

// The rate and the time left on long transfers: the last live line before
// the receiver cancels, which ends it.
TEST(XmodemProgress, LiveLineTimeLeft) {
    struct Case {
        int pace_ms;
        int cancel_at;  // the write the receiver answers with CAN
        const char* last_live;
    };
    const Case cases[] = {
        // 1280 B in 100 ms; 1047297 B to go at that rate: 81.8 s.
        {10, 11, "xm: img 0%, 1280/1048577 B, 12.5 KiB/s, 1:22 left"},
        // 256 B in 1 s; the rest takes 4095.004 s.
        {500, 3, "xm: img 0%, 256/1048577 B, 256 B/s, 1:08:16 left"},
    };
    const std::string image = image_of(1024 * 1024 + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pace_ms);
        FakeLink l;
        fake::Capture cp(true);
        fake::RelayLink tty(l, cp);
        l.feed(NAK);
        answer_paced(l, c.pace_ms, {}, c.cancel_at);
        ASSERT_EQ(send(tty, image), fails(Error::cancel));
        std::string err = cp.err();
        std::string want = "\r" + std::string(c.last_live) + "\x1b[K\nxm: cancel\n";
        EXPECT_TRUE(err.ends_with(want)) << fake::hex(err.substr(err.size() - 80));
    }
}

// ---------------------------------------------------------------- cancel

// A cancel writes CAN CAN first, whatever the receiver said or says (also
// to a silent one), then drains the line until it has been quiet for 200 ms.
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
    fake::Capture& cap = link.capture;
    c.script(link);
    EXPECT_EQ(outcome(xm::cancel(link)), c.result);
    EXPECT_EQ(link.written, c.written);
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(link.clock().elapsed_ms(), c.virtual_ms);
    EXPECT_EQ(link.pending_input(), "");
    // The read time-out was the default and stays so.
    EXPECT_EQ(link.values(Event::SetTimeout), std::vector<int>{});
    EXPECT_EQ(link.read_timeout_ms, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmodemCancel,
    ::testing::Values(
        CancelCase{"AlreadyCancelled", [](FakeLink& l) { l.feed(CAN); }, done, CAN + CAN, "", 200},
        CancelCase{"AckThenCan", [](FakeLink& l) { l.feed(ACK + CAN); }, done, CAN + CAN, "", 200},
        CancelCase{"NakThenNak", [](FakeLink& l) { l.feed(NAK + NAK); }, done, CAN + CAN, "", 200},
        CancelCase{"NakThenAck", [](FakeLink& l) { l.feed(NAK + ACK); }, done, CAN + CAN, "", 200},
        CancelCase{"OtherByteAfterCancel", [](FakeLink& l) { l.feed(NAK + "x"); }, done, CAN + CAN,
                   "", 200},
        CancelCase{"SilenceAfterCancel", [](FakeLink& l) { l.feed(ACK); }, done, CAN + CAN, "",
                   200},
        // The drain ends when the line was quiet for 200 ms, not 200 ms
        // after the cancel.
        CancelCase{"AnswerAfterAPause",
                   [](FakeLink& l) {
                       l.feed_delay(150);
                       l.feed(CAN + CAN);
                   },
                   done, CAN + CAN, "", 350},
        CancelCase{"ReadErrorAfterCancel",
                   [](FakeLink& l) {
                       l.feed(NAK);
                       l.feed_read_error();
                   },
                   fails(Error::read), CAN + CAN, "", 0},
        CancelCase{"Garbage", [](FakeLink& l) { l.feed("C"); }, done, CAN + CAN, "", 200},
        // A silent receiver is cancelled too: "cancel failed" on silence is gone.
        CancelCase{"Silence", [](FakeLink&) {}, done, CAN + CAN, "", 200},
        CancelCase{"ReadError", [](FakeLink& l) { l.feed_read_error(); }, fails(Error::read),
                   CAN + CAN, "", 0},
        CancelCase{"ShortWrite", [](FakeLink& l) { l.fail_next_write(1); }, fails(Error::write),
                   CAN, "Error - xm write error: 1\n", 0}),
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
    fake::Capture& cap = link.capture;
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
    // The retries so far: one before block 1, five before block 2 (the junk
    // after block 2 is counted with the EOT, after its line). The short frame
    // and the junk each ended with a 3 s read time-out: 256 B in 6 s.
    EXPECT_EQ(cap.err(),
              "xm: start, 2 blocks, 256 B\n"
              "xm: receive 50%, 128/256 B, -- B/s, retries 1\n"
              "xm: receive 100%, 256/256 B, 42 B/s, retries 6\n"
              "xm: eot, total retries 6\n"
              "xm: receive done, 256 B, 6.0 s, 42 B/s\n");
}

TEST(XmodemReceive, ProgressLines) {
    FakeLink link;
    fake::Capture& cap = link.capture;
    play_sender(link, blocks_then_eot(image_of(128)));
    ASSERT_EQ(outcome(xm::receive(link, 0)), done);
    // An unknown length: no share of it to show.
    EXPECT_EQ(cap.err(),
              "xm: start, 0 blocks, 4294967295 B\n"
              "xm: eot, total retries 0\n" +
                  done_line(128, "receive"));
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
    fake::Capture& cap = link.capture;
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
                     "xm: start, 3 blocks, 300 B\n",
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
                     "xm: receive 42%, 128/300 B, -- B/s, retries 0\n"
                     // after the first junk and its 3 s time-out
                     "xm: receive 85%, 256/300 B, 85 B/s, retries 0\n",
                     30000},
        RecvFailCase{"ReadErrorAfterOneBlock",
                     {{block_of(img300, 1)}, {"", false, true}},
                     nullptr,
                     fails(Error::read),
                     128,
                     "xm: start, 3 blocks, 300 B\nError - xm read error: -1\n",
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
