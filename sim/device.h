// The gateway as its console, boot loader, controller firmware and nodes
// behave on the line. Bytes come in one at a time with their arrival time;
// answers go out through `send` with the earliest time they may leave.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/package.h"
#include "sim/scenario.h"
#include "sim/trace.h"

struct sim_node_state {
    std::string current;  // the version text the node reports now
    size_t y_requests = 0;
    int images = 0;  // images received (names the dump files)
};

// One XMODEM reception (checksum variant, 128-byte blocks).
struct sim_xm_rx {
    bool active = false;
    int node = -1;         // index into the scenario's nodes; -1 for the controller image
    std::string label;     // "ctrl" or the node's name
    bool faults = false;   // the block faults apply to this transfer
    bool started = false;  // the first block header arrived
    bool in_frame = false;
    bool can_seen = false;  // a CAN from the sender, waiting for the second
    std::string frame;
    std::string data;
    uint8_t expect = 1;  // block number expected next (modulo 256)
    long blocks = 0;     // blocks accepted
    long frames = 0;     // frames answered
    long naks = 0;       // NAKs sent for frames
    int start_naks = 0;
    int64_t last_byte = 0;
    uint64_t epoch = 0;  // timers of older receptions do nothing
};

struct sim_device {
    sim_scenario* sc = nullptr;
    sim_package pkg;
    std::string dump_dir;
    sim_trace_log* trace = nullptr;  // where its events go (none when null)

    // Wired by the line: queue bytes that may leave at `not_before` (ns).
    std::function<void(const std::string& bytes, int64_t not_before)> send;
    // Wired by the line: after the bytes queued so far, send what `more`
    // gives (up to `max` bytes a call) from `start` on, for the rest of the
    // run: one byte every `every_ns`, or as fast as the line takes them (0).
    std::function<void(std::function<std::string(size_t max)> more, int64_t start,
                       int64_t every_ns)>
        stream;
    bool telnet = false;  // the line is TCP (an IAC flood sends telnet commands)

    // Run state, reset when a peer connects.
    enum { LOCK_CODE1, LOCK_CODE2, LOCK_OPEN } lock = LOCK_CODE1;
    enum { IN_TEXT, IN_LETTER, IN_PAYLOAD, IN_XMODEM } mode = IN_TEXT;
    size_t prefix_pos = 0;
    char letter = 0;
    std::string payload;
    std::string line;
    int soh_run = 0;
    bool silent = false;
    bool want_drop = false;
    long run_bytes = 0;
    // The endless output running ("flood", "trickle", "iac flood", "endless
    // console"), or empty. While it runs the device takes no notice of input
    // and sends nothing else.
    std::string streaming;
    long stream_sent = 0;  // its bytes that left, set by the line's owner before run end

    // Device state that outlives a run.
    enum {
        CTRL_APP,
        CTRL_STOPPED,
        CTRL_BOOTING,
        CTRL_BOOT,
        CTRL_LOADED,
        CTRL_STARTED
    } ctrl = CTRL_APP;
    int64_t boot_at = 0;
    std::vector<sim_node_state> nodes;
    int ctrl_images = 0;
    long scoped_bytes = 0;
    bool drop_done = false, silence_done = false, cancel_done = false;
    // Flood, trickle and IAC flood: done, and blocks counted toward their place.
    struct stream_fault {
        bool done = false;
        long blocks = 0;
    } stream_faults[3];
    uint64_t rng = 1;
    sim_xm_rx xm;
    uint64_t xm_epoch = 0;

    std::multimap<int64_t, std::function<void(int64_t)>> timers;
};

// Loads the package (when the scenario names one) and prepares the nodes.
bool sim_device_init(sim_device* d, sim_scenario* sc, std::string* err);
void sim_device_run_start(sim_device* d, int run);
void sim_device_run_end(sim_device* d);
void sim_device_feed(sim_device* d, uint8_t b, int64_t t);
// Earliest pending timer (INT64_MAX when none) and firing of those due:
// at `now` or before it, or strictly before `t` (the timers that come before
// a byte arriving at `t`).
int64_t sim_device_next_timer(const sim_device* d);
void sim_device_tick(sim_device* d, int64_t now);
void sim_device_tick_before(sim_device* d, int64_t t);
