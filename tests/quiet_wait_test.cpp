// The bounded waits for a quiet line: the deadline and the byte budget on the
// virtual clock, with trickles, telnet-command floods and plain floods of
// bytes; then the four phases that wait this way, against a gateway that
// never stops sending.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gateway/command.h"
#include "gateway/discover.h"
#include "gateway/unlock.h"
#include "link/link.h"
#include "link/quiet_wait.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"
#include "util/abort.h"

namespace {

using namespace ktest;
using kestro::RunAbort;
using kestro::WaitLimits;

// One step of what the gateway does during a wait.
struct Step {
    enum Kind { Data, Delay, Noise, Quiet, ReadError } kind;
    std::string bytes;
    int value = 0;
};

Step data(std::string bytes) {
    return {Step::Data, std::move(bytes)};
}
Step delay(int ms) {
    return {Step::Delay, {}, ms};
}
Step noise(int bytes) {
    return {Step::Noise, {}, bytes};
}
Step quiet() {
    return {Step::Quiet, {}};
}
Step read_error() {
    return {Step::ReadError, {}};
}

// The steps, n times over.
std::vector<Step> times(int n, std::vector<Step> steps) {
    std::vector<Step> v;
    for (int i = 0; i < n; i++) v.insert(v.end(), steps.begin(), steps.end());
    return v;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void play(fake::FakeLink& link, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::Data:
                link.feed(s.bytes);
                break;
            case Step::Delay:
                link.feed_delay(s.value);
                break;
            case Step::Noise:
                link.feed_noise(static_cast<size_t>(s.value));
                break;
            case Step::Quiet:
                link.feed_silence();
                break;
            case Step::ReadError:
                link.feed_read_error();
                break;
        }
    }
}

// How a wait ended.
struct WaitEnd {
    std::string data;  // the bytes it handed out
    std::string end;   // "quiet", "read error" or "keeps sending during <phase>"
    int64_t ms;        // virtual time from the wait's start to its end
};

// Reads through a QuietWait until it ends, as the phases do.
WaitEnd run_wait(fake::FakeLink& link, const char* phase) {
    WaitEnd w;
    const int64_t start = link.clock().elapsed_ms();
    try {
        kestro::QuietWait wait(link, phase);
        for (;;) {
            uint8_t c = 0;
            kestro::IoResult r = wait.read_byte(c);
            if (!r) {
                w.end = "read error";
                break;
            }
            if (*r == 0) {
                w.end = "quiet";
                break;
            }
            w.data += static_cast<char>(c);
        }
    } catch (const RunAbort& a) {
        w.end = a.kind == RunAbort::Kind::keeps_sending ? "keeps sending during " + a.detail
                                                        : "another abort: " + a.detail;
        EXPECT_EQ(a.signal, 0);
    }
    w.ms = link.clock().elapsed_ms() - start;
    return w;
}

const std::string kept = "keeps sending during test phase";

TEST(QuietWait, DeadlineAndByteBudget) {
    const std::string flood(20000, 'f');
    struct Case {
        const char* name;
        std::vector<Step> script;
        WaitLimits limits;
        std::string data;
        std::string end;
        int64_t ms;
        size_t left;  // data bytes fed but not read
    };
    const std::vector<Case> cases = {
        {"a quiet line ends the wait", {data("abc"), quiet()}, {}, "abc", "quiet", 200, 0},
        {"quiet at once", {}, {}, "", "quiet", 200, 0},
        {"a read error is handed back", {data("ab"), read_error()}, {}, "ab", "read error", 0, 0},
        // The byte that goes beyond the budget is read, not handed out.
        {"flood beyond the default budget",
         {data(flood)},
         {},
         std::string(16384, 'f'),
         kept,
         0,
         20000 - 16385},
        {"flood beyond a small budget", {data("abcdefgh")}, {10000, 5}, "abcde", kept, 0, 2},
        {"the whole budget, then quiet",
         {data("abcde"), quiet()},
         {10000, 5},
         "abcde",
         "quiet",
         200,
         0},
        // One byte every 100 ms: the byte that arrives after more than the
        // deadline ends the wait.
        {"trickle beyond a short deadline",
         times(30, {delay(100), data("t")}),
         {1000, 16384},
         std::string(10, 't'),
         kept,
         1100,
         19},
        {"trickle beyond the default deadline",
         times(60, {delay(250), data("u")}),
         {},
         std::string(40, 'u'),
         kept,
         10250,
         19},
        // Exactly the deadline is not beyond it, and a quiet line ends the
        // wait normally even when it comes after the deadline.
        {"trickle up to the deadline, then quiet",
         times(10, {delay(100), data("t")}) + std::vector<Step>{quiet()},
         {1000, 16384},
         std::string(10, 't'),
         "quiet",
         1200,
         0},
        {"trickle, then a long pause without bytes",
         times(3, {delay(100), data("t")}) + std::vector<Step>{delay(5000), quiet()},
         {1000, 16384},
         "ttt",
         "quiet",
         5500,
         0},
        // Telnet commands alone: every read brings no data, but the line is
        // not quiet either, so only the deadline ends the wait.
        {"telnet commands only", times(100, {noise(2), quiet()}), {}, "", kept, 10200, 0},
        {"telnet commands, then a quiet line",
         {noise(4), quiet(), quiet()},
         {},
         "",
         "quiet",
         400,
         0},
        {"telnet commands count toward the budget",
         {data("ab"), noise(9), data("cd")},
         {10000, 10},
         "ab",
         kept,
         0,
         1},
        {"telnet commands alone beyond the budget",
         {noise(11), quiet()},
         {10000, 10},
         "",
         kept,
         200,
         0},
        {"trickle of telnet commands and bytes",
         times(100, {delay(150), noise(3), data("n")}),
         {1000, 16384},
         std::string(6, 'n'),
         kept,
         1050,
         93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeLink link;
        // The limits count from the wait's start, not from the link's: the
        // link has carried bytes and time before.
        link.feed(std::string(300, '.'));
        uint8_t before[300];
        ASSERT_EQ(*link.read(before), 300u);
        link.clock().advance_ms(60000);
        link.set_wait_limits(c.limits);
        play(link, c.script);

        WaitEnd w = run_wait(link, "test phase");
        EXPECT_EQ(w.data, c.data);
        EXPECT_EQ(w.end, c.end);
        EXPECT_EQ(w.ms, c.ms);
        EXPECT_EQ(link.pending_input().size(), c.left);
    }
}

TEST(QuietWait, EachWaitHasItsOwnLimits) {
    // Two waits one after the other on the same link: the second starts its
    // deadline and budget afresh.
    fake::FakeLink link;
    link.set_wait_limits({1000, 8});
    play(link, times(2, {data("abcdef"), delay(900), data("g"), quiet()}));
    for (int i = 0; i < 2; i++) {
        WaitEnd w = run_wait(link, "test phase");
        EXPECT_EQ(w.data, "abcdefg") << i;
        EXPECT_EQ(w.end, "quiet") << i;
        EXPECT_EQ(w.ms, 1100) << i;
    }
}

// A gateway that never stops: once started, each read meets `every_ms` of
// time and then one byte 'x', or (as a telnet-command flood) two bytes
// without data.
class EndlessLink : public fake::FakeLink {
   public:
    bool running = false;
    bool commands_only = false;
    int every_ms = 100;

   protected:
    kestro::IoResult do_read(std::span<uint8_t> buf) override {
        if (running) {
            if (every_ms > 0) feed_delay(every_ms);
            if (commands_only)
                feed_noise(2);
            else
                feed("x");
        }
        return fake::FakeLink::do_read(buf);
    }
};

// A phase that waits for a quiet line: how to run it, and the write after
// which its wait begins (the link starts sending endlessly there).
struct Phase {
    const char* name;
    std::function<void(EndlessLink&)> run;
    std::string trigger;  // "" = the wait begins at once
};

const kestro::AccessCodes codes{{'7', '0', '9', '3'}, {'4', '8', '1', '6'}};

std::vector<Phase> phases() {
    auto discover = [](EndlessLink& link) {
        TestPackage pkg{1};
        pkg.add_node("CTLa", 1);
        pkg.add_node("CTLb", 2);
        pkg.add_ctrl("first", "CTLa", "image-1");
        pkg.add_ctrl("second", "CTLb", "image-2");
        auto r = kestro::discover_controller(link, pkg.pkg);
        ADD_FAILURE() << "discovery ended: " << (r ? "found" : "not found");
    };
    return {
        {"console unlock",
         [](EndlessLink& link) {
             auto r = kestro::console_unlock(link, codes);
             ADD_FAILURE() << "the unlock ended: " << r.ok();
         },
         "7093\r"},
        {"input drain",
         [](EndlessLink& link) {
             bool r = kestro::drain_input(link);
             ADD_FAILURE() << "the drain ended: " << r;
         },
         ""},
        {"boot poll", discover, frame('v')},
        {"wait for the early NAK", discover, frame('u')},
    };
}

TEST(QuietWaitPhases, EndlessGatewayEndsEachPhaseWithItsName) {
    struct Flood {
        const char* name;
        bool commands_only;
        int every_ms;
        WaitLimits limits;
        int64_t ms;  // from the write that starts the wait to its end
    };
    const Flood floods[] = {
        // Byte 101 comes at 10100 ms.
        {"trickle, deadline", false, 100, {}, 10100},
        // Every read waits its 200 ms time-out; read 51 ends at 10200 ms.
        {"telnet commands, deadline", true, 0, {}, 10200},
        // Byte 51 goes beyond the budget.
        {"trickle, budget", false, 100, {10000, 50}, 5100},
        // Read 26 brings bytes 51 and 52.
        {"telnet commands, budget", true, 0, {10000, 50}, 5200},
        {"trickle, short deadline", false, 30, {500, 16384}, 510},
    };
    for (const Phase& phase : phases()) {
        for (const Flood& f : floods) {
            SCOPED_TRACE(std::string(phase.name) + ", " + f.name);
            EndlessLink link;
            fake::Capture& cap = link.capture;
            link.set_wait_limits(f.limits);
            link.commands_only = f.commands_only;
            link.every_ms = f.every_ms;
            link.running = phase.trigger.empty();
            // The boot loader names itself at once, for the phases behind the poll.
            link.on_write = [&phase](fake::FakeLink& l, std::string_view w) {
                if (w == phase.trigger) static_cast<EndlessLink&>(l).running = true;
                if (w == frame('v') && phase.trigger == frame('u')) l.feed("ZEB boot");
            };
            try {
                phase.run(link);
            } catch (const RunAbort& a) {
                EXPECT_EQ(a.kind, RunAbort::Kind::keeps_sending);
                EXPECT_EQ(a.detail, phase.name);
            }
            // The wait was the last thing the phase did: nothing was written
            // after the trigger.
            std::vector<std::string> writes = link.writes();
            int64_t started = 0;
            if (!phase.trigger.empty()) {
                ASSERT_FALSE(writes.empty());
                EXPECT_EQ(writes.back(), phase.trigger);
                for (const auto& e : link.events)
                    if (e.kind == fake::Event::Write) started = e.at_ms;
            }
            EXPECT_EQ(link.clock().elapsed_ms() - started, f.ms);
            // The first controller's try was the only one.
            EXPECT_EQ(cap.err().find("--- Try ctrl second"), std::string::npos);
            EXPECT_EQ(cap.err().find("no ctrl found"), std::string::npos);
        }
    }
}

}  // namespace
