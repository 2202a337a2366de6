// Updating nodes: 'Y', the image by XMODEM, the end mark and the 'V'
// read-back, with their retries, pauses and time-outs, against a small model
// of the controller on the fake link.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "gateway/error.h"
#include "gateway/inventory.h"
#include "gateway/update.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"
#include "util/abort.h"
#include "util/stop.h"
#include "xmodem/xmodem.h"

namespace kestro {
// Readable failure output for the expected results below.
static void PrintTo(GatewayError e, std::ostream* os) {
    *os << "GatewayError(" << static_cast<int>(e) << ")";
}
static void PrintTo(NodeResult r, std::ostream* os) {
    *os << (r == NodeResult::up_to_date ? "up_to_date" : "given_up");
}
}  // namespace kestro

namespace {

using namespace ktest;
using kestro::GatewayError;
using kestro::NODE_KNOWN;
using kestro::NODE_UP_TO_DATE;
using kestro::NODE_UPDATE_PENDING;
using kestro::NODE_VERSION_READ;
using strings = std::vector<std::string>;
namespace xm = kestro::xm;

constexpr std::string_view PREFIX = "BOOT_GW_COMMAND:";
const std::string NAK = "\x15", ACK = "\x06", CAN = "\x18";

// How an update ended: the node's result, or the error that broke it off.
using Ending = std::variant<kestro::NodeResult, GatewayError>;
const Ending UP_TO_DATE = kestro::NodeResult::up_to_date;
const Ending GIVEN_UP = kestro::NodeResult::given_up;
const Ending BROKEN = GatewayError::node_link_broken;

Ending ending(const kestro::Result<kestro::NodeResult, GatewayError>& r) {
    if (r) return *r;
    return r.error();
}

// What update_pending returned: the number of nodes given up, or the error.
using Walk = std::variant<int, GatewayError>;

Walk walk(const kestro::Result<int, GatewayError>& r) {
    if (r) return *r;
    return r.error();
}

// A version text of the node's state.
void set_version(kestro::VersionText& v, std::string_view text) {
    snprintf(v.data(), v.size(), "%.*s", static_cast<int>(text.size()), text.data());
}

// What the controller does in answer to one 'Y'.
struct Attempt {
    std::string answer = "k";  // "" = silence
    // Bytes that come only after the answer wait has run out: a late 'k',
    // and what the receiver it opened says. Their 'k' opens a receiver
    // that takes every later write as image data until a CAN CAN.
    std::string late = "";
    bool answer_read_error = false;
    std::string start = NAK;  // after 'k': the XMODEM receiver's first byte
    // Answers to the sender's successive XMODEM writes; once used up, every
    // frame is acknowledged and the end mark follows the EOT's ACK.
    std::vector<std::string> replies = {};
    bool fail_first_frame_write = false;
    std::string end_mark = "z\n";
    bool end_mark_read_error = false;
    bool read_error_after = false;  // a read error behind the answer or the end mark
    int fail_v_writes = 0;          // the next 'V' frames fail to go out
    // The link is lost behind this write: "Y", "block" (the first data frame)
    // or "EOT"; "" = never.
    std::string lost_after = "";
};

// What the controller does in answer to one 'V'.
struct VReply {
    std::string line;  // "" = silence
    bool read_error = false;
    bool lost = false;  // the link is lost instead
};

const std::string LOST_REASON = "the gateway closed the connection";

// The controller and the node behind it, driven by what the updater writes.
// Unscripted 'Y' commands succeed; unscripted 'V' commands get the line of
// `versions` for their address payload.
struct Device {
    std::deque<Attempt> attempts;
    std::deque<VReply> v_replies;
    std::map<std::string, std::string> versions;
    strings y_payloads, v_payloads;
    // Writes a receiver opened by a late 'k' took as image data: each one
    // would end up in the node's flash.
    strings taken_as_image;
    std::string image;  // data bytes of the blocks received in the last transfer

    void attach(fake::FakeLink& link) {
        link.on_write = [this](fake::FakeLink& l, std::string_view w) { on_write(l, w); };
    }

   private:
    Attempt cur_;
    bool in_transfer_ = false;
    bool late_receiver_ = false;

    void on_write(fake::FakeLink& l, std::string_view w) {
        if (late_receiver_) {
            if (w == CAN + CAN)
                late_receiver_ = false;
            else
                taken_as_image.emplace_back(w);
            return;
        }
        if (w.substr(0, PREFIX.size()) == PREFIX && w.size() > PREFIX.size()) {
            char letter = w[PREFIX.size()];
            std::string payload(w.substr(PREFIX.size() + 1));
            if (letter == 'Y') on_y(l, payload);
            if (letter == 'V') on_v(l, payload);
            return;
        }
        if (!in_transfer_) return;
        const bool block = w.size() == static_cast<size_t>(xm::frame_size) &&
                           static_cast<uint8_t>(w[0]) == xm::SOH;
        if (block) image += w.substr(3, xm::block_size);
        if (block && cur_.lost_after == "block") {
            in_transfer_ = false;
            l.feed_lost(LOST_REASON);
            return;
        }
        if (!cur_.replies.empty()) {
            std::string r = cur_.replies.front();
            cur_.replies.erase(cur_.replies.begin());
            if (r.empty())
                l.feed_silence();
            else
                l.feed(r);
            return;
        }
        l.feed(ACK);
        if (w == std::string_view("\x04", 1)) {
            in_transfer_ = false;
            if (cur_.lost_after == "EOT") {
                l.feed_lost(LOST_REASON);
                return;
            }
            if (cur_.end_mark_read_error)
                l.feed_read_error();
            else
                l.feed(cur_.end_mark);
            if (cur_.read_error_after) l.feed_read_error();
            for (int i = 0; i < cur_.fail_v_writes; i++) l.fail_next_write(-1);
        }
    }

    void on_y(fake::FakeLink& l, const std::string& payload) {
        y_payloads.push_back(fake::hex(payload));
        cur_ = Attempt{};
        if (!attempts.empty()) {
            cur_ = attempts.front();
            attempts.pop_front();
        }
        image.clear();
        if (cur_.lost_after == "Y") {
            l.feed_lost(LOST_REASON);
            return;
        }
        if (cur_.answer_read_error) {
            l.feed_read_error();
            return;
        }
        l.feed(cur_.answer);
        in_transfer_ = cur_.answer == "k";
        if (!cur_.late.empty()) {
            l.feed_silence();
            l.feed(cur_.late);
            late_receiver_ = cur_.late.find('k') != std::string::npos;
        }
        if (!in_transfer_ && cur_.read_error_after) l.feed_read_error();
        if (!in_transfer_) return;
        if (cur_.fail_first_frame_write) l.fail_next_write(-1);
        if (cur_.start.empty())
            l.feed_read_error();  // the link breaks before the receiver speaks
        else
            l.feed(cur_.start);
    }

    void on_v(fake::FakeLink& l, const std::string& payload) {
        v_payloads.push_back(fake::hex(payload));
        VReply r{versions[payload]};
        if (!v_replies.empty()) {
            r = v_replies.front();
            v_replies.pop_front();
        }
        if (r.lost)
            l.feed_lost(LOST_REASON);
        else if (r.read_error)
            l.feed_read_error();
        else if (!r.line.empty())
            l.feed(r.line);
    }
};

// Standard error without the XMODEM sender's own progress and info lines.
std::string without_xmodem(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i, 4) == "xm: ") {
            size_t e = s.find_first_of("\r\n", i);
            if (e == std::string_view::npos) break;
            bool progress = s[e] == '\r';
            i = e + 1;
            if (progress && i < s.size() && s[i] == '\n') i++;  // the progress line's end
            continue;
        }
        size_t e = s.find('\n', i);
        if (e == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, e + 1 - i));
        i = e + 1;
    }
    return out;
}

class NodeUpdate : public ::testing::Test {
   protected:
    Package p;
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    Device dev;
    const kestro::Node* abcd = nullptr;
    kestro::NodeState state;  // what the run knows of ABCd

    void SetUp() override {
        ASSERT_TRUE(p.parse_result.ok());
        abcd = p.node("ABCd");
        ASSERT_NE(abcd, nullptr);
        // As the inventory left it: found with an old version.
        state = node_state(NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING, "ABCd 1.9");
        dev.versions[std::string("\x01\x00", 2)] = "g01:ABCd 2.0\n";
        dev.attach(link);
    }

    // Each case of a table starts from the node as the inventory left it,
    // with nothing captured or recorded yet.
    void next_case() {
        cap.clear();
        link.events.clear();
        link.written.clear();
        link.transfer_marks.clear();
        state.flags = NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING;
        set_version(state.cur_version, "ABCd 1.9");
    }

    Ending run(uint8_t protocol_version = 0) {
        return ending(kestro::update_node(link, *abcd, state, protocol_version));
    }
    std::string messages() { return without_xmodem(cap.err()); }
    std::string flags() const { return flag_letters(state.flags); }
    std::string version() const { return state.cur_version.data(); }
    size_t count(const std::string& event) const {
        auto t = frame_timeline(link);
        return static_cast<size_t>(std::count(t.begin(), t.end(), event));
    }
};

const std::string START = "-- update ABCd\n";
const std::string SUCCESS = "got end mark\n- update ABCd ok\n";

TEST_F(NodeUpdate, MainPathForEachProtocolVersion) {
    struct Case {
        uint8_t protocol_version;
        uint32_t addr, sub_addr;
        std::string payload_hex;
        std::string v_line;
    };
    const std::vector<Case> cases = {
        {0, 1, 0, "01 00", "g01:ABCd 2.0\n"},
        {1, 4, 16, "00 00 00 04 00 00 00 10", "g00000004:ABCd 2.0\n"},
        {2, 3, 1, "03 01", "g03:ABCd 2.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.protocol_version));
        next_case();
        p.record("ABCd").addr = c.addr;
        p.record("ABCd").sub_addr = c.sub_addr;
        dev.v_replies = {{c.v_line}};

        EXPECT_EQ(run(c.protocol_version), UP_TO_DATE);
        EXPECT_EQ(messages(), START + SUCCESS);
        EXPECT_EQ(flags(), "KVUD");
        EXPECT_EQ(version(), "ABCd 2.0");
        EXPECT_STREQ(state.prev_version.data(), "ABCd 1.9");
        std::string padded = "IMAGE-ABCd" + std::string(xm::block_size - 10, '\x1a');
        EXPECT_EQ(dev.image, padded);
        EXPECT_EQ(frame_timeline(link),
                  (strings{
                      "wait 200",  // drain
                      "sleep 600", "timeout 1500", "cmd Y " + c.payload_hex,
                      "timeout 3000",  // the XMODEM transfer
                      "block 1", "eot", "timeout 200",
                      "timeout 4000",  // the end mark
                      "timeout 200",
                      "wait 200",  // drain
                      "sleep 600", "cmd V " + c.payload_hex,
                      "wait 200",  // the line came within one read
                  }));
        EXPECT_EQ(link.read_timeout_ms, 200);
        EXPECT_EQ(phases(cap), (strings{"node_update ABCd", "node_verify ABCd"}));
        // The link prepares for the transfer right before the 'Y' that starts it.
        ASSERT_EQ(link.transfer_marks.size(), 1u);
        EXPECT_EQ(link.written.substr(link.transfer_marks[0], PREFIX.size() + 1),
                  std::string(PREFIX) + "Y");
    }
}

TEST_F(NodeUpdate, NodeThatNeverAnswersIsGivenUpAfterFourAttempts) {
    for (int i = 0; i < 4; i++) dev.attempts.push_back({.answer = ""});
    EXPECT_EQ(run(), GIVEN_UP);
    EXPECT_EQ(messages(), START +
                              "Error - no response: 0\n"
                              "Warning - node update ABCd error -100, 3 tries left.\n"
                              "Error - no response: 0\n"
                              "Warning - node update ABCd error -100, 2 tries left.\n"
                              "Error - no response: 0\n"
                              "Warning - node update ABCd error -100, 1 tries left.\n"
                              "Error - no response: 0\n"
                              "Error - node update ABCd error -100, giving up.\n"
                              "- cause: ABCd did not answer its update command: 4 times in 4 "
                              "attempts\n");
    EXPECT_EQ(flags(), "KV");  // no longer pending; no image went out
    EXPECT_EQ(version(), "ABCd 1.9");
    EXPECT_EQ(phases(cap), strings{"node_update ABCd"});  // never verified
    // After every unanswered 'Y' the receiver the node may have opened is
    // cancelled (CAN CAN, the line drained) before anything else goes out;
    // a retried 'Y' comes after the pause and one more drain.
    const strings attempt = {"timeout 1500", "cmd Y 01 00", "wait 1500",  "can can",
                             "timeout 200",  "wait 200",    "timeout 200"};
    strings expected = {"wait 200", "sleep 600"};
    for (int i = 0; i < 4; i++) {
        expected.insert(expected.end(), attempt.begin(), attempt.end());
        if (i < 3) {
            for (const char* e : {"wait 200", "sleep 600", "wait 200"}) expected.push_back(e);
        }
    }
    EXPECT_EQ(frame_timeline(link), expected);
}

TEST_F(NodeUpdate, FailedAnswerToY) {
    struct Case {
        const char* name;
        Attempt first;
        bool fail_y_write;
        std::string err;  // between the start line and the success lines
        Ending result;
        size_t y_seen = 1;  // 'Y' frames that reached the device in the first attempt
    };
    const std::vector<Case> cases = {
        {"refused",
         {.answer = "n"},
         false,
         "Warning - got nok\nWarning - node update ABCd error -102, 3 tries left.\n",
         UP_TO_DATE},
        {"other byte",
         {.answer = "x"},
         false,
         "Error - invalid response 78\nWarning - node update ABCd error -101, 3 tries left.\n",
         UP_TO_DATE},
        {"byte 0xFF",
         {.answer = "\xff"},
         false,
         "Error - invalid response ff\nWarning - node update ABCd error -101, 3 tries left.\n",
         UP_TO_DATE},
        {"silence",
         {.answer = ""},
         false,
         "Error - no response: 0\nWarning - node update ABCd error -100, 3 tries left.\n",
         UP_TO_DATE},
        {"read error",
         {.answer_read_error = true},
         false,
         "Error - no response: -1\nError - comms broken, node ABCd at unknown state!\n",
         BROKEN},
        {"Y not written",
         {},
         true,
         "Error - write cmd 'Y' -1 / 19\nError - send cmd failed: -4\n"
         "Error - comms broken, node ABCd at unknown state!\n",
         BROKEN,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        dev.attempts = {c.first};
        dev.y_payloads.clear();
        if (c.fail_y_write) link.fail_next_write(-1);

        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(messages(), START + c.err + (c.result == UP_TO_DATE ? SUCCESS : ""));
        // A link failure leaves the node pending; a retry that worked makes it current.
        EXPECT_EQ(flags(), c.result == UP_TO_DATE ? "KVUD" : "KVP");
        EXPECT_EQ(dev.y_payloads.size(), c.result == UP_TO_DATE ? c.y_seen + 1 : c.y_seen);
        EXPECT_EQ(link.read_timeout_ms, 200);
    }
}

// A node may take an update command and open its receiver, but answer too
// late or with a garbled byte. Whatever it sends after the wait, no byte of
// the next command may reach that receiver: it is cancelled first. A plain
// refusal opened nothing and needs no cancel.
TEST_F(NodeUpdate, LateOrGarbledAnswerLeavesNoReceiverOpen) {
    struct Case {
        const char* name;
        Attempt first;
        std::string err;
        bool cancelled;
    };
    const std::string no_answer =
        "Error - no response: 0\nWarning - node update ABCd error -100, 3 tries left.\n";
    const std::vector<Case> cases = {
        {"'k' after the wait", {.answer = "", .late = "k"}, no_answer, true},
        {"'k' and the receiver's NAK after the wait",
         {.answer = "", .late = "k" + NAK},
         no_answer,
         true},
        {"NAK for an answer, 'k' lost",
         {.answer = NAK, .late = "k"},
         "Error - invalid response 15\nWarning - node update ABCd error -101, 3 tries left.\n",
         true},
        {"refused",
         {.answer = "n"},
         "Warning - got nok\nWarning - node update ABCd error -102, 3 tries left.\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        dev.attempts = {c.first};
        dev.y_payloads.clear();
        dev.taken_as_image.clear();

        EXPECT_EQ(run(), UP_TO_DATE);
        EXPECT_EQ(messages(), START + c.err + SUCCESS);
        EXPECT_EQ(dev.taken_as_image, strings{});
        EXPECT_EQ(dev.y_payloads.size(), 2u);
        strings t = frame_timeline(link);
        const auto first_y = std::find(t.begin(), t.end(), "cmd Y 01 00");
        ASSERT_NE(first_y, t.end());
        const auto second_y = std::find(first_y + 1, t.end(), "cmd Y 01 00");
        ASSERT_NE(second_y, t.end());
        // Between the two commands: the cancel straight after the failed
        // answer (or none), the pause, and the drain right before the retry.
        strings between(first_y + 1, second_y);
        strings expected = {"wait 1500"};
        if (c.first.answer == NAK || c.first.answer == "n") expected = {};
        if (c.cancelled) {
            for (const char* e : {"can can", "timeout 200", "wait 200"}) expected.push_back(e);
        }
        for (const char* e : {"timeout 200", "wait 200", "sleep 600", "wait 200", "timeout 1500"})
            expected.push_back(e);
        EXPECT_EQ(between, expected);
    }
}

TEST_F(NodeUpdate, FailedTransfer) {
    struct Case {
        const char* name;
        Attempt first;
        std::string err;  // between the start line and the success lines
        Ending result;
    };
    auto retry = [](int code) {
        return "Warning - node update ABCd error " + std::to_string(code) + ", 3 tries left.\n";
    };
    const std::string broken = "Error - comms broken, node ABCd at unknown state!\n";
    const std::vector<Case> cases = {
        {"cancelled, receiver confirms with CAN",
         {.replies = {CAN + CAN}},
         "Error - send failed: -34\n" + retry(-94),
         UP_TO_DATE},
        {"cancelled, receiver waits: CAN CAN sent",
         {.replies = {CAN + NAK, ACK}},
         "Error - send failed: -34\n" + retry(-94),
         UP_TO_DATE},
        // The sender's CAN CAN needs no answer: a receiver silent after its
        // CAN is as cancelled as one that confirms.
        {"cancelled, cancel not answered",
         {.replies = {CAN}},
         "Error - send failed: -34\n" + retry(-94),
         UP_TO_DATE},
        {"receiver silent",
         {.replies = {""}},
         "Error - send failed: -33\n" + retry(-95),
         UP_TO_DATE},
        {"CRC request", {.start = "C"}, "Error - send failed: -35\n" + retry(-93), UP_TO_DATE},
        {"block refused ten times",
         {.replies = std::vector<std::string>(10, NAK)},
         "Error - send failed: -36\n" + retry(-92),
         UP_TO_DATE},
        {"read error under XMODEM", {.start = ""}, "Error - send failed: -6\n" + broken, BROKEN},
        {"write error under XMODEM",
         {.fail_first_frame_write = true},
         "Error - xm write error: -1\nError - send failed: -7\n" + broken,
         BROKEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        dev.attempts = {c.first};

        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(messages(), START + c.err + (c.result == UP_TO_DATE ? SUCCESS : ""));
        // The image went out (partly): the node is marked before the result is known.
        EXPECT_EQ(flags(), c.result == UP_TO_DATE ? "KVUD" : "KPD");
        EXPECT_EQ(version(), c.result == UP_TO_DATE ? "ABCd 2.0" : "ABCd ?");
        // Every failed transfer is followed by a pause of 4 s.
        EXPECT_EQ(link.values(fake::Event::Sleep), c.result == UP_TO_DATE
                                                       ? (std::vector<int>{600, 4000, 600, 600})
                                                       : (std::vector<int>{600, 4000}));
        EXPECT_EQ(link.read_timeout_ms, 200);
    }
}

TEST_F(NodeUpdate, CancelledTransferTimeline) {
    dev.attempts = {{.replies = {CAN + CAN}}};
    EXPECT_EQ(run(), UP_TO_DATE);
    strings t = frame_timeline(link);
    ASSERT_GE(t.size(), 15u);
    strings first(t.begin(), t.begin() + 12);
    EXPECT_EQ(first, (strings{
                         "wait 200", "sleep 600", "timeout 1500", "cmd Y 01 00",
                         "timeout 3000",  // the transfer
                         "block 1",
                         "can can",  // the sender gives up: the receiver is cancelled
                         "timeout 200",
                         "wait 200",  // and the line drained until quiet
                         "sleep 4000", "timeout 200",
                         "wait 200",  // drain, then the second attempt
                     }));
    // The pause, then the line drained once more right before the next 'Y'.
    EXPECT_EQ(strings(t.begin() + 12, t.begin() + 16),
              (strings{"sleep 600", "wait 200", "timeout 1500", "cmd Y 01 00"}));
}

TEST_F(NodeUpdate, EndMark) {
    struct Case {
        const char* name;
        Attempt attempt;
        std::string err;
        Ending result;
    };
    const std::vector<Case> cases = {
        {"complete", {}, "got end mark\n- update ABCd ok\n", UP_TO_DATE},
        {"nothing within 4 s",
         {.end_mark = ""},
         "Warning - no end mark: 0\n- update ABCd ok\n",
         UP_TO_DATE},
        {"one byte", {.end_mark = "z"}, "Warning - no end mark: 1\n- update ABCd ok\n", UP_TO_DATE},
        {"two other bytes", {.end_mark = "ok"}, "- update ABCd ok\n", UP_TO_DATE},
        {"read error",
         {.end_mark_read_error = true},
         "Warning - no end mark: -1\nError - comms broken, node ABCd at unknown state!\n",
         BROKEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        dev.attempts = {c.attempt};
        dev.v_payloads.clear();

        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(messages(), START + c.err);
        EXPECT_EQ(dev.v_payloads.size(), c.result == UP_TO_DATE ? 1u : 0u);
        // The end mark is awaited with a read time-out of 4 s.
        bool waited = count("wait 4000") == 1;
        EXPECT_EQ(waited, c.attempt.end_mark.size() < 2 && !c.attempt.end_mark_read_error);
        EXPECT_EQ(link.read_timeout_ms, 200);
    }
}

TEST_F(NodeUpdate, VersionQueryFailures) {
    const std::string bad_name = "g01:XYZa 1.0\n";
    const std::string short_line = "g01:AB\n";
    const std::string long_line(95, 'x');
    auto lines = [](const std::string& line, int n) { return std::deque<VReply>(n, VReply{line}); };
    auto ver_msgs = [](const std::string& first, int code) {
        std::string s;
        for (int left = 3; left >= 1; left--)
            s += first + "Warning - node ver ABCd error " + std::to_string(code) + ", " +
                 std::to_string(left) + " tries left.\n";
        // The cause in words, after the line that gives the node up.
        const std::string cause = code == -102 ? "the version line did not name the node"
                                  : code == -101
                                      ? "no whole version line came back within 5 s"
                                      : "the version query could not be written to the line";
        return s + first + "Error - node ver ABCd error " + std::to_string(code) +
               ", giving up.\n" + "- cause: " + cause + ": 4 times in 4 queries\n";
    };
    struct Case {
        const char* name;
        std::deque<VReply> replies;
        int fail_v_writes;
        std::string err;  // behind "got end mark"
        Ending result;
        std::string flags;
        int64_t elapsed_ms;  // virtual time of the whole update
    };
    const std::vector<Case> cases = {
        {"wrong name", lines(bad_name, 4), 0,
         ver_msgs("Warning - wrong verstr for ABCd: g01:XYZa 1.0\n\n", -102), GIVEN_UP, "KD", 4800},
        {"line too short for the name", lines(short_line, 4), 0,
         ver_msgs("Warning - wrong verstr for ABCd: g01:AB\n\n", -102), GIVEN_UP, "KD", 4800},
        // No line within 5 s: 25 reads of 200 ms each, then the next query.
        {"silence", lines("", 4), 0, ver_msgs("", -101), GIVEN_UP, "KD", 800 + 4 * (800 + 5000)},
        {"95 bytes without line feed", lines(long_line, 4), 0, ver_msgs("", -101), GIVEN_UP, "KD",
         4000},
        {"V not written",
         {},
         4,
         ver_msgs("Error - write cmd 'V' -1 / 19\n", -4),
         GIVEN_UP,
         "KD",
         4000},
        {"wrong name, then the version",
         {VReply{bad_name}},
         0,
         "Warning - wrong verstr for ABCd: g01:XYZa 1.0\n\n"
         "Warning - node ver ABCd error -102, 3 tries left.\n"
         "- update ABCd ok\n",
         UP_TO_DATE,
         "KVUD",
         2800},
        {"read error",
         {VReply{"", true}},
         0,
         "Error - read -1\nError - comms broken, node ABCd at unknown state!\n",
         BROKEN,
         "KPD",
         1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        dev.attempts = {{.fail_v_writes = c.fail_v_writes}};
        dev.v_replies = c.replies;
        dev.y_payloads.clear();
        int64_t start = link.clock().elapsed_ms();

        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(messages(), START + "got end mark\n" + c.err);
        EXPECT_EQ(flags(), c.flags);
        EXPECT_EQ(dev.y_payloads.size(), 1u);  // a failed query does not send the image again
        EXPECT_EQ(version(), c.flags == "KVUD" ? "ABCd 2.0" : "ABCd ?");
        EXPECT_EQ(link.clock().elapsed_ms() - start, c.elapsed_ms);
        EXPECT_EQ(link.read_timeout_ms, 200);
    }
}

TEST_F(NodeUpdate, WrongVersionRepeatsTheWholeUpdate) {
    dev.v_replies = std::deque<VReply>(4, VReply{"g01:ABCd 1.9\n"});
    EXPECT_EQ(run(), GIVEN_UP);
    const std::string wrong =
        "got end mark\n"
        "Warning - wrong response from ABCd after update:\nwant ABCd 2.0\n.got ABCd 1.9\n";
    EXPECT_EQ(messages(), START + wrong + "Warning - 3 tries left.\n" + wrong +
                              "Warning - 2 tries left.\n" + wrong + "Warning - 1 tries left.\n" +
                              wrong + "Error - giving up.\n" +
                              "- cause: ABCd did not report the package's version after its "
                              "update: 4 times in 4 attempts\n");
    EXPECT_EQ(dev.y_payloads.size(), 4u);
    EXPECT_EQ(dev.v_payloads.size(), 4u);
    // The version read back stays; the node is neither pending nor current.
    EXPECT_EQ(flags(), "KVD");
    EXPECT_EQ(version(), "ABCd 1.9");
    EXPECT_EQ(link.values(fake::Event::Sleep), std::vector<int>(8, 600));
}

// The cause a node's failure has, on every warning and error of its update
// and in its state, for each way an update fails.
TEST_F(NodeUpdate, CauseOfEachWayAnUpdateFails) {
    auto four = [](Attempt a) { return std::deque<Attempt>(4, a); };
    struct Case {
        const char* name;
        std::deque<Attempt> attempts;
        std::deque<VReply> v_replies;
        Ending result;
        std::string cause;
        std::string told;  // the "- cause:" line's words; "" for none
    };
    const std::vector<Case> cases = {
        {"no answer",
         four({.answer = ""}),
         {},
         GIVEN_UP,
         "node_no_answer",
         "ABCd did not answer its update command: 4 times in 4 attempts"},
        {"neither k nor n",
         four({.answer = "x"}),
         {},
         GIVEN_UP,
         "node_no_answer",
         "ABCd answered its update command with neither 'k' nor 'n': 4 times in 4 attempts"},
        {"image refused",
         four({.answer = "n"}),
         {},
         GIVEN_UP,
         "node_image_refused",
         "ABCd refused its image ('n' to its update command): 4 times in 4 attempts"},
        {"transfer failed",
         four({.replies = {""}}),
         {},
         GIVEN_UP,
         "node_transfer_failed",
         "ABCd stopped answering while its image went out: 4 times in 4 attempts"},
        {"wrong version",
         {},
         std::deque<VReply>(4, VReply{"g01:ABCd 1.9\n"}),
         GIVEN_UP,
         "wrong_version_after_update",
         "ABCd did not report the package's version after its update: 4 times in 4 attempts"},
        {"version query",
         {},
         std::deque<VReply>(4, VReply{""}),
         GIVEN_UP,
         "version_query_failed",
         "no whole version line came back within 5 s: 4 times in 4 queries"},
        {"read error at the answer", {{.answer_read_error = true}}, {}, BROKEN, "link_lost", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        dev.attempts = c.attempts;
        dev.v_replies = c.v_replies;
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(kestro::cause_name(state.cause), c.cause);
        const strings causes = cap.causes();
        ASSERT_FALSE(causes.empty());
        EXPECT_EQ(causes, strings(causes.size(), c.cause)) << messages();
        EXPECT_EQ(cap.last_error_cause(), c.cause);
        const std::string err = messages();
        if (!c.told.empty()) {
            EXPECT_EQ(err.substr(err.rfind("- cause: ")), "- cause: " + c.told + "\n");
        } else {
            EXPECT_EQ(err.find("- cause: "), std::string::npos) << err;
        }
    }
}

TEST_F(NodeUpdate, DrainFailureAtTheStart) {
    link.feed_read_error();
    EXPECT_EQ(run(), BROKEN);
    EXPECT_EQ(messages(), START +
                              "Error - flush -1\n"
                              "Error - comms broken, node ABCd at unknown state!\n");
    EXPECT_EQ(frame_timeline(link), (strings{"read error -1", "timeout 200"}));
    EXPECT_EQ(flags(), "KVP");
}

TEST_F(NodeUpdate, LaterDrainFailureIsALinkFailure) {
    struct Case {
        const char* name;
        Attempt attempt;
        std::string err;
        std::string flags;
    };
    const std::vector<Case> cases = {
        {"before the retry",
         {.answer = "n", .read_error_after = true},
         "Warning - got nok\nWarning - node update ABCd error -102, 3 tries left.\n",
         "KVP"},
        {"before the version query", {.read_error_after = true}, "got end mark\n", "KPD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        dev.attempts = {c.attempt};
        EXPECT_EQ(run(), BROKEN);
        EXPECT_EQ(messages(), START + c.err +
                                  "Error - flush -1\n"
                                  "Error - comms broken, node ABCd at unknown state!\n");
        EXPECT_EQ(flags(), c.flags);
        EXPECT_EQ(count("read error -1"), 1u);
        EXPECT_EQ(link.read_timeout_ms, 200);
    }
}

// The abort a call threw, if any.
std::optional<kestro::RunAbort> abort_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const kestro::RunAbort& a) {
        return a;
    }
    return std::nullopt;
}

TEST_F(NodeUpdate, LostLinkIsReportedAndPropagates) {
    const std::string broken = "Error - comms broken, node ABCd at unknown state!\n";
    struct Case {
        const char* name;
        bool lost_at_start;
        Attempt attempt;
        std::deque<VReply> v_replies;
        std::string err;  // between the start line and the broken line
        strings writes;   // every write: nothing goes out after the loss
    };
    const std::vector<Case> cases = {
        {"in the opening drain", true, {}, {}, "", {}},
        {"in the answer to Y", false, {.lost_after = "Y"}, {}, "", {"cmd Y 01 00"}},
        {"under XMODEM", false, {.lost_after = "block"}, {}, "", {"cmd Y 01 00", "block 1"}},
        {"in the end mark",
         false,
         {.lost_after = "EOT"},
         {},
         "",
         {"cmd Y 01 00", "block 1", "eot"}},
        {"in the version line",
         false,
         {},
         {VReply{.line = "", .lost = true}},
         "got end mark\n",
         {"cmd Y 01 00", "block 1", "eot", "cmd V 01 00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        dev.attempts = {c.attempt};
        dev.v_replies = c.v_replies;
        if (c.lost_at_start) link.feed_lost(LOST_REASON);

        auto a = abort_of([&] { (void)run(); });
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->kind, kestro::RunAbort::Kind::link_lost);
        EXPECT_EQ(a->detail, LOST_REASON);
        EXPECT_EQ(messages(), START + c.err + broken);
        strings writes;
        for (const std::string& w : link.writes()) writes.push_back(describe_frame(w));
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(flags().find('U'), std::string::npos);
    }
}

TEST_F(NodeUpdate, CauseOfAStopUnderTheUpdate) {
    auto& clock = dynamic_cast<fake::VirtualClock&>(link.clock());
    const auto timeline = clock.on_sleep;
    struct Case {
        const char* name;
        std::function<void()> stop;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"link lost", [&] { dev.attempts = {{.lost_after = "Y"}}; }, "link_lost"},
        // A signal during the pause before the first 'Y'.
        {"interrupted",
         [&] {
             clock.on_sleep = [&](int64_t ms) {
                 if (timeline) timeline(ms);
                 kestro::request_stop(SIGINT);
             };
         },
         "interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        c.stop();
        auto a = abort_of([&] { (void)run(); });
        clock.on_sleep = timeline;
        kestro::reset_stop();
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(kestro::cause_name(state.cause), c.cause);
        EXPECT_GE(state.stats.attempts, 1);
    }
}

TEST_F(NodeUpdate, VersionTextOfTheNameAloneStaysTheName) {
    set_version(state.cur_version, "ABCd");
    dev.v_replies = std::deque<VReply>(4, VReply{"g01:XYZa\n"});
    EXPECT_EQ(run(), GIVEN_UP);
    EXPECT_EQ(version(), "ABCd");
    EXPECT_EQ(flags(), "KD");
}

TEST(NodeUpdatePending, UpdatesPendingItemsInOrder) {
    Package p;
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    Device dev;
    dev.attach(link);
    dev.versions[std::string("\x01\x00", 2)] = "g01:ABCd 2.0\n";
    dev.versions[std::string("\x08\x02", 2)] = "g08:QRS1t 3.0\n";
    kestro::Inventory inv = inventory_of(p.pkg, {"XYZa", "ABCd", "QRS1t", "ABCd"});
    const uint8_t pending = NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING;
    state_of(inv, "ABCd") = node_state(pending, "ABCd 1.9");
    state_of(inv, "QRS1t") = node_state(pending, "QRS1t 2.9");
    state_of(inv, "XYZa") = node_state(NODE_KNOWN | NODE_VERSION_READ | NODE_UP_TO_DATE);
    EXPECT_EQ(walk(kestro::update_pending(link, inv, 0)), Walk{0});
    EXPECT_EQ(dev.y_payloads, (strings{"01 00", "08 02"}));  // ABCd once, though listed twice
    EXPECT_EQ(describe(inv), (strings{"XYZa [KVU] ''", "ABCd [KVUD] 'ABCd 2.0' prev 'ABCd 1.9'",
                                      "QRS1t [KVUD] 'QRS1t 3.0' prev 'QRS1t 2.9'",
                                      "ABCd [KVUD] 'ABCd 2.0' prev 'ABCd 1.9'"}));
    EXPECT_EQ(without_xmodem(cap.err()),
              "-- update ABCd\ngot end mark\n- update ABCd ok\n"
              "-- update QRS1t\ngot end mark\n- update QRS1t ok\n");
}

TEST(NodeUpdatePending, GivenUpNodeDoesNotStopTheWalkButLinkFailureDoes) {
    Package p;
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    Device dev;
    dev.attach(link);
    static const uint8_t image[] = {'x'};
    p.record("XYZa").image = image;
    kestro::Inventory inv = inventory_of(p.pkg, {"ABCd", "QRS1t", "XYZa"});
    for (const kestro::FoundNode& f : inv)
        inv.state(f) =
            node_state(NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING, f.node().name());
    // ABCd refuses four times (given up), QRS1t breaks the link.
    for (int i = 0; i < 4; i++) dev.attempts.push_back({.answer = "n"});
    dev.attempts.push_back({.answer_read_error = true});

    EXPECT_EQ(walk(kestro::update_pending(link, inv, 0)), Walk{GatewayError::node_link_broken});
    EXPECT_EQ(dev.y_payloads, (strings{"01 00", "01 00", "01 00", "01 00", "08 02"}));
    EXPECT_EQ(flag_letters(state_of(inv, "ABCd").flags), "KV");
    EXPECT_EQ(flag_letters(state_of(inv, "QRS1t").flags), "KVP");
    EXPECT_EQ(flag_letters(state_of(inv, "XYZa").flags), "KVP");  // untouched
    EXPECT_EQ(cap.err().find("-- update XYZa"), std::string::npos);
}

TEST(NodeUpdatePending, LostLinkEndsTheWalk) {
    Package p;
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    Device dev;
    dev.attach(link);
    kestro::Inventory inv = inventory_of(p.pkg, {"ABCd", "QRS1t"});
    for (const kestro::FoundNode& f : inv)
        inv.state(f) =
            node_state(NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING, f.node().name());
    dev.attempts.push_back({.lost_after = "block"});
    auto a = abort_of([&] { (void)kestro::update_pending(link, inv, 0); });
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->kind, kestro::RunAbort::Kind::link_lost);
    EXPECT_EQ(dev.y_payloads, (strings{"01 00"}));  // QRS1t was not tried
    EXPECT_EQ(without_xmodem(cap.err()),
              "-- update ABCd\nError - comms broken, node ABCd at unknown state!\n");
    EXPECT_EQ(flag_letters(state_of(inv, "QRS1t").flags), "KVP");
}

TEST(NodeUpdatePending, CountsTheNodesGivenUp) {
    Package p;
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    Device dev;
    dev.attach(link);
    dev.versions[std::string("\x08\x02", 2)] = "g08:QRS1t 3.0\n";
    static const uint8_t image[] = {'x'};
    p.record("XYZa").image = image;
    kestro::Inventory inv = inventory_of(p.pkg, {"ABCd", "QRS1t", "XYZa"});
    for (const kestro::FoundNode& f : inv)
        inv.state(f) =
            node_state(NODE_KNOWN | NODE_VERSION_READ | NODE_UPDATE_PENDING, f.node().name());
    // ABCd refuses four times, QRS1t takes its image, XYZa never answers.
    const std::vector<Attempt> script = {
        {.answer = "n"}, {.answer = "n"}, {.answer = "n"}, {.answer = "n"}, {},
        {.answer = ""},  {.answer = ""},  {.answer = ""},  {.answer = ""}};
    dev.attempts.assign(script.begin(), script.end());

    EXPECT_EQ(walk(kestro::update_pending(link, inv, 0)), Walk{2});
    EXPECT_EQ(dev.y_payloads.size(), 9u);
    EXPECT_TRUE(dev.attempts.empty());
    EXPECT_EQ(flag_letters(state_of(inv, "ABCd").flags), "KV");
    EXPECT_EQ(flag_letters(state_of(inv, "QRS1t").flags), "KVUD");
    EXPECT_EQ(flag_letters(state_of(inv, "XYZa").flags), "KV");
    const std::string err = without_xmodem(cap.err());
    EXPECT_NE(err.find("node update ABCd error -102, giving up."), std::string::npos) << err;
    EXPECT_NE(err.find("- update QRS1t ok"), std::string::npos) << err;
    EXPECT_NE(err.find("node update XYZa error -100, giving up."), std::string::npos) << err;
}

TEST(NodeUpdatePending, NothingPendingSendsNothing) {
    Package p;
    fake::FakeLink link;
    kestro::Inventory inv = inventory_of(p.pkg, {"ABCd"});
    state_of(inv, "ABCd") = node_state(NODE_KNOWN | NODE_UP_TO_DATE);
    kestro::Inventory empty;
    EXPECT_EQ(walk(kestro::update_pending(link, inv, 0)), Walk{0});
    EXPECT_EQ(walk(kestro::update_pending(link, empty, 0)), Walk{0});
    EXPECT_TRUE(link.events.empty());
}

TEST(NodeAddressPayload, LayoutByProtocolVersion) {
    struct Case {
        uint8_t protocol_version;
        uint32_t addr, sub_addr;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {1, 4, 16, "00 00 00 04 00 00 00 10"},
        {1, 0x80000000, 0x12345678, "80 00 00 00 12 34 56 78"},
        {0, 3, 1, "03 01"},
        {2, 3, 1, "03 01"},
        {2, 0x1FF, 0x102, "FF 02"},  // the low 8 bits
    };
    for (const auto& c : cases) {
        kestro::Node n;
        n.addr = c.addr;
        n.sub_addr = c.sub_addr;
        kestro::AddressPayload a = kestro::node_address_payload(n, c.protocol_version);
        auto view = a.view();
        EXPECT_EQ(view.size(), a.len);
        EXPECT_EQ(
            fake::hex(std::string_view(reinterpret_cast<const char*>(view.data()), view.size())),
            c.bytes);
    }
}

TEST(NodeVersionLine, NameAtItsOffsetAndVersionCopied) {
    const std::string v70 = "ABCd " + std::string(65, 'v');
    struct Case {
        uint8_t protocol_version;
        const char* node;
        std::string line;
        bool accepted;
        std::string cur;
        std::string err;
    };
    const std::vector<Case> cases = {
        {0, "ABCd", "g01:ABCd 2.0\n", true, "ABCd 2.0", ""},
        {1, "ABCd", "g00000001:ABCd 2.0\n", true, "ABCd 2.0", ""},
        {0, "QRS1t", "b02:QRS1t 3.0\n", true, "QRS1t 3.0", ""},
        {2, "ABCd", "??? ABCd\n", true, "ABCd", ""},  // the bytes before the name are not examined
        {0, "ABCd", "g01:ABCd 2.0\nmore\n", true, "ABCd 2.0", ""},
        {0, "ABCd", "g01:" + v70 + "\n", true, v70.substr(0, 63), ""},
        {1, "ABCd", "g01:ABCd 2.0\n", false, "old",
         "Warning - wrong verstr for ABCd: g01:ABCd 2.0\n\n"},
        {0, "ABCd", "g01:ABC\n", false, "old", "Warning - wrong verstr for ABCd: g01:ABC\n\n"},
        {0, "ABCd", "\n", false, "old", "Warning - wrong verstr for ABCd: \n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Package p;
        fake::Capture cap;
        const kestro::Node* n = p.node(c.node);
        kestro::NodeState state;
        set_version(state.cur_version, "old");
        state.flags = NODE_KNOWN;
        // The line in a buffer of exactly its length: no terminator behind it.
        std::vector<char> line(c.line.begin(), c.line.end());
        EXPECT_EQ(
            kestro::check_version_line(cap, *n, state, std::string_view(line.data(), line.size()),
                                       c.protocol_version),
            c.accepted);
        EXPECT_EQ(state.cur_version.data(), c.cur);
        EXPECT_EQ(flag_letters(state.flags), c.accepted ? "KV" : "K");
        EXPECT_EQ(cap.err(), c.err);
    }
}

}  // namespace
