// Boot command frames and the input drain, on the fake link.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gateway/command.h"
#include "gateway/reply.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"

namespace {

using namespace ktest;
using kestro::Command;
using kestro::GatewayError;
using kestro::ReplyStatus;

// Builds a byte string from integer values, each cast to char, so entries such as 0xFF keep their
// exact byte value in the payload.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Views the string's storage as unsigned bytes without copying; the span is valid only while the
// string lives and is not changed.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The command's enum value is its wire letter, so casting gives the character that follows the
// prefix in the frame.
char letter(Command c) {
    return static_cast<char>(c);
}

TEST(GatewayCommand, FrameIsPrefixLetterAndPayloadAsGiven) {
    struct Case {
        Command command;
        std::string payload;
    };
    // The last case sits at the limit: 47 payload bytes make a 64-byte frame (16-character prefix,
    // one letter, payload), while 48 is refused in a later test.
    const std::vector<Case> cases = {
        {Command::inventory, ""},
        {Command::reset, ""},
        // Y and V carry the node address; bytes go out unchanged (the link
        // below doubles 0xFF, not the frame).
        {Command::node_update, bytes({0x00, 0x00, 0x00, 0x04, 0xFF, 0x00, 0x0A, 0x10})},
        {Command::node_version, bytes({0x03, 0x01})},
        {Command::node_version, std::string(47, 'p')},  // the largest payload the frame holds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, letter(c.command)) + " payload " +
                     std::to_string(c.payload.size()));
        fake::FakeLink link;
        fake::Capture& cap = link.capture;
        // Each case gets a fresh link, so the written bytes and the recorded events belong to this
        // one send.
        EXPECT_TRUE(kestro::send_command(link, c.command, as_bytes(c.payload)).ok());
        // One write of exactly 17 + n bytes, no terminator.
        ASSERT_EQ(link.writes().size(), 1u);
        EXPECT_EQ(link.written, "BOOT_GW_COMMAND:" + std::string(1, letter(c.command)) + c.payload);
        // The 17 is the 16 characters of "BOOT_GW_COMMAND:" plus the command letter, e.g. 17 + 8 =
        // 25 for the node_update case.
        EXPECT_EQ(link.written.size(), 17 + c.payload.size());
        EXPECT_EQ(cap.err(), "");
        // Sending neither sleeps nor touches the time-out.
        EXPECT_TRUE(link.values(fake::Event::Sleep).empty());
        EXPECT_TRUE(link.values(fake::Event::SetTimeout).empty());
    }
}

TEST(GatewayCommand, PayloadDefaultsToNone) {
    fake::FakeLink link;
    // With no payload argument the frame is only the prefix and letter, 17 bytes.
    EXPECT_TRUE(kestro::send_command(link, Command::version_poll).ok());
    EXPECT_EQ(link.written, "BOOT_GW_COMMAND:v");
}

TEST(GatewayCommand, IncompleteWriteIsReportedOnce) {
    struct Case {
        Command command;
        size_t payload_len;
        int write_result;
        const char* err;
    };
    // The expected total in each message is 17 plus the payload length (17, 25, 19), and the first
    // number is whatever the failed write returned, including a short count such as 24.
    const std::vector<Case> cases = {
        {Command::inventory, 0, -1, "Error - write cmd 'A' -1 / 17\n"},
        {Command::node_update, 8, 24, "Error - write cmd 'Y' 24 / 25\n"},
        {Command::node_version, 2, 0, "Error - write cmd 'V' 0 / 19\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        fake::FakeLink link;
        fake::Capture& cap = link.capture;
        // The fake's next write reports this result instead of taking every byte.
        link.fail_next_write(c.write_result);
        // Zeroed storage; only the first payload_len bytes are sent, which fixes the frame size
        // the message must name.
        const uint8_t payload[8] = {};
        auto r = kestro::send_command(link, c.command, std::span(payload, c.payload_len));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), GatewayError::command_write);
        EXPECT_EQ(cap.err(), c.err);
    }
}

TEST(GatewayCommand, PayloadBeyondTheFrameBufferIsRefusedUnsent) {
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    std::string payload(48, 'p');
    auto r = kestro::send_command(link, Command::node_update, as_bytes(payload));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), GatewayError::command_write);
    EXPECT_EQ(link.written, "");
    // No event at all is recorded, so the size check happens before any write to the link.
    EXPECT_TRUE(link.events.empty());
    // The refusal reuses the write-failure message with -1 as the written count and 65 = 17 + 48
    // as the total.
    EXPECT_EQ(cap.err(), "Error - write cmd 'Y' -1 / 65\n");
}

TEST(GatewayDrain, ReadsUntilTheLinkStaysQuietForOneTimeout) {
    struct Case {
        const char* name;
        std::vector<std::string> script;  // "" = a pause of one read time-out
        int read_timeout_ms;
        std::vector<std::string> timeline;
        std::string left;  // input the drain must not take
    };
    // The timeline holds only the closing wait: reads that return bytes add no entry, and the
    // drain ends after one read time-out with no input.
    const std::vector<Case> cases = {
        {"quiet link", {}, 200, {"wait 200"}, ""},
        {"quiet link, longer time-out", {}, 1500, {"wait 1500"}, ""},
        {"pending text", {"boot text\r\n"}, 200, {"wait 200"}, ""},
        {"text after a pause stays", {"abc", "", "later"}, 200, {"wait 200"}, "later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeLink link;
        fake::Capture& cap = link.capture;
        link.read_timeout_ms = c.read_timeout_ms;
        for (const auto& s : c.script) s.empty() ? link.feed_silence() : link.feed(s);
        EXPECT_TRUE(kestro::drain_input(link));
        EXPECT_EQ(frame_timeline(link), c.timeline);
        EXPECT_EQ(link.pending_input(), c.left);
        EXPECT_EQ(link.written, "");
        EXPECT_EQ(cap.err(), "");  // discarded bytes are neither echoed nor logged
        EXPECT_EQ(cap.out(), "");
    }
}

// The fake link, noting the size of every read asked for.
class CountingLink : public fake::FakeLink {
   public:
    // Records the buffer size of each read, in call order.
    std::vector<size_t> read_sizes;

   protected:
    // Forwards to the plain fake after noting the size, so reading behaves exactly as with
    // FakeLink.
    kestro::IoResult do_read(std::span<uint8_t> buf) override {
        read_sizes.push_back(buf.size());
        return fake::FakeLink::do_read(buf);
    }
};

TEST(GatewayDrain, ReadsOneByteAtATime) {
    CountingLink link;
    link.feed("abc");
    EXPECT_TRUE(kestro::drain_input(link));
    // Three single-byte reads take "abc" and a fourth finds the link quiet, which ends the drain.
    EXPECT_EQ(link.read_sizes, (std::vector<size_t>{1, 1, 1, 1}));
    EXPECT_EQ(link.pending_input(), "");
}

TEST(GatewayDrain, ReadErrorIsReported) {
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    link.feed("xy");
    link.feed_read_error();
    link.feed("after");
    // The drain stops at the error rather than reading on: "xy" is discarded, "after" is left, and
    // the result is false.
    EXPECT_FALSE(kestro::drain_input(link));
    EXPECT_EQ(cap.err(), "Error - flush -1\n");
    EXPECT_EQ(link.pending_input(), "after");
}

// The shared reply collector: after every read the terminator is tested
// first, then the buffer's end, then the time limit.
TEST(GatewayReply, TerminatorThenFullThenTime) {
    struct Case {
        const char* name;
        std::vector<std::string> script;  // "" = a pause of one read time-out; "!" = read error
        size_t capacity;
        std::string terminator;
        int32_t limit_ms;
        int read_timeout_ms;
        ReplyStatus status;
        std::string received;
        int64_t elapsed_ms;
        std::string left = "";
    };
    // A read that gets fewer bytes than asked counts one full time-out. The loop ends after a read
    // once its elapsed time is strictly greater than the limit: with 200 ms reads and a 1499 ms
    // limit, seven reads reach 1400, still within, and the eighth reaches 1600, past it.
    const std::vector<Case> cases = {
        // A read waits its whole time-out for all it asked for.
        {"complete", {"P02 z\n"}, 31, "z\n", 1499, 200, ReplyStatus::complete, "P02 z\n", 200},
        {"terminator split over reads",
         {"ab z", "", "\n"},
         31,
         "z\n",
         1499,
         200,
         ReplyStatus::complete,
         "ab z\n",
         400},
        {"bytes behind the terminator hide it",
         {"z\nx"},
         31,
         "z\n",
         1499,
         200,
         ReplyStatus::timeout,
         "z\nx",
         1600},
        {"silence", {}, 31, "z\n", 1499, 200, ReplyStatus::timeout, "", 1600},
        {"full", {"abcdef"}, 4, "z\n", 1499, 200, ReplyStatus::full, "abcd", 0, "ef"},
        {"full, terminator last",
         {"abz\nmore"},
         4,
         "z\n",
         1499,
         200,
         ReplyStatus::complete,
         "abz\n",
         0,
         "more"},
        {"terminator on the read that passes the limit",
         {"", "", "", "", "", "", "", "z\n"},
         31,
         "z\n",
         1499,
         200,
         ReplyStatus::complete,
         "z\n",
         1600},
        {"limit reached exactly is not passed",
         {"", "", "", "x\n"},
         95,
         "\n",
         9999,
         3333,
         ReplyStatus::complete,
         "x\n",
         13332},
        {"limit passed",
         {"", "", "", "", "x\n"},
         95,
         "\n",
         9999,
         3333,
         ReplyStatus::timeout,
         "",
         13332,
         "x\n"},
        {"line",
         {"g01:ABCd 2.0\n"},
         95,
         "\n",
         4999,
         200,
         ReplyStatus::complete,
         "g01:ABCd 2.0\n",
         200},
        {"read error", {"ab", "!", "cd"}, 31, "z\n", 1499, 200, ReplyStatus::read_error, "ab", 0, "cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeLink link;
        link.read_timeout_ms = c.read_timeout_ms;
        for (const auto& s : c.script) {
            if (s.empty())
                link.feed_silence();
            else if (s == "!")
                link.feed_read_error();
            else
                link.feed(s);
        }
        std::vector<uint8_t> buf(c.capacity);
        size_t received = 0;
        // The buffer's size is the capacity, and received is read and updated in place as bytes
        // are collected.
        EXPECT_EQ(kestro::collect_reply(link, buf, received, c.terminator, c.limit_ms), c.status);
        // Checked before building the string so a bad count cannot index past the buffer.
        ASSERT_LE(received, buf.size());
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(received)),
                  c.received);
        EXPECT_EQ(link.clock().elapsed_ms(), c.elapsed_ms);
        EXPECT_EQ(link.pending_input(), c.left);
    }
}

TEST(GatewayReply, ContinuesBehindBytesAlreadyReceived) {
    fake::FakeLink link;
    link.feed("3 z\n");
    // The first two bytes are already filled and received says so; collection appends after them
    // rather than overwriting.
    uint8_t buf[8] = {'P', '0'};
    size_t received = 2;
    EXPECT_EQ(kestro::collect_reply(link, buf, received, "z\n", 1499), ReplyStatus::complete);
    ASSERT_LE(received, sizeof buf);
    // The terminator is found at the end of the whole buffer, including bytes received before the
    // call, giving six bytes in all.
    EXPECT_EQ(std::string(buf, buf + received), "P03 z\n");
}

}  // namespace
