// The fleet's live view, built from each run's event stream.
//
// On a terminal: a block redrawn in place, one row per running gateway (its
// name, phase, image and percent, time so far), with the finished gateways
// scrolling above it as result lines and a totals line at its bottom. Off a
// terminal: one line per phase change of each gateway and one per finished
// gateway, so that a log shows the fleet as it goes. What the runs and the
// inventory name (gateways, phases, images, errors) is shown with its control
// characters escaped, in the form \xNN: no line holds a line end or a cursor
// move of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleet/run_files.h"
#include "util/output.h"

namespace kestro::fleet {

// What the view knows of one gateway's current run.
struct GatewayView {
    uint32_t attempt = 0;
    int64_t start_ms = 0;
    std::string phase;  // "unlock", "node_update n1", ...
    std::string image;
    int percent = -1;         // of the image being sent; -1: none
    bool retry_wait = false;  // counted by the view as waiting to retry

    void begin_attempt(uint32_t number, int64_t now_ms);
};

class LiveView {
   public:
    // The view goes to `to`; `terminal`: whether that is a terminal.
    LiveView(Output& to, bool terminal) : to_(to), terminal_(terminal) {}

    void gateway_event(GatewayView& g, const std::string& name, const contract::EventLine& line);
    void retrying(GatewayView& g, const std::string& name, uint32_t attempt, uint32_t of,
                  uint32_t delay_s);
    // The gateway's last run ended; `report` is its run report when it left
    // one that could be read.
    void finished(GatewayView& g, const std::string& name, int status,
                  const contract::RunRecord* report, int64_t now_ms);
    void not_started(const std::string& name, const std::string& why);
    // On a terminal: the block, drawn again.
    void redraw(int64_t now_ms);
    // The block taken away, before the closing table.
    void close();

    // One finished gateway's line: "NAME: OUTCOME (exit status N), nodes ...; T s".
    static std::string result_line(const std::string& name, int status,
                                   const contract::RunRecord* report, double seconds);

   private:
    void emit(const std::string& line);
    // The gateway no longer waits for its retry: its next attempt runs, or
    // it ended.
    void settle(GatewayView& g);
    void add_running(GatewayView& g, const std::string& name);
    void drop_running(const std::string& name);

    Output& to_;
    bool terminal_;
    struct Row {
        std::string name;
        const GatewayView* view;
    };
    std::vector<Row> running_;
    std::vector<std::string> scrolled_;  // result lines not yet shown above the block
    size_t block_lines_ = 0;
    int64_t drawn_ms_ = -1;
    bool changed_ = false;  // the block differs from the one drawn, beyond its times
    uint32_t succeeded_ = 0, failed_ = 0, held_ = 0, retrying_ = 0;
};

}  // namespace kestro::fleet
