// Boot command frames and the input drain, on the fake link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/command.h"
#include "gateway/reply.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"

namespace {

using namespace ktest;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

TEST(GatewayCommand, FrameIsPrefixLetterAndPayloadAsGiven) {
    struct Case {
        char letter;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {GW_CMD_INVENTORY, ""},
        {GW_CMD_RESET, ""},
        // Y and V carry the node address; bytes go out unchanged (the link
        // below doubles 0xFF, not the frame).
        {GW_CMD_NODE_UPDATE, bytes({0x00, 0x00, 0x00, 0x04, 0xFF, 0x00, 0x0A, 0x10})},
        {GW_CMD_NODE_VERSION, bytes({0x03, 0x01})},
        {GW_CMD_NODE_VERSION, std::string(47, 'p')},  // the largest payload the frame holds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter) + " payload " + std::to_string(c.payload.size()));
        fake::FakeLink link;
        fake::Capture cap;
        const auto* p = reinterpret_cast<const uint8_t*>(c.payload.data());
        EXPECT_EQ(gw_send_command(link.handle_value, c.letter, c.payload.empty() ? nullptr : p,
                                  static_cast<int>(c.payload.size())),
                  0);
        // One write of exactly 17 + n bytes, no terminator.
        ASSERT_EQ(link.writes().size(), 1u);
        EXPECT_EQ(link.written, "BOOT_GW_COMMAND:" + std::string(1, c.letter) + c.payload);
        EXPECT_EQ(link.written.size(), 17 + c.payload.size());
        EXPECT_EQ(cap.err(), "");
        // Sending neither sleeps nor touches the time-outs.
        EXPECT_TRUE(link.values(fake::Event::Sleep).empty());
        EXPECT_TRUE(link.values(fake::Event::SetTimeouts).empty());
    }
}

TEST(GatewayCommand, IncompleteWriteIsReportedOnce) {
    struct Case {
        char letter;
        int payload_len;
        int write_result;
        const char* err;
    };
    const std::vector<Case> cases = {
        {GW_CMD_INVENTORY, 0, -1, "Error - write cmd 'A' -1 / 17\n"},
        {GW_CMD_NODE_UPDATE, 8, 24, "Error - write cmd 'Y' 24 / 25\n"},
        {GW_CMD_NODE_VERSION, 2, 0, "Error - write cmd 'V' 0 / 19\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        fake::FakeLink link;
        fake::Capture cap;
        link.fail_next_write(c.write_result);
        uint8_t payload[8] = {};
        EXPECT_EQ(gw_send_command(link.handle_value, c.letter, payload, c.payload_len), -4);
        EXPECT_EQ(cap.err(), c.err);
    }
}

TEST(GatewayCommand, PayloadBeyondTheFrameBufferIsRefusedUnsent) {
    fake::FakeLink link;
    fake::Capture cap;
    std::string payload(48, 'p');
    EXPECT_EQ(gw_send_command(link.handle_value, GW_CMD_NODE_UPDATE,
                              reinterpret_cast<const uint8_t*>(payload.data()), 48),
              -4);
    EXPECT_EQ(link.written, "");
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
    const std::vector<Case> cases = {
        {"quiet link", {}, 200, {"wait 200"}, ""},
        {"quiet link, longer time-out", {}, 1500, {"wait 1500"}, ""},
        {"pending text", {"boot text\r\n"}, 200, {"wait 200"}, ""},
        {"text after a pause stays", {"abc", "", "later"}, 200, {"wait 200"}, "later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeLink link;
        fake::Capture cap;
        link.read_timeout_ms = c.read_timeout_ms;
        for (const auto& s : c.script) s.empty() ? link.feed_silence() : link.feed(s);
        EXPECT_EQ(gw_drain_input(link.handle_value), 0);
        EXPECT_EQ(frame_timeline(link), c.timeline);
        EXPECT_EQ(link.pending_input(), c.left);
        EXPECT_EQ(link.written, "");
        EXPECT_EQ(cap.err(), "");  // discarded bytes are neither echoed nor logged
        EXPECT_EQ(cap.out(), "");
    }
}

std::vector<int> read_sizes;
int counting_read(int, uint8_t* buf, int n) {
    read_sizes.push_back(n);
    return fake::FakeLink::current()->read(buf, n);
}

TEST(GatewayDrain, ReadsOneByteAtATime) {
    fake::FakeLink link;
    phys_table.read = counting_read;  // restored by the link's destructor
    read_sizes.clear();
    link.feed("abc");
    EXPECT_EQ(gw_drain_input(link.handle_value), 0);
    EXPECT_EQ(read_sizes, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(link.pending_input(), "");
}

TEST(GatewayDrain, ReadErrorIsReported) {
    fake::FakeLink link;
    fake::Capture cap;
    link.feed("xy");
    link.feed_read_error(-5);
    link.feed("after");
    EXPECT_EQ(gw_drain_input(link.handle_value), -2);
    EXPECT_EQ(cap.err(), "Error - flush -5\n");
    EXPECT_EQ(link.pending_input(), "after");
}

// The shared reply collector: after every read the terminator is tested
// first, then the buffer's end, then the time limit.
TEST(GatewayReply, TerminatorThenFullThenTime) {
    struct Case {
        const char* name;
        std::vector<std::string> script;  // "" = a pause of one read time-out; "!" = read error -7
        int capacity;
        std::string terminator;
        int32_t limit_ms;
        int read_timeout_ms;
        gw_reply_status status;
        std::string received;
        int64_t elapsed_ms;
        std::string left = "";
    };
    const std::vector<Case> cases = {
        // A read waits its whole time-out for all it asked for.
        {"complete", {"P02 z\n"}, 31, "z\n", 1499, 200, GW_REPLY_COMPLETE, "P02 z\n", 200},
        {"terminator split over reads",
         {"ab z", "", "\n"},
         31,
         "z\n",
         1499,
         200,
         GW_REPLY_COMPLETE,
         "ab z\n",
         400},
        {"bytes behind the terminator hide it",
         {"z\nx"},
         31,
         "z\n",
         1499,
         200,
         GW_REPLY_TIMEOUT,
         "z\nx",
         1600},
        {"silence", {}, 31, "z\n", 1499, 200, GW_REPLY_TIMEOUT, "", 1600},
        {"full", {"abcdef"}, 4, "z\n", 1499, 200, GW_REPLY_FULL, "abcd", 0, "ef"},
        {"full, terminator last",
         {"abz\nmore"},
         4,
         "z\n",
         1499,
         200,
         GW_REPLY_COMPLETE,
         "abz\n",
         0,
         "more"},
        {"terminator on the read that passes the limit",
         {"", "", "", "", "", "", "", "z\n"},
         31,
         "z\n",
         1499,
         200,
         GW_REPLY_COMPLETE,
         "z\n",
         1600},
        {"limit reached exactly is not passed",
         {"", "", "", "x\n"},
         95,
         "\n",
         9999,
         3333,
         GW_REPLY_COMPLETE,
         "x\n",
         13332},
        {"limit passed",
         {"", "", "", "", "x\n"},
         95,
         "\n",
         9999,
         3333,
         GW_REPLY_TIMEOUT,
         "",
         13332,
         "x\n"},
        {"line", {"g01:ABCd 2.0\n"}, 95, "\n", 4999, 200, GW_REPLY_COMPLETE, "g01:ABCd 2.0\n", 200},
        {"read error", {"ab", "!", "cd"}, 31, "z\n", 1499, 200, GW_REPLY_READ_ERROR, "ab", 0, "cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeLink link;
        link.read_timeout_ms = c.read_timeout_ms;
        for (const auto& s : c.script) {
            if (s.empty())
                link.feed_silence();
            else if (s == "!")
                link.feed_read_error(-7);
            else
                link.feed(s);
        }
        std::vector<uint8_t> buf(static_cast<size_t>(c.capacity));
        int received = 0;
        int read_result = 0;
        EXPECT_EQ(gw_collect_reply(link.handle_value, buf.data(), c.capacity, &received,
                                   c.terminator, c.limit_ms, &read_result),
                  c.status);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + received), c.received);
        EXPECT_EQ(link.clock().elapsed_ms(), c.elapsed_ms);
        EXPECT_EQ(link.pending_input(), c.left);
        if (c.status == GW_REPLY_READ_ERROR) {
            EXPECT_EQ(read_result, -7);
        }
    }
}

TEST(GatewayReply, ContinuesBehindBytesAlreadyReceived) {
    fake::FakeLink link;
    link.feed("3 z\n");
    uint8_t buf[8] = {'P', '0'};
    int received = 2;
    EXPECT_EQ(gw_collect_reply(link.handle_value, buf, 8, &received, "z\n", 1499, nullptr),
              GW_REPLY_COMPLETE);
    EXPECT_EQ(std::string(buf, buf + received), "P03 z\n");
}

}  // namespace
