// kestro-fleet's live view off a terminal: one line per phase change of a
// gateway (progress and repeated phases add none), one per finished gateway,
// one per gateway not started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "app/exit_status.h"
#include "contract/run_report.h"
#include "fleet/live.h"
#include "tests/support/run_output.h"

namespace kestro::fleet {
namespace {

using Step = event::Phase::Step;
using test::phase;
using test::progress;

// A run report as kestro_up writes it, read as the fleet reads it.
using RunResult = contract::RunRecord;
using RunEvent = contract::EventLine;

RunResult run_result(int exit_status, std::string error = {}, int updated = 0) {
    RunResult r;
    r.exit_status = exit_status;
    r.outcome = outcome_text(exit_status);
    r.error = std::move(error);
    for (int i = 0; i < updated; ++i) {
        contract::NodeRecord n;
        n.name = "n" + std::to_string(i);
        n.result = event::NodeOutcome::updated;
        r.nodes.push_back(n);
    }
    auto read = contract::read_run_report(contract::run_report_text(r));
    EXPECT_TRUE(read) << read.error().reason;
    return *read;
}

// One event as kestro_up's stream writes it, read as the fleet reads it.
RunEvent event_of(const contract::Event& e) {
    auto events = test::RunLines().at(0, e).events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? RunEvent() : events[0];
}

// What the view wrote, read back from a pipe.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    std::string text() {
        close(fds[1]);
        fds[1] = -1;
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }
};

TEST(FleetLiveView, OffATerminalALinePerPhaseChangeAndPerEnd) {
    Pipe out;
    Output to(out.fds[1]);
    LiveView view(to, false);
    GatewayView gw;
    gw.begin_attempt(1, 1000);
    test::RunLines stream;
    contract::Start start;
    start.mode = "update";
    stream.at(0, start)
        .at(1, phase(Step::unlock))
        .at(2, phase(Step::controller, "gw-r2"))
        .at(3, progress("gw-r2", 512, 1024))
        .at(4, phase(Step::node_update, "GWCa"))
        .at(5, phase(Step::node_update, "GWCa"))
        .at(6, phase(Step::reset));
    for (const RunEvent& e : stream.events()) view.gateway_event(gw, "gw1", e);
    EXPECT_EQ(gw.phase, "reset");
    const RunResult report = run_result(0, {}, 3);
    view.finished(gw, "gw1", 0, &report, 4200);
    view.not_started("gw2", "failure budget spent: 1 failed");
    const RunResult failed = run_result(2, "initial communication broken, giving up.");
    GatewayView other;
    other.begin_attempt(1, 0);
    view.finished(other, "gw3", 2, &failed, 200);
    view.redraw(5000);  // nothing to redraw off a terminal
    EXPECT_EQ(out.text(),
              "gw1: unlock\n"
              "gw1: controller gw-r2\n"
              "gw1: node_update GWCa\n"
              "gw1: reset\n"
              "gw1: done (exit status 0), nodes 3 updated, 0 current, 0 failed; 3.2 s\n"
              "gw2: not started: failure budget spent: 1 failed\n"
              "gw3: failed (exit status 2), nodes 0 updated, 0 current, 0 failed: initial "
              "communication broken, giving up.; 0.2 s\n");
}

TEST(FleetLiveView, OnATerminalTheBlockIsRedrawnInPlace) {
    Pipe out;
    Output to(out.fds[1]);
    LiveView view(to, true);
    GatewayView gw;
    gw.begin_attempt(1, 0);
    view.gateway_event(gw, "gw1", event_of(phase(Step::node_update, "GWCa")));
    view.gateway_event(gw, "gw1", event_of(progress("GWCa", 300, 1000)));
    view.redraw(2000);
    // No report to read: failed, whatever its exit status.
    view.finished(gw, "gw1", 0, nullptr, 3000);
    view.close();
    const std::string text = out.text();
    // The first drawing: the row with its phase, image and percent, and the totals.
    EXPECT_NE(text.find("gw1"), std::string::npos) << text;
    EXPECT_NE(text.find("node_update GWCa"), std::string::npos) << text;
    EXPECT_NE(text.find("GWCa 30 %"), std::string::npos) << text;
    EXPECT_NE(text.find("--- running 1, succeeded 0"), std::string::npos) << text;
    // Then the block goes up two lines and the result scrolls above it.
    const size_t up = text.find("\r\x1b[2A\r\x1b[J");
    ASSERT_NE(up, std::string::npos) << text;
    EXPECT_NE(text.find("gw1: no report (exit status 0); 3.0 s\n", up), std::string::npos) << text;
    EXPECT_NE(text.find("--- running 0, succeeded 0, failed 1", up), std::string::npos) << text;
}

// What a run or the inventory names is shown escaped: a name, an image or an
// error with escape sequences or line ends moves nothing and breaks no line,
// off a terminal and in the block a terminal redraws.
TEST(FleetLiveView, OutsideTextsAreShownEscaped) {
    const RunEvent update = event_of(phase(Step::node_update, "GW\x1b[2J\nCa"));
    const RunEvent sent = event_of(progress("GW\x1b[2J\nCa", 300, 1000));
    const RunResult failed = run_result(1, "wrong verstr for GWCa: GWCa\x1b[1A\x1b[2K\r");
    const std::string result =
        "gw1: failed (exit status 1), nodes 0 updated, 0 current, 0 failed: wrong verstr for "
        "GWCa: GWCa\\x1B[1A\\x1B[2K\\x0D";
    {
        Pipe out;
        Output to(out.fds[1]);
        LiveView view(to, false);
        GatewayView gw;
        gw.begin_attempt(1, 0);
        view.gateway_event(gw, "gw1", update);
        view.finished(gw, "gw1", 1, &failed, 200);
        view.not_started("gw2", "package 'p\xc2\x9b.dax' refused");
        EXPECT_EQ(out.text(), "gw1: node_update GW\\x1B[2J\\x0ACa\n" + result +
                                  "; 0.2 s\n"
                                  "gw2: not started: package 'p\\xC2\\x9B.dax' refused\n");
    }
    Pipe out;
    Output to(out.fds[1]);
    LiveView view(to, true);
    GatewayView gw;
    gw.begin_attempt(1, 0);
    view.gateway_event(gw, "gw1", update);
    view.gateway_event(gw, "gw1", sent);
    view.redraw(2000);
    view.finished(gw, "gw1", 1, &failed, 3000);
    view.close();
    std::string text = out.text();
    EXPECT_NE(text.find("node_update GW\\x1B[2J\\x0ACa"), std::string::npos) << text;
    EXPECT_NE(text.find("GW\\x1B[2J\\x0ACa 30 %"), std::string::npos) << text;
    EXPECT_NE(text.find(result + "; 3.0 s\n"), std::string::npos) << text;
    // The first block is its two lines (the row and the totals), and the
    // block's own moves are the only control sequences.
    const size_t up = text.find("\r\x1b[2A\r\x1b[J");
    ASSERT_NE(up, std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(up), '\n'), 2)
        << text;
    for (const std::string own : {"\r\x1b[2A", "\r\x1b[1A", "\r\x1b[J"})
        for (size_t at = text.find(own); at != std::string::npos; at = text.find(own, at))
            text.erase(at, own.size());
    EXPECT_EQ(text.find_first_of("\x1b\r"), std::string::npos) << text;
}

// The totals line of the last block drawn.
std::string last_totals(const std::string& text) {
    const size_t at = text.rfind("--- running ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

TEST(FleetLiveView, OnATerminalARetryIsDrawnAtOnceAndCountedOnce) {
    Pipe out;
    Output to(out.fds[1]);
    LiveView view(to, true);
    GatewayView gw;
    const RunEvent unlock = event_of(phase(Step::unlock));
    gw.begin_attempt(1, 0);
    view.gateway_event(gw, "gw1", unlock);
    view.redraw(0);
    // The link was lost: the gateway waits for its retry, and the block
    // says so at once (the fleet may sleep until the retry is due).
    view.retrying(gw, "gw1", 2, 3, 600);
    view.redraw(50);
    // The retry runs: running, no longer waiting.
    gw.begin_attempt(2, 600'000);
    view.gateway_event(gw, "gw1", unlock);
    view.redraw(600'000);
    // Lost again, then the third attempt ends well.
    view.retrying(gw, "gw1", 3, 3, 600);
    view.redraw(600'010);
    gw.begin_attempt(3, 1'200'000);
    view.gateway_event(gw, "gw1", unlock);
    const RunResult done = run_result(0);
    view.finished(gw, "gw1", 0, &done, 1'201'000);
    view.close();
    const std::string text = out.text();
    std::vector<std::string> totals;
    for (size_t at = text.find("--- running "); at != std::string::npos;
         at = text.find("--- running ", at + 1))
        totals.push_back(text.substr(at, text.find('\n', at) - at));
    const std::string waiting =
        "--- running 0, succeeded 0, failed 0, not started 0, waiting to retry 1";
    const std::string running =
        "--- running 1, succeeded 0, failed 0, not started 0, waiting to retry 0";
    EXPECT_EQ(totals,
              (std::vector<std::string>{
                  running, waiting, running, waiting,
                  "--- running 0, succeeded 1, failed 0, not started 0, waiting to retry 0"}))
        << text;
}

TEST(FleetLiveView, ACancelledRetryEndsAsStopped) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "off a terminal");
        Pipe out;
        Output to(out.fds[1]);
        LiveView view(to, terminal);
        GatewayView gw;
        gw.begin_attempt(1, 0);
        view.gateway_event(gw, "gw1", event_of(phase(Step::unlock)));
        view.retrying(gw, "gw1", 2, 2, 600);
        view.redraw(100);
        // Stopped while waiting: the fleet ends the gateway with the first
        // attempt's report.
        const RunResult lost = run_result(7, "the link was lost.");
        view.finished(gw, "gw1", 143, &lost, 2000);
        view.redraw(2100);
        view.close();
        const std::string text = out.text();
        EXPECT_NE(text.find("gw1: link unusable (exit status 143), nodes 0 updated, 0 current, 0 "
                            "failed: the link was lost.; 2.0 s\n"),
                  std::string::npos)
            << text;
        if (terminal) {
            EXPECT_EQ(last_totals(text),
                      "--- running 0, succeeded 0, failed 1, not started 0, waiting to retry 0");
        }
    }
}

}  // namespace
}  // namespace kestro::fleet
