// Controller discovery: stop, reset, boot poll, 'F' 'u', the early NAK, the
// XMODEM transfer of the controller image, and the move to the next record
// when a try fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gateway/discover.h"
#include "tests/support/fake_link.h"
#include "tests/support/model_support.h"
#include "tests/support/process.h"
#include "tests/support/relay_link.h"
#include "util/abort.h"

namespace {

using namespace ktest;
using kestro::Controller;
using kestro::GatewayError;

const std::string stop = "\x01\x01\x01";
const std::string reset_line = "resetall 5 wait reset\r";
const std::string no_ctrl = "Error - no ctrl found! Try updating boot first.\n";
const std::string image_200(200, 'i');  // two XMODEM blocks
const std::string lost_reason = "the gateway closed the connection";
// What the XMODEM sender prints for the two-block image of controller
// `name` going through cleanly (off a terminal, and with no time passing).
std::string xm_two_blocks(const std::string& name) {
    return "xm: start, 2 blocks, 200 B\n"
           "xm: " +
           name +
           " 64%, 128/200 B, -- B/s, retries 0\n"
           "xm: " +
           name +
           " 100%, 200/200 B, -- B/s, retries 0\n"
           "xm: eot, total retries 0\n"
           "xm: " +
           name + " done, 200 B, 0.0 s, -- B/s\n";
}

// A boot loader behind the fake link. Each try (counted by the stop bytes)
// follows its own script.
struct BootLoader {
    struct Try {
        std::vector<std::string> poll_replies;  // answer to the n-th 'v' (missing: silent)
        bool early_nak = true;
        enum { Accept, Silent, Refuse } receiver = Accept;
        bool read_error_after_upload = false;
        bool read_error_after_eot = false;
        int read_error_on_poll = 0;  // the n-th 'v' gets a read error instead
        // The link is lost behind this write ("block": the first data frame);
        // "" = never.
        std::string lost_after = "";
    };
    std::vector<Try> tries;
    int current = -1;
    int polls = 0;

    void install(fake::FakeLink& link) {
        link.on_write = [this](fake::FakeLink& l, std::string_view w) { on_write(l, w); };
    }

    void on_write(fake::FakeLink& l, std::string_view w) {
        if (w == stop) {
            current++;
            polls = 0;
            return;
        }
        if (current < 0 || current >= static_cast<int>(tries.size())) return;
        const Try& t = tries[current];
        if (!t.lost_after.empty() &&
            (w == t.lost_after || (t.lost_after == "block" && w.size() == 132))) {
            l.feed_lost(lost_reason);
            return;
        }
        if (w == frame('v')) {
            polls++;
            if (polls == t.read_error_on_poll) l.feed_read_error();
            if (polls <= static_cast<int>(t.poll_replies.size())) l.feed(t.poll_replies[polls - 1]);
        } else if (w == frame('u')) {
            if (t.read_error_after_upload) {
                l.feed_read_error();
                return;
            }
            // The receiver may NAK at once; without that NAK the wait for it
            // ends after one quiet read time-out. Then the NAK that starts the
            // transfer.
            if (t.early_nak)
                l.feed("\x15");
            else
                l.feed_silence();
            if (t.receiver != Try::Silent) l.feed("\x15");
        } else if (w.size() == 132 && w[0] == '\x01') {
            l.feed(t.receiver == Try::Refuse ? "\x18\x18" : "\x06");
        } else if (w == "\x04") {
            l.feed("\x06");
            if (t.read_error_after_eot) l.feed_read_error();
        }
    }
};

// The timeline with every XMODEM data frame shortened to "w:block N".
std::vector<std::string> short_timeline(const fake::FakeLink& link) {
    std::vector<std::string> v = byte_timeline(link);
    for (size_t i = 0; i < v.size(); i++) {
        const fake::Event& e = link.events[i];
        if (e.kind != fake::Event::Write) continue;
        if (e.bytes.size() == 132 && e.bytes[0] == '\x01')
            v[i] = "w:block " + std::to_string(static_cast<unsigned char>(e.bytes[1]));
        else if (e.bytes.rfind("BOOT_GW_COMMAND:", 0) == 0)
            v[i] = "cmd:" + e.bytes.substr(16);
    }
    return v;
}

// How often `needle` stands in `hay`.
size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

int count(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<int>(std::count(v.begin(), v.end(), s));
}

struct DiscoverTest : ::testing::Test {
    fake::FakeLink link;
    fake::Capture& cap = link.capture;
    TestPackage pkg{1};
    BootLoader device;

    void SetUp() override {
        pkg.add_node("CTLa", 1);
        pkg.add_node("CTLb", 2);
        device.install(link);
    }

    // Discovery must end with this controller found.
    void expect_found(const Controller* ctrl) {
        auto r = kestro::discover_controller(link, pkg.pkg);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, ctrl);
    }

    // Discovery must end with no controller found, for this reason.
    void expect_none(GatewayError why = GatewayError::no_controller) {
        auto r = kestro::discover_controller(link, pkg.pkg);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), why);
        EXPECT_EQ(cap.last_error_cause(), kestro::cause_name(kestro::cause_of(why)));
    }
};

TEST_F(DiscoverTest, EmptyListWritesNothing) {
    expect_none();
    EXPECT_EQ(cap.err(), no_ctrl);
    EXPECT_TRUE(link.events.empty());
}

TEST_F(DiscoverTest, BootTextInThirdPollThenImageAccepted) {
    const Controller* ctrl = pkg.add_ctrl("ctrl-1", "CTLa", image_200);
    device.tries = {{.poll_replies = {"", "", "\r\nZEB boot 2.1\r\n"}}};
    expect_found(ctrl);
    EXPECT_EQ(cap.err(), "--- Try ctrl ctrl-1\npoll boot ver\ngot boot ver\ngot early nak\n" +
                             xm_two_blocks("ctrl-1") + "found ctrl ctrl-1 (CTLa)\n");
    // clang-format off
    std::vector<std::string> want = {
        "t200",                                         // opening drain
        "s1100", "w:" + printable(stop),
        "s1000", "w:" + printable(reset_line),
        "s200",  "cmd:r",
        "s200",  "cmd:v", "t200",                       // poll 1: quiet
        "s200",  "cmd:v", "t200",                       // poll 2: quiet
        "s200",  "cmd:v",                               // poll 3: the boot text
        "s200",  "cmd:F", "cmd:u",                      // rest of the line and the early NAK read
        "o3000", "w:block 1", "w:block 2", "w:\\x04", "o200",
        "s400",  "t200",                                // settle and drain
    };
    // clang-format on
    EXPECT_EQ(short_timeline(link), want);
    // The rest of the boot text line was discarded by the wait for the early NAK.
    EXPECT_EQ(link.pending_input(), "");
    EXPECT_EQ(phases(cap),
              (std::vector<std::string>{"controller ctrl-1", "controller_found ctrl-1"}));
}

TEST_F(DiscoverTest, NoEarlyNakTransferStartsAnyway) {
    const Controller* ctrl = pkg.add_ctrl("ctrl-1", "CTLa", image_200);
    device.tries = {{.poll_replies = {"ZEB boot"}, .early_nak = false}};
    expect_found(ctrl);
    EXPECT_EQ(cap.err(), "--- Try ctrl ctrl-1\npoll boot ver\ngot boot ver\n" +
                             xm_two_blocks("ctrl-1") + "found ctrl ctrl-1 (CTLa)\n");
}

// The likely causes of a silent line, at the give-up and while the next
// controller image is tried.
const std::string silent_boot_causes =
    "  - wrong access codes: the console stays silent after a wrong code"
    " (KESTRO_ACCESS_CODE_1, KESTRO_ACCESS_CODE_2)\n"
    "  - the cable, the port or the baud rate (115200 baud, 8N1, RTS/CTS)\n"
    "  - the gateway's power (switched off, or still starting up)\n"
    "  - another session holding the console (a terminal program, a device server client,"
    " another kestro_up)\n";
const std::string silent_boot_retry_hints =
    "The boot loader did not answer the poll; trying the next controller image. Likely "
    "causes:\n" +
    silent_boot_causes;

TEST_F(DiscoverTest, SilentBootLoaderGivesUpAfter499PollsThenNextRecord) {
    pkg.add_ctrl("first", "CTLa", image_200);
    const Controller* second = pkg.add_ctrl("second", "CTLb", image_200);
    device.tries = {{}, {.poll_replies = {"ZEB boot"}}};
    expect_found(second);
    // The likely causes come while the next image is tried.
    EXPECT_EQ(cap.err(), "--- Try ctrl first\npoll boot ver\nError - boot ver timeout\n" +
                             silent_boot_retry_hints +
                             "--- Try ctrl second\npoll boot ver\ngot boot ver\ngot early nak\n" +
                             xm_two_blocks("second") + "found ctrl second (CTLb)\n");

    std::vector<std::string> tl = short_timeline(link);
    EXPECT_EQ(count(tl, "cmd:v"), 500);
    // Each poll: a 200 ms sleep, 'v', one read time-out.
    auto first_v = std::find(tl.begin(), tl.end(), "cmd:v");
    for (int i = 0; i < 499; i++) {
        auto at = first_v + 3 * i;
        ASSERT_EQ(at[-1], "s200") << i;
        ASSERT_EQ(at[0], "cmd:v") << i;
        ASSERT_EQ(at[1], "t200") << i;
    }
    // First try: 200 (drain) + 1100 + 1000 + 200 + 499 * (200 + 200); the second
    // try's stop bytes follow its drain and 1100 ms sleep.
    std::vector<int64_t> stop_times;
    for (const auto& e : link.events)
        if (e.kind == fake::Event::Write && e.bytes == stop) stop_times.push_back(e.at_ms);
    ASSERT_EQ(stop_times.size(), 2u);
    EXPECT_EQ(stop_times[0], 1300);
    EXPECT_EQ(stop_times[1], 202100 + 200 + 1100);
}

// The lines after "no ctrl found!" when no boot loader ever answered.
const std::string silent_boot_hints =
    "The boot loader never answered the poll. Likely causes:\n" + silent_boot_causes;

// Why no controller was found, as an error and as a cause. The causes of a
// silent line are named at the give-up only when no try ever reached the
// boot loader (one that answered once rules them out), and while the next
// image is tried once the first silent try is over and none answered yet.
TEST(DiscoverGiveUp, CauseAndHintsOfEachWayNoneIsFound) {
    using Try = BootLoader::Try;
    struct Case {
        const char* name;
        std::vector<Try> tries;   // one controller image each
        std::vector<int> writes;  // results of the first writes (a failed try)
        GatewayError error;
        std::string cause;
        bool hints;        // at the give-up
        bool early_hints;  // while the next image is tried
    };
    const Try refuse{.poll_replies = {"ZEB boot"}, .receiver = Try::Refuse};
    const Case cases[] = {
        {"one image, silent",
         {{}},
         {},
         GatewayError::boot_loader_silent,
         "boot_loader_silent",
         true,
         false},
        {"two images, both silent",
         {{}, {}},
         {},
         GatewayError::boot_loader_silent,
         "boot_loader_silent",
         true,
         true},
        {"one image, refused",
         {refuse},
         {},
         GatewayError::no_controller,
         "controller_images_refused",
         false,
         false},
        {"silent, then refused",
         {{}, refuse},
         {},
         GatewayError::no_controller,
         "controller_images_refused",
         false,
         true},
        {"refused, then silent",
         {refuse, {}},
         {},
         GatewayError::no_controller,
         "controller_images_refused",
         false,
         false},
        {"stop bytes not written, then silent",
         {{}, {}},
         {2},
         GatewayError::boot_loader_silent,
         "boot_loader_silent",
         true,
         false},
        {"stop bytes not written, only image",
         {{}},
         {2},
         GatewayError::controller_unreached,
         "link_lost",
         false,
         false},
        {"poll read error",
         {{.poll_replies = {}, .read_error_on_poll = 3}},
         {},
         GatewayError::controller_unreached,
         "link_lost",
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeLink l;
        fake::Capture& cp = l.capture;
        BootLoader dev;
        dev.install(l);
        dev.tries = c.tries;
        for (int w : c.writes) l.fail_next_write(w);
        TestPackage p{1};
        p.add_node("CTLa");
        for (size_t i = 0; i < c.tries.size(); i++)
            p.add_ctrl("c" + std::to_string(i), "CTLa", image_200);
        auto r = kestro::discover_controller(l, p.pkg);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(cp.last_error_cause(), c.cause);
        std::string err = cp.err();
        EXPECT_TRUE(err.ends_with(no_ctrl + (c.hints ? silent_boot_hints : ""))) << err;
        EXPECT_EQ(err.find(silent_boot_hints) != std::string::npos, c.hints) << err;
        EXPECT_EQ(count_of(err, silent_boot_retry_hints), c.early_hints ? 1u : 0u) << err;
    }
}

// On a terminal the boot poll shows how long it waited and how long it may
// still wait, once a second; the log has none of it.
TEST_F(DiscoverTest, BootPollWaitLineOnATerminal) {
    fake::Capture terminal(true);
    fake::RelayLink tty(link, terminal);
    proc::TempDir dir;
    ASSERT_EQ(terminal.console().create_log(dir.file("log.txt").c_str()),
              kestro::Console::Created::yes);
    pkg.add_ctrl("first", "CTLa", image_200);
    device.tries = {{}};
    auto r = kestro::discover_controller(tty, pkg.pkg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), GatewayError::boot_loader_silent);
    std::string err = terminal.err();
    const std::string head = "--- Try ctrl first\npoll boot ver\n";
    ASSERT_TRUE(err.starts_with(head)) << err.substr(0, 200);
    // Each poll takes 400 ms: a pause and a quiet read time-out. The line
    // comes after the polls that complete a second (3, 5, 8, ...), with the
    // polls left at the pace so far.
    std::vector<std::string> live;
    size_t at = head.size();
    while (at < err.size() && err[at] == '\r') {
        size_t end = err.find("\x1b[K", at);
        ASSERT_NE(end, std::string::npos);
        live.push_back(err.substr(at + 1, end - at - 1));
        at = end + 3;
    }
    ASSERT_EQ(live.size(), 199u);
    EXPECT_EQ(live[0], "poll boot ver: waited 1 s, up to 199 s more");     // 1.2 s, poll 3
    EXPECT_EQ(live[1], "poll boot ver: waited 2 s, up to 198 s more");     // 2.0 s, poll 5
    EXPECT_EQ(live[99], "poll boot ver: waited 100 s, up to 100 s more");  // 100.0 s, poll 250
    EXPECT_EQ(live[198], "poll boot ver: waited 199 s, up to 1 s more");   // 199.2 s, poll 498
    EXPECT_EQ(err.substr(at), "\nError - boot ver timeout\n" + no_ctrl + silent_boot_hints);
    terminal.console().close_log();
    EXPECT_EQ(dir.read("log.txt"),
              head + "Error - boot ver timeout\n" + no_ctrl + silent_boot_hints);
}

// Each case with a link, a device and a package of its own.
TEST(DiscoverBootText, MatchedWithinOnePollOnly) {
    struct Case {
        std::vector<std::string> replies;
        int polls;  // 'v' commands until the boot text is seen
    };
    const Case cases[] = {
        {{"ZZEB boot"}, 1},                     // an extra Z before the text
        {{"ZEB bZEB boot"}, 1},                 // restart after a partial match
        {{"ZEB b", "oot", "", "ZEB boot"}, 4},  // split over two polls: not seen
        {{"zeb boot", "ZEB boot"}, 2},          // only the exact case counts
    };
    for (const Case& c : cases) {
        fake::FakeLink l;
        BootLoader dev;
        dev.install(l);
        dev.tries = {{.poll_replies = c.replies}};
        TestPackage p{1};
        p.add_node("CTLa");
        const Controller* ctrl = p.add_ctrl("c", "CTLa", image_200);
        auto r = kestro::discover_controller(l, p.pkg);
        ASSERT_TRUE(r.ok()) << c.replies[0];
        EXPECT_EQ(*r, ctrl) << c.replies[0];
        EXPECT_EQ(count(short_timeline(l), "cmd:v"), c.polls) << c.replies[0];
    }
}

TEST_F(DiscoverTest, TransferTimeoutCancelsPausesDrainsAndTriesNextRecord) {
    pkg.add_ctrl("first", "CTLa", image_200);
    const Controller* second = pkg.add_ctrl("second", "CTLb", image_200);
    device.tries = {{.poll_replies = {"ZEB boot"}, .receiver = BootLoader::Try::Silent},
                    {.poll_replies = {"ZEB boot"}}};
    expect_found(second);
    EXPECT_EQ(cap.err(),
              "--- Try ctrl first\npoll boot ver\ngot boot ver\ngot early nak\n"
              "xm: start, 2 blocks, 200 B\n"
              "Error - send failed: -33\n"
              "--- Try ctrl second\npoll boot ver\ngot boot ver\ngot early nak\n" +
                  xm_two_blocks("second") + "found ctrl second (CTLb)\n");
    std::vector<std::string> tl = short_timeline(link);
    // The transfer waits 3000 ms for a NAK, then cancels the silent boot
    // loader all the same (CAN CAN) and drains the line until it was quiet
    // for 200 ms; then 1200 ms, the drain, and the next try's drain and pause.
    ASSERT_EQ(tl[2], "w:" + printable(stop));
    auto second_stop = std::find(tl.begin() + 3, tl.end(), tl[2]);
    ASSERT_NE(second_stop, tl.end());
    std::vector<std::string> before(second_stop - 9, second_stop);
    std::vector<std::string> want = {"o3000", "t3000", "w:" + printable(std::string(2, '\x18')),
                                     "o200",  "t200",  "s1200",
                                     "t200",  "t200",  "s1100"};
    EXPECT_EQ(before, want);
}

TEST_F(DiscoverTest, FirstImageRefusedSecondAccepted) {
    pkg.add_ctrl("old", "CTLa", image_200);
    const Controller* newer = pkg.add_ctrl("new", "CTLb", image_200);
    device.tries = {{.poll_replies = {"ZEB boot"}, .receiver = BootLoader::Try::Refuse},
                    {.poll_replies = {"ZEB boot"}}};
    expect_found(newer);
    // The receiver cancelled by itself: the CAN CAN that follows needs no answer.
    EXPECT_EQ(cap.err(),
              "--- Try ctrl old\npoll boot ver\ngot boot ver\ngot early nak\n"
              "xm: start, 2 blocks, 200 B\n"
              "xm: cancel\n"
              "Error - send failed: -34\n"
              "--- Try ctrl new\npoll boot ver\ngot boot ver\ngot early nak\n" +
                  xm_two_blocks("new") + "found ctrl new (CTLb)\n");
    EXPECT_EQ(phases(cap), (std::vector<std::string>{"controller old", "controller new",
                                                     "controller_found new"}));
    std::vector<int> sleeps = link.values(fake::Event::Sleep);
    std::vector<int> want = {1100, 1000, 200, 200, 200, 1200, 1100, 1000, 200, 200, 200, 400};
    EXPECT_EQ(sleeps, want);
}

TEST_F(DiscoverTest, ResetCallbackFollowsEachResetCommand) {
    pkg.add_ctrl("old", "CTLa", image_200);
    const Controller* newer = pkg.add_ctrl("new", "CTLb", image_200);
    device.tries = {{.poll_replies = {"ZEB boot"}, .receiver = BootLoader::Try::Refuse},
                    {.poll_replies = {"ZEB boot"}}};
    // The last write each time the callback runs.
    std::vector<std::string> seen;
    auto r =
        kestro::discover_controller(link, pkg.pkg, [&] { seen.push_back(link.writes().back()); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, newer);
    EXPECT_EQ(seen, (std::vector<std::string>{frame('r'), frame('r')}));
}

TEST_F(DiscoverTest, LostLinkEndsTheDiscovery) {
    // Two records: a lost link is no reason to try the next one.
    struct Case {
        const char* name;
        bool lost_at_start;
        std::string lost_after;
        std::string err;  // after "--- Try ctrl first\n"
        int resets;
    };
    const std::string boot = "poll boot ver\ngot boot ver\n";
    const Case cases[] = {
        {"in the opening drain", true, "", "", 0},
        {"in the boot poll", false, frame('v'), "poll boot ver\n", 1},
        {"in the wait for the early NAK", false, frame('u'), boot, 1},
        {"under XMODEM", false, "block", boot + "got early nak\nxm: start, 2 blocks, 200 B\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeLink l;
        fake::Capture& cp = l.capture;
        BootLoader dev;
        dev.install(l);
        dev.tries = {{.poll_replies = {"ZEB boot"}, .lost_after = c.lost_after},
                     {.poll_replies = {"ZEB boot"}}};
        TestPackage p{1};
        p.add_node("CTLa");
        p.add_node("CTLb");
        p.add_ctrl("first", "CTLa", image_200);
        p.add_ctrl("second", "CTLb", image_200);
        if (c.lost_at_start) l.feed_lost(lost_reason);
        int resets = 0;
        try {
            auto r = kestro::discover_controller(l, p.pkg, [&] { resets++; });
            ADD_FAILURE() << "discovery ended: " << r.ok();
        } catch (const kestro::RunAbort& a) {
            EXPECT_EQ(a.kind, kestro::RunAbort::Kind::link_lost);
            EXPECT_EQ(a.detail, lost_reason);
        }
        EXPECT_EQ(cp.err(), "--- Try ctrl first\n" + c.err);
        EXPECT_EQ(resets, c.resets);
        EXPECT_EQ(dev.current, c.lost_at_start ? -1 : 0);  // stop bytes went out once at most
        if (!c.lost_after.empty()) {
            std::string last = l.writes().back();
            EXPECT_TRUE(last == c.lost_after || (c.lost_after == "block" && last.size() == 132))
                << printable(last);
        }
    }
}

// Single record; each step fails once. Every case ends with the list exhausted.
struct StepFailure {
    const char* name;
    std::function<void(fake::FakeLink&, BootLoader&)> script;
    std::string err;  // after "--- Try ctrl c\n"
    int writes;       // writes made before the try ended
};

void PrintTo(const StepFailure& c, std::ostream* os) {
    *os << c.name;
}

class DiscoverStepFailure : public DiscoverTest,
                            public ::testing::WithParamInterface<StepFailure> {};

TEST_P(DiscoverStepFailure, EndsTheTry) {
    const StepFailure& c = GetParam();
    pkg.add_ctrl("c", "CTLa", image_200);
    device.tries = {{.poll_replies = {"ZEB boot"}}};
    c.script(link, device);
    // A step after the boot loader answered leaves it answered, but without a
    // controller; one before it leaves it unreached, a failure of the line.
    const bool answered = c.err.find("got boot ver") != std::string::npos;
    expect_none(answered ? GatewayError::no_controller : GatewayError::controller_unreached);
    EXPECT_EQ(cap.err(), "--- Try ctrl c\n" + c.err + no_ctrl);
    EXPECT_EQ(phases(cap), std::vector<std::string>{"controller c"});
    EXPECT_EQ(static_cast<int>(link.writes().size()), c.writes);
}

const std::string boot_ok = "poll boot ver\ngot boot ver\n";

INSTANTIATE_TEST_SUITE_P(
    Steps, DiscoverStepFailure,
    ::testing::Values(
        StepFailure{"OpeningDrain", [](fake::FakeLink& l, BootLoader&) { l.feed_read_error(); },
                    "Error - flush -1\n", 0},
        StepFailure{"ShortStopBytes", [](fake::FakeLink& l, BootLoader&) { l.fail_next_write(2); },
                    "Error - write stop 2 / 3\n", 1},
        StepFailure{"ShortResetText",
                    [](fake::FakeLink& l, BootLoader&) {
                        l.fail_next_write(3);
                        l.fail_next_write(10);
                    },
                    "Error - write reset 10 / 22\n", 2},
        StepFailure{"ResetCommand",
                    [](fake::FakeLink& l, BootLoader&) {
                        for (int r : {3, 22, -1}) l.fail_next_write(r);
                    },
                    "Error - write cmd 'r' -1 / 17\n", 3},
        StepFailure{"PollCommand",
                    [](fake::FakeLink& l, BootLoader&) {
                        for (int r : {3, 22, 17, -1}) l.fail_next_write(r);
                    },
                    "poll boot ver\nError - write cmd 'v' -1 / 17\n", 4},
        StepFailure{"PollReadError",
                    [](fake::FakeLink&, BootLoader& d) {
                        d.tries[0].poll_replies = {};
                        d.tries[0].read_error_on_poll = 2;
                    },
                    "poll boot ver\nError - read v -1\n", 5},
        StepFailure{"FlashCommand",
                    [](fake::FakeLink& l, BootLoader&) {
                        for (int r : {3, 22, 17, 17, 5}) l.fail_next_write(r);
                    },
                    boot_ok + "Error - write cmd 'F' 5 / 17\n", 5},
        StepFailure{"UploadCommand",
                    [](fake::FakeLink& l, BootLoader&) {
                        for (int r : {3, 22, 17, 17, 17, -1}) l.fail_next_write(r);
                    },
                    boot_ok + "Error - write cmd 'u' -1 / 17\n", 6},
        StepFailure{
            "EarlyNakReadError",
            [](fake::FakeLink&, BootLoader& d) { d.tries[0].read_error_after_upload = true; },
            boot_ok + "Error - read early nak -1\n", 6},
        StepFailure{"DrainAfterGoodTransfer",
                    [](fake::FakeLink&, BootLoader& d) { d.tries[0].read_error_after_eot = true; },
                    boot_ok + "got early nak\n" + xm_two_blocks("c") + "Error - flush -1\n", 9}),
    [](const ::testing::TestParamInfo<StepFailure>& info) { return std::string(info.param.name); });

}  // namespace
