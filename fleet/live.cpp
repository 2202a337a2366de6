/*
 * Turns each gateway run's events into the fleet's live view: on a terminal, a block of rows
 * redrawn in place under result lines that scroll above it; elsewhere, one emitted line per phase
 * change and per result. The rows in running_ point at GatewayView objects the caller owns, so
 * each view must outlive its row. gateway_event adds a row, while retrying and finished drop it,
 * and settle keeps retrying_ in step with each view's retry_wait flag. finished and not_started
 * queue their lines in scrolled_, which redraw or close then writes out above the block.
 */
#include "fleet/live.h"

#include <algorithm>
#include <cstdio>

#include "util/terminal_text.h"

namespace kestro::fleet {

// Clears what the previous attempt left behind. retry_wait is left set on purpose: settle clears
// it when this attempt's first event or its end arrives, so retrying_ drops exactly once.
void GatewayView::begin_attempt(uint32_t number, int64_t now_ms) {
    attempt = number;
    start_ms = now_ms;
    phase = "starting";
    image.clear();
    percent = -1;
}

namespace {

// One decimal place, so 12.345 becomes "12.3 s".
std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

}  // namespace

// Control characters are escaped first, so the only line end is the one added here.
void LiveView::emit(const std::string& line) {
    to_.write(for_terminal(line) + "\n");
}

// A gateway has at most one row, found by its name. A repeated event leaves that row in place, so
// rows keep the order in which their runs were first seen.
void LiveView::add_running(GatewayView& g, const std::string& name) {
    auto it = std::find_if(running_.begin(), running_.end(),
                           [&](const Row& r) { return r.name == name; });
    if (it == running_.end()) running_.push_back({name, &g});
}

void LiveView::drop_running(const std::string& name) {
    std::erase_if(running_, [&](const Row& r) { return r.name == name; });
}

// Only a view flagged as waiting is counted in retrying_, so the count is decremented once per
// flag. changed_ makes the next redraw skip its throttle.
void LiveView::settle(GatewayView& g) {
    if (!g.retry_wait) return;
    g.retry_wait = false;
    --retrying_;
    changed_ = true;
}

void LiveView::gateway_event(GatewayView& g, const std::string& name,
                             const contract::EventLine& line) {
    // Any event means the run is going again: it stops counting as waiting and gets its row back.
    settle(g);
    add_running(g, name);
    if (const auto* p = std::get_if<contract::Phase>(&line.event)) {
        std::string phase(step_name(p->step));
        if (!p->subject.empty()) phase += " " + p->subject;
        // A phase equal to the current one changes nothing: the image and percent stay, and
        // nothing is logged again.
        if (phase == g.phase) return;
        g.phase = phase;
        // The subject names the image this phase works on. The percent is unknown until this
        // phase's first Progress event.
        if (!p->subject.empty()) g.image = p->subject;
        g.percent = -1;
        // Off a terminal only phase changes are printed; progress shows only in the block.
        if (!terminal_) emit(name + ": " + phase);
    } else if (const auto* p = std::get_if<contract::Progress>(&line.event)) {
        g.image = p->image;
        // The contract bounds both far below an overflow of the product.
        if (p->total && *p->total > 0)
            g.percent = static_cast<int>(std::min<uint64_t>(100, p->bytes * 100 / *p->total));
    }
}

void LiveView::retrying(GatewayView& g, const std::string& name, uint32_t, uint32_t, uint32_t) {
    // The row goes until the next attempt's first event adds it back at the end. The flag check
    // keeps a second retry notice from counting twice.
    drop_running(name);
    if (!g.retry_wait) ++retrying_;
    g.retry_wait = true;
    changed_ = true;
}

// Without a report, the outcome is "no report" and there are no node counts. The report's error is
// added only for a nonzero status, as in "gw1: failed (exit status 1), nodes 0 updated, 2 current,
// 1 failed: timeout; 42.0 s".
std::string LiveView::result_line(const std::string& name, int status,
                                  const contract::RunRecord* report, double seconds) {
    std::string outcome = "no report";
    std::string nodes;
    if (report) {
        outcome = report->outcome;
        const NodeTotals t = node_totals(*report);
        nodes = ", nodes " + std::to_string(t.updated) + " updated, " + std::to_string(t.current) +
                " current, " + std::to_string(t.failed) + " failed";
        if (status != 0 && !report->error.empty()) nodes += ": " + report->error;
    }
    return name + ": " + outcome + " (exit status " + std::to_string(status) + ")" + nodes + "; " +
           seconds_text(seconds);
}

void LiveView::finished(GatewayView& g, const std::string& name, int status,
                        const contract::RunRecord* report, int64_t now_ms) {
    drop_running(name);
    settle(g);
    // As the fleet counts it: a run without a report it can read failed.
    (status == 0 && report ? succeeded_ : failed_) += 1;
    const std::string line =
        result_line(name, status, report, static_cast<double>(now_ms - g.start_ms) / 1000);
    if (terminal_) {
        // A queued line makes scrolled_ non-empty, so this redraw is never throttled.
        scrolled_.push_back(for_terminal(line));
        redraw(now_ms);
    } else {
        emit(line);
    }
}

void LiveView::not_started(const std::string& name, const std::string& why) {
    // Counted as held. On a terminal, the line waits for the next redraw.
    ++held_;
    const std::string line = name + ": not started: " + why;
    if (terminal_)
        scrolled_.push_back(for_terminal(line));
    else
        emit(line);
}

void LiveView::redraw(int64_t now_ms) {
    if (!terminal_) return;
    // At most ten times a second for the times and percents alone; at once
    // when a gateway ended or its run waits for a retry, since the fleet may
    // then sleep until a retry is due.
    if (scrolled_.empty() && !changed_ && drawn_ms_ >= 0 && now_ms - drawn_ms_ < 100) return;
    drawn_ms_ = now_ms;
    changed_ = false;
    std::string text;
    // The ANSI sequences move the cursor up over the block drawn last and clear from there to the
    // end of the screen, so the queued lines take the block's place.
    if (block_lines_ > 0) text += "\r\x1b[" + std::to_string(block_lines_) + "A";
    text += "\r\x1b[J";
    for (const std::string& line : scrolled_) text += line + "\n";
    scrolled_.clear();
    // The block stays within a screen: the longest-running rows first, the
    // others counted.
    constexpr size_t most_rows = 20;
    size_t shown = 0;
    for (const Row& r : running_) {
        if (shown == most_rows) break;
        ++shown;
        char row[256];
        std::string progress = for_terminal(r.view->image);
        if (r.view->percent >= 0) progress += " " + std::to_string(r.view->percent) + " %";
        // The widths only pad the columns; longer fields push the row wider, up to the 255
        // characters the buffer holds.
        const int len =
            snprintf(row, sizeof row, "  %-16s %-28s %-20s %8s\n", for_terminal(r.name).c_str(),
                     for_terminal(r.view->phase).c_str(), progress.c_str(),
                     seconds_text(static_cast<double>(now_ms - r.view->start_ms) / 1000).c_str());
        // A row cut at its end still ends its line: the block's lines are counted.
        if (len >= static_cast<int>(sizeof row)) row[sizeof row - 2] = '\n';
        text += row;
    }
    text += "--- running " + std::to_string(running_.size()) + ", succeeded " +
            std::to_string(succeeded_) + ", failed " + std::to_string(failed_) + ", not started " +
            std::to_string(held_) + ", waiting to retry " + std::to_string(retrying_) + "\n";
    if (running_.size() > shown)
        text += "  ... and " + std::to_string(running_.size() - shown) + " more\n";
    // Rows, the totals line and the "more" line each end in exactly one line end, since the text
    // in them is escaped. The next redraw moves up over this count.
    block_lines_ = shown + 1 + (running_.size() > shown ? 1 : 0);
    to_.write(text);
}

// Clears the block and writes out the queued lines without drawing a new block. Setting
// block_lines_ to 0 keeps a later redraw from moving up over lines that belong to other output.
void LiveView::close() {
    if (!terminal_) return;
    std::string text;
    if (block_lines_ > 0) text += "\r\x1b[" + std::to_string(block_lines_) + "A";
    text += "\r\x1b[J";
    for (const std::string& line : scrolled_) text += line + "\n";
    scrolled_.clear();
    block_lines_ = 0;
    to_.write(text);
}

}  // namespace kestro::fleet
