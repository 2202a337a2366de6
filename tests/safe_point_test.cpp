// Stop requests and their safe points: a stop recorded (as the signal handler
// does) is acted on at the next read, write or pause; a transfer in progress
// is cancelled with CAN CAN first; once the clean-up has begun, pauses, reads
// and writes go on. Every test forgets the request at its end.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/command.h"
#include "gateway/control.h"
#include "gateway/discover.h"
#include "gateway/update.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"
#include "tests/support/timing.h"
#include "util/abort.h"
#include "util/clock.h"
#include "util/stop.h"
#include "xmodem/xmodem.h"

namespace {

using namespace ktest;
using kestro::RunAbort;
namespace xm = kestro::xm;

// Each test starts and ends without a stop request and outside the clean-up.
class SafePoint : public ::testing::Test {
   protected:
    void SetUp() override { kestro::reset_stop(); }
    void TearDown() override { kestro::reset_stop(); }
};

// The abort a call threw, if any.
std::optional<RunAbort> abort_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const RunAbort& a) {
        return a;
    }
    return std::nullopt;
}

void expect_interrupted(const std::optional<RunAbort>& a, int sig = SIGINT) {
    ASSERT_TRUE(a.has_value()) << "no abort";
    EXPECT_EQ(a->kind, RunAbort::Kind::interrupted);
    EXPECT_EQ(a->signal, sig);
}

// The fake link that records a stop request in the middle of a chosen read
// (as a signal arriving while the read waits would) or after a chosen write,
// and notes what had been written and the time at that moment.
class StoppingLink : public fake::FakeLink {
   public:
    int stop_in_read = 0;  // from 1; 0: none
    int stop_after_write = 0;
    int reads = 0;
    int writes_done = 0;
    size_t written_at_stop = std::string::npos;
    int64_t stopped_at_ms = -1;
    // What the receiver does after each write (the stop is recorded after it).
    std::function<void(fake::FakeLink&, std::string_view)> device;

    StoppingLink() {
        on_write = [this](fake::FakeLink& l, std::string_view w) {
            if (device) device(l, w);
            if (++writes_done == stop_after_write) stop();
        };
    }

    void stop() {
        kestro::request_stop(SIGINT);
        written_at_stop = written.size();
        stopped_at_ms = clock().elapsed_ms();
    }

   protected:
    kestro::IoResult do_read(std::span<uint8_t> buf) override {
        kestro::IoResult r = fake::FakeLink::do_read(buf);
        if (++reads == stop_in_read) stop();
        return r;
    }
};

// The writes as "B<n>" (data frames), "EOT", or hex.
std::vector<std::string> frames(const fake::FakeLink& link) {
    std::vector<std::string> v;
    for (const std::string& w : link.writes()) {
        if (w.size() == static_cast<size_t>(xm::frame_size) && w[0] == '\x01')
            v.push_back("B" + std::to_string(static_cast<uint8_t>(w[1])));
        else if (w == "\x04")
            v.push_back("EOT");
        else
            v.push_back(fake::hex(w));
    }
    return v;
}

using strings = std::vector<std::string>;

TEST_F(SafePoint, StopDuringTransferSendsCanCanAndNothingElse) {
    // A receiver that starts with NAK and acknowledges every frame; three
    // blocks. Reads: 1 the starting NAK, 2..4 the blocks' ACKs, 5 the EOT's.
    struct Case {
        const char* name;
        bool before_send;
        int in_read;
        int after_write;
        strings writes;
    };
    const std::vector<Case> cases = {
        {"requested before the transfer", true, 0, 0, {"18 18"}},
        {"during the wait for the starting NAK", false, 1, 0, {"18 18"}},
        {"after block 1 went out", false, 0, 1, {"B1", "18 18"}},
        {"during the wait for block 2's answer", false, 3, 0, {"B1", "B2", "18 18"}},
        {"after block 3 went out", false, 0, 3, {"B1", "B2", "B3", "18 18"}},
        {"after the EOT went out", false, 0, 4, {"B1", "B2", "B3", "EOT", "18 18"}},
    };
    const std::string image(300, 'i');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestro::reset_stop();
        StoppingLink link;
        fake::Capture& cap = link.capture;
        link.stop_in_read = c.in_read;
        link.stop_after_write = c.after_write;
        link.device = [](fake::FakeLink& l, std::string_view) { l.feed("\x06"); };
        link.feed("\x15");
        link.clock().advance_ms(500);
        if (c.before_send) link.stop();

        auto a = abort_of([&] {
            auto r = xm::send(
                link, std::span(reinterpret_cast<const uint8_t*>(image.data()), image.size()),
                "image");
            ADD_FAILURE() << "the transfer ended: " << r.ok();
        });
        expect_interrupted(a);
        EXPECT_EQ(frames(link), c.writes);
        ASSERT_NE(link.written_at_stop, std::string::npos);
        EXPECT_EQ(fake::hex(link.written.substr(link.written_at_stop)), "18 18");
        // At once: no time passed between the stop and the cancel. Only the
        // read time-out is set back to its default after it.
        ASSERT_GE(link.events.size(), 2u);
        const fake::Event& restored = link.events.back();
        EXPECT_EQ(restored.kind, fake::Event::SetTimeout);
        EXPECT_EQ(restored.value, 200);
        const fake::Event& cancel = link.events[link.events.size() - 2];
        ASSERT_EQ(cancel.kind, fake::Event::Write);
        EXPECT_EQ(cancel.at_ms, link.stopped_at_ms);
        // The cancel went out in the clean-up, which stays begun.
        EXPECT_TRUE(kestro::in_cleanup());
        EXPECT_FALSE(kestro::stop_pending());
        EXPECT_EQ(kestro::stop_signal(), SIGINT);
        // The progress line was ended.
        std::string err = cap.err();
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), '\n');
    }
}

TEST_F(SafePoint, LinkChecksBeforeReadAndWriteAndAfterRead) {
    fake::FakeLink link;
    link.feed("abc");
    kestro::request_stop(SIGTERM);
    uint8_t buf[3];
    // Nothing is read or written once a stop is pending.
    expect_interrupted(abort_of([&] { (void)link.read(buf); }), SIGTERM);
    expect_interrupted(abort_of([&] { (void)link.write("x"); }), SIGTERM);
    EXPECT_EQ(link.pending_input(), "abc");
    EXPECT_EQ(link.written, "");
    EXPECT_TRUE(link.events.empty());

    // A stop that comes while a read waits ends it, whatever it brought.
    kestro::reset_stop();
    StoppingLink stopping;
    stopping.feed("abc");
    stopping.stop_in_read = 1;
    expect_interrupted(abort_of([&] { (void)stopping.read(buf); }));
    EXPECT_EQ(stopping.pending_input(), "");
}

TEST_F(SafePoint, StopDuringAPauseThrowsWhenThePauseEnds) {
    fake::FakeLink link;
    auto record = link.clock().on_sleep;
    link.clock().on_sleep = [record](int64_t ms) {
        record(ms);
        kestro::request_stop(SIGINT);
    };
    expect_interrupted(abort_of([&] { link.clock().sleep_ms(600); }));
    EXPECT_EQ(link.clock().sleeps_ms(), (std::vector<int64_t>{600}));
    EXPECT_EQ(link.clock().elapsed_ms(), 600);

    // A stop already pending: no pause at all.
    expect_interrupted(abort_of([&] { link.clock().sleep_ms(1000); }));
    EXPECT_EQ(link.clock().sleeps_ms(), (std::vector<int64_t>{600}));
    EXPECT_EQ(link.clock().elapsed_ms(), 600);
}

TEST_F(SafePoint, StopInANodeUpdatePauseSendsNoCommand) {
    Package p;
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    const kestro::Node* abcd = p.node("ABCd");
    kestro::NodeState state = node_state(
        kestro::NODE_KNOWN | kestro::NODE_VERSION_READ | kestro::NODE_UPDATE_PENDING, "ABCd 1.9");
    auto record = link.clock().on_sleep;
    link.clock().on_sleep = [record](int64_t ms) {
        record(ms);
        kestro::request_stop(SIGINT);
    };
    expect_interrupted(abort_of([&] { (void)kestro::update_node(link, *abcd, state, 0); }));
    // The drain, then the pause before 'Y': the stop ends the update there.
    EXPECT_EQ(frame_timeline(link), (strings{"wait 200", "sleep 600"}));
    EXPECT_EQ(cap.err(), "-- update ABCd\n");  // not a broken link
    EXPECT_EQ(flag_letters(state.flags), "KVP");
    EXPECT_STREQ(state.cur_version.data(), "ABCd 1.9");
}

TEST_F(SafePoint, StopInADiscoveryPause) {
    // The pauses of a try: 1100 ms before the stop bytes, 1000 ms before the
    // reset text, 200 ms before 'r', 200 ms before the first poll.
    struct Case {
        int pause;  // from 1
        size_t writes;
        int resets;  // on_reset calls: the controller is in its boot loader
    };
    const Case cases[] = {{1, 0, 0}, {2, 1, 0}, {3, 2, 0}, {4, 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("pause " + std::to_string(c.pause));
        kestro::reset_stop();
        fake::FakeLink link;
        fake::Capture& cap = link.capture;
        TestPackage pkg{1};
        pkg.add_node("CTLa", 1);
        pkg.add_node("CTLb", 2);
        pkg.add_ctrl("first", "CTLa", "image-1");
        pkg.add_ctrl("second", "CTLb", "image-2");
        int sleeps = 0;
        auto record = link.clock().on_sleep;
        link.clock().on_sleep = [&, record](int64_t ms) {
            record(ms);
            if (++sleeps == c.pause) kestro::request_stop(SIGINT);
        };
        int resets = 0;
        expect_interrupted(
            abort_of([&] { (void)kestro::discover_controller(link, pkg.pkg, [&] { resets++; }); }));
        EXPECT_EQ(link.writes().size(), c.writes);
        EXPECT_EQ(resets, c.resets);
        // The pause was the last thing that happened.
        EXPECT_EQ(link.events.back().kind, fake::Event::Sleep);
        EXPECT_EQ(cap.err(),
                  "--- Try ctrl first\n" + std::string(c.pause == 4 ? "poll boot ver\n" : ""));
    }
}

TEST_F(SafePoint, CleanUpGoesOnAfterAStop) {
    // The controller reset at the end of a stopped run: refused at its first
    // pause while the stop is pending, carried out whole once the clean-up began.
    for (bool cleanup : {false, true}) {
        SCOPED_TRACE(cleanup ? "in the clean-up" : "before the clean-up");
        kestro::reset_stop();
        fake::FakeLink link;
        link.feed("late bytes");
        kestro::request_stop(SIGHUP);
        if (cleanup) kestro::begin_cleanup();
        bool reset = false;
        bool drained = false;
        auto a = abort_of([&] {
            reset = kestro::reset_controller(link);
            drained = kestro::drain_input(link);
        });
        if (cleanup) {
            EXPECT_FALSE(a.has_value());
            EXPECT_TRUE(reset);
            EXPECT_TRUE(drained);
            EXPECT_EQ(frame_timeline(link),
                      (strings{"sleep 1200", "cmd r", "sleep 400", "wait 200"}));
            EXPECT_EQ(link.pending_input(), "");
        } else {
            expect_interrupted(a, SIGHUP);
            EXPECT_TRUE(link.events.empty());
            EXPECT_EQ(link.pending_input(), "late bytes");
        }
        EXPECT_EQ(kestro::stop_signal(), SIGHUP);
        EXPECT_EQ(kestro::stop_pending(), !cleanup);
    }
}

TEST_F(SafePoint, SystemClockPauseEndsOnAStop) {
    // No fake link here: the system clock's pause, woken by a stop that
    // another thread records while it lasts (or just before it began).
    // The program has its wake-up pipe from the start (the handlers are
    // installed before any wait); here it is made before the two threads
    // could both reach for it.
    ASSERT_GE(kestro::stop_wakeup_fd(), 0);
    kestro::SystemClock clock;
    auto t0 = fake::Clock::now();
    std::thread signaller([] { kestro::request_stop(SIGINT); });
    auto a = abort_of([&] { clock.sleep_ms(20000); });
    signaller.join();
    expect_interrupted(a);
    EXPECT_LT(fake::ms_since(t0), 5000);

    // In the clean-up, the recorded stop no longer cuts a pause short.
    kestro::begin_cleanup();
    t0 = fake::Clock::now();
    EXPECT_FALSE(abort_of([&] { clock.sleep_ms(60); }).has_value());
    int64_t took = fake::ms_since(t0);
    EXPECT_GE(took, 60);
    EXPECT_LT(took, 5000);
}

}  // namespace
