/*
 * Simulates the gateway's side of a serial line. Each byte comes in with its arrival time and
 * passes through a mode machine (console text, boot command letter, payload, XMODEM reception),
 * and answers go out through the device's send callback at computed not-before times. Console
 * codes unlock the boot commands, and the 'u' and 'Y' commands open XMODEM receptions whose
 * finished images are checked against the package and scenario, then dumped. Delayed actions sit
 * in a time-ordered timer multimap that the caller drains with the tick functions; an epoch number
 * turns timers from an ended reception into no-ops. Call init once, then run start, feed and tick,
 * and run end for each connection.
 */
#include "sim/device.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>

#include "sim/trace.h"

namespace {

constexpr char kPrefix[] = "BOOT_GW_COMMAND:";
// sizeof counts the terminating NUL, so it is subtracted to get the number of bytes that text_byte
// has to match.
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
constexpr uint8_t SOH = 0x01, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;
// All times are nanoseconds; kMs is one millisecond in them.
constexpr int64_t kMs = 1000000;
constexpr int64_t kFrameGapNs = 1000 * kMs;  // a frame that stalls this long is refused

// Truncates toward zero; for example, 2.5 ms gives 2500000 ns.
int64_t ms_ns(double ms) {
    return static_cast<int64_t>(ms * 1e6);
}

// The state lives in the device, so the same seed replays the same sequence of random choices.
uint64_t next_random(sim_device* d) {
    // xorshift64*
    d->rng ^= d->rng >> 12;
    d->rng ^= d->rng << 25;
    d->rng ^= d->rng >> 27;
    return d->rng * 2685821657736338717ull;
}

// A draw in 0..999999 is compared with pct*10000, so pct 2.5 passes draws below 25000, which is
// 2.5% of them. A zero or negative pct returns before drawing, which leaves the generator state
// untouched.
bool chance(sim_device* d, double pct) {
    if (pct <= 0) return false;
    return static_cast<double>(next_random(d) % 1000000) < pct * 10000.0;
}

// Output is dropped while silent, while an endless stream runs, or when there is nothing to send,
// so callers need not check these cases.
void out(sim_device* d, const std::string& bytes, int64_t at) {
    if (d->silent || !d->streaming.empty() || bytes.empty()) return;
    d->send(bytes, at);
}

void out_byte(sim_device* d, uint8_t b, int64_t at) {
    out(d, std::string(1, static_cast<char>(b)), at);
}

// The multimap keeps timers with equal due times in insertion order, so timers due together fire
// in the order they were added.
void add_timer(sim_device* d, int64_t at, std::function<void(int64_t)> fn) {
    d->timers.emplace(at, std::move(fn));
}

// Gives upper-case hex with no separators; for example, bytes 0x01 0xAB give "01AB".
std::string hex_bytes(const std::string& s) {
    std::string r;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        r += buf;
    }
    return r;
}

// sim_node_name_len gives the length of the leading name in the node's text; a zero or negative
// length means the node is unnamed, and the result is empty.
std::string node_name(const sim_node& n) {
    int len = sim_node_name_len(n.text);
    return len > 0 ? n.text.substr(0, static_cast<size_t>(len)) : std::string();
}

// Protocol 1 writes the full number in eight hex digits, and other protocols write only its low
// byte. For example, letter 'N' with number 0x1234 gives "N00001234:" or "N34:". The 16-byte
// buffer fits the letter, eight digits, the colon and the NUL.
std::string node_tag(const sim_scenario& sc, const sim_node& n) {
    char buf[16];
    if (sim_protocol(sc) == 1) {
        std::snprintf(buf, sizeof buf, "%c%08X:", n.letter, n.number);
    } else {
        std::snprintf(buf, sizeof buf, "%c%02X:", n.letter, n.number & 0xFFu);
    }
    return buf;
}

// The label of a node in traces and dump file names: its name, or its tag.
std::string node_label(const sim_scenario& sc, const sim_node& n) {
    std::string name = node_name(n);
    if (!name.empty()) return name;
    std::string tag = node_tag(sc, n);
    // Drops the tag's trailing colon, so "N34:" becomes "N34".
    return tag.substr(0, tag.size() - 1);
}

// Removes trailing 0x1A bytes, which are the XMODEM block padding; for example, "AB\x1A\x1A"
// becomes "AB".
std::string strip_padding(const std::string& data) {
    size_t end = data.size();
    while (end > 0 && data[end - 1] == '\x1A') end--;
    return data.substr(0, end);
}

// Does nothing without a dump directory. An existing file of the same name is overwritten, and a
// failed write is only traced.
void write_dump(sim_device* d, const std::string& base, const std::string& bytes) {
    if (d->dump_dir.empty()) return;
    std::string path = d->dump_dir + "/" + base + ".bin";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) sim_trace(d->trace, "dump %s failed", path.c_str());
}

// A node of -1 is the controller transfer. CTRL matches only that, NODE matches any node, and
// NAMED matches the node whose label equals the scope's name.
bool scope_matches(const sim_device* d, const sim_fault_scope& s, int node) {
    switch (s.kind) {
        case sim_fault_scope::ANY:
            return true;
        case sim_fault_scope::CTRL:
            return node < 0;
        case sim_fault_scope::NODE:
            return node >= 0;
        case sim_fault_scope::NAMED:
            return node >= 0 &&
                   node_label(*d->sc, d->sc->nodes[static_cast<size_t>(node)]) == s.name;
    }
    return false;
}

// The scenario's fault_in scope decides whether the block faults (noise, garbage answers, cancel)
// apply to a transfer.
bool fault_scope_matches(const sim_device* d, int node) {
    return scope_matches(d, d->sc->fault_in, node);
}

// ---- endless output ----

// An endless text made of `piece()` after `piece()`, handed out `max` bytes
// at a time.
std::function<std::string(size_t)> endless(std::function<std::string()> piece) {
    // The copies of the returned function share pending, so the leftover bytes of a piece carry
    // into the next call. With piece "flood" and max 3, the first call returns "flo" and keeps
    // "od"; the second call appends another "flood" and returns "odf".
    auto pending = std::make_shared<std::string>();
    return [pending, piece](size_t max) {
        while (pending->size() < max) *pending += piece();
        std::string r = pending->substr(0, max);
        pending->erase(0, max);
        return r;
    };
}

// Repeats one fixed text endlessly.
std::function<std::string(size_t)> endless(const std::string& text) {
    return endless([text] { return text; });
}

// streaming is set before the line starts the stream. From then on out() sends nothing else,
// fire_timers discards due timers and sim_device_feed ignores input.
void stream_begin(sim_device* d, const char* what, std::function<std::string(size_t)> more,
                  int64_t start, int64_t every_ns) {
    d->streaming = what;
    d->stream(std::move(more), start, every_ns);
}

// Indices into stream_faults, in the order that stream_place maps them to the scenario's places.
enum { FLOOD, TRICKLE, IAC_FLOOD };

const sim_fault_place& stream_place(const sim_scenario& sc, int k) {
    return k == FLOOD ? sc.flood : k == TRICKLE ? sc.trickle : sc.iac_flood;
}

void stream_fault_start(sim_device* d, int k, const std::string& where, int64_t t) {
    // done is set before starting, and run start does not reset it, so each kind starts at most
    // once for the device's lifetime.
    d->stream_faults[k].done = true;
    if (k == FLOOD) {
        sim_trace(d->trace, "flood starts %s", where.c_str());
        stream_begin(d, "flood", endless("flood"), t, 0);
    } else if (k == TRICKLE) {
        sim_trace(d->trace, "trickle starts %s, a byte every %d ms", where.c_str(),
                  d->sc->trickle_ms);
        stream_begin(d, "trickle", endless("trickle"), t, ms_ns(d->sc->trickle_ms));
    } else if (d->telnet) {
        // IAC NOP: a telnet command, dropped whole by the peer's decoder.
        sim_trace(d->trace, "iac flood starts %s", where.c_str());
        stream_begin(d, "iac flood", endless("\xFF\xF1"), t, 0);
    } else {
        sim_trace(d->trace, "iac flood starts %s (0xFF bytes: no telnet on a pseudo-terminal)",
                  where.c_str());
        // Without telnet there is no command to wrap, so plain 0xFF bytes are sent.
        stream_begin(d, "iac flood", endless("\xFF"), t, 0);
    }
}

// Starts the first flood, trickle or IAC flood placed at the console or at
// the boot loader's answer that has not run yet.
void stream_faults_at(sim_device* d, sim_fault_place::where kind, int64_t t) {
    // Kinds are tried in the order flood, trickle, IAC flood. The loop stops once one has started,
    // because streaming is then non-empty.
    for (int k = FLOOD; k <= IAC_FLOOD && d->streaming.empty(); k++) {
        if (stream_place(*d->sc, k).kind != kind || d->stream_faults[k].done) continue;
        stream_fault_start(
            d, k, kind == sim_fault_place::CONSOLE ? "after code1" : "after the boot answer", t);
    }
}

// The same inside an XMODEM transfer: at its start (`block` false) and after
// each new block acknowledged.
void stream_faults_in_xmodem(sim_device* d, bool block, int64_t t) {
    for (int k = FLOOD; k <= IAC_FLOOD && d->streaming.empty(); k++) {
        const sim_fault_place& p = stream_place(*d->sc, k);
        sim_device::stream_fault& f = d->stream_faults[k];
        // Skips kinds placed elsewhere, kinds already run, and kinds whose scope does not cover
        // this transfer's node.
        if (p.kind != sim_fault_place::XMODEM || f.done || !scope_matches(d, p.scope, d->xm.node))
            continue;
        // Only new acknowledged blocks count; with p.blocks 3, the fault starts right after the
        // third block's ACK. A threshold of zero starts the fault at the transfer's opening call,
        // where block is false.
        if (block) f.blocks++;
        if (f.blocks >= p.blocks)
            stream_fault_start(
                d, k, "in xmodem " + d->xm.label + " after " + std::to_string(f.blocks) + " blocks",
                t);
    }
}

// ---- XMODEM receiver ----

void xm_end(sim_device* d, const char* why) {
    // A second call does nothing. The new epoch makes pending start-NAK and watchdog timers ignore
    // themselves. Resetting mode, prefix match and line makes console parsing start fresh.
    if (!d->xm.active) return;
    sim_trace(d->trace, "xmodem %s %s after %ld blocks", d->xm.label.c_str(), why, d->xm.blocks);
    d->xm.active = false;
    d->xm.epoch = ++d->xm_epoch;
    d->mode = sim_device::IN_TEXT;
    d->prefix_pos = 0;
    d->line.clear();
}

void xm_answer(sim_device* d, uint8_t answer, int64_t t) {
    // Every answer leaves one turnaround after the triggering byte. Garbage replaces an ACK or NAK
    // with '?', and only in fault-scoped transfers; CAN is never garbled.
    int64_t at = t + ms_ns(d->sc->turnaround_ms);
    if (d->xm.faults && answer != CAN && chance(d, d->sc->garbage_pct)) {
        sim_trace(d->trace, "xmodem %s garbage answer to frame %ld", d->xm.label.c_str(),
                  d->xm.frames);
        answer = '?';
    }
    out_byte(d, answer, at);
}

void xm_watchdog(sim_device* d, int64_t at);

// A one-shot timer that rearms itself. It does nothing before the first SOH, where the start NAKs
// govern. Mid-frame, a gap of kFrameGapNs since the last byte discards the partial frame and NAKs
// it. Between frames, xm_idle_ms of quiet ends the transfer.
void xm_watchdog_fire(sim_device* d, uint64_t epoch, int64_t now) {
    sim_xm_rx& x = d->xm;
    if (!x.active || x.epoch != epoch || !x.started) return;
    if (x.in_frame) {
        if (now - x.last_byte >= kFrameGapNs) {
            sim_trace(d->trace, "xmodem %s frame stalled after %zu bytes", x.label.c_str(),
                      x.frame.size());
            x.in_frame = false;
            x.frame.clear();
            x.naks++;
            xm_answer(d, NAK, now);
            // Restarting last_byte at the NAK gives the sender a full idle period to resend.
            x.last_byte = now;
        }
        // Rearms for the next deadline counted from the last byte. A firing whose deadline has not
        // yet passed, because bytes arrived meanwhile, only reschedules.
        xm_watchdog(d, x.last_byte + (x.in_frame ? kFrameGapNs : ms_ns(d->sc->xm_idle_ms)));
        return;
    }
    if (now - x.last_byte >= ms_ns(d->sc->xm_idle_ms)) {
        xm_end(d, "abandoned: the sender went quiet");
        return;
    }
    xm_watchdog(d, x.last_byte + ms_ns(d->sc->xm_idle_ms));
}

void xm_watchdog(sim_device* d, int64_t at) {
    uint64_t epoch = d->xm.epoch;
    add_timer(d, at, [d, epoch](int64_t now) { xm_watchdog_fire(d, epoch, now); });
}

// Before the first block, the receiver sends a NAK every nak_interval_ms to invite the sender.
// With nak_tries 3, the first three firings send NAKs and the fourth ends the transfer. These NAKs
// bypass xm_answer, so they are never garbled.
void xm_start_nak(sim_device* d, uint64_t epoch, int64_t now) {
    sim_xm_rx& x = d->xm;
    if (!x.active || x.epoch != epoch || x.started) return;
    if (x.start_naks >= d->sc->nak_tries) {
        xm_end(d, "abandoned: no block came");
        return;
    }
    x.start_naks++;
    out_byte(d, NAK, now);
    add_timer(d, now + ms_ns(d->sc->nak_interval_ms),
              [d, epoch](int64_t t) { xm_start_nak(d, epoch, t); });
}

// Replaces all earlier reception state. Its fresh epoch detaches the timers of any earlier
// reception. The first start NAK waits one turnaround.
void xm_begin(sim_device* d, int node, int64_t t) {
    sim_xm_rx& x = d->xm;
    x = sim_xm_rx{};
    x.active = true;
    x.node = node;
    x.label = node < 0 ? "ctrl" : node_label(*d->sc, d->sc->nodes[static_cast<size_t>(node)]);
    x.faults = fault_scope_matches(d, node);
    x.epoch = ++d->xm_epoch;
    d->mode = sim_device::IN_XMODEM;
    sim_trace(d->trace, "xmodem %s start", x.label.c_str());
    uint64_t epoch = x.epoch;
    add_timer(d, t + ms_ns(d->sc->turnaround_ms),
              [d, epoch](int64_t now) { xm_start_nak(d, epoch, now); });
    stream_faults_in_xmodem(d, false, t);
}

// Every transfer that reached its EOT says whether the bytes received are
// the package's image for the controller or the node (padding aside): a
// sender that lets through a damaged or partial image shows here, whatever
// the device does with it afterwards.
void trace_image_verdict(sim_device* d, bool exact) {
    sim_trace(d->trace, "xmodem %s image complete, %s", d->xm.label.c_str(),
              exact ? "exact" : "differs");
}

// Looks for the first package controller image that equals the data apart from padding. If one is
// found, that image is used for the CRC and the dump; otherwise the received bytes with padding
// stripped are used for the CRC. The image is accepted on accept_any, on an accepted name of a
// matched image, or on a CRC listed in accept_crcs. Acceptance sends an ACK and loads the
// controller; refusal sends CAN CAN.
void xm_ctrl_done(sim_device* d, int64_t t) {
    sim_xm_rx& x = d->xm;
    std::string name;
    std::string image = x.data;
    bool known = false;
    for (const sim_pkg_ctrl& q : d->pkg.ctrls) {
        if (sim_padded_equal(x.data, q.image)) {
            name = q.name;
            image = q.image;
            known = true;
            break;
        }
    }
    uint32_t crc = sim_crc32(known ? image : strip_padding(x.data));
    bool accept = d->sc->accept_any;
    for (const std::string& n : d->sc->accept_names) accept = accept || (known && n == name);
    for (uint32_t c : d->sc->accept_crcs) accept = accept || c == crc;
    d->ctrl_images++;
    write_dump(d, "ctrl_" + std::to_string(d->ctrl_images), image);
    sim_trace(d->trace, "ctrl image %s crc32 %08X %ld blocks %s",
              known ? name.c_str() : "(not in package)", crc, x.blocks,
              accept ? "accepted" : "refused");
    trace_image_verdict(d, known);
    if (accept) {
        xm_answer(d, ACK, t);
        d->ctrl = sim_device::CTRL_LOADED;
    } else {
        int64_t at = t + ms_ns(d->sc->turnaround_ms);
        out(d, std::string(2, static_cast<char>(CAN)), at);
    }
    xm_end(d, accept ? "complete" : "refused");
}

// The EOT is ACKed first. When the scenario node gives a CRC or a target, the match is the CRC of
// the unpadded data (always true without a CRC), and the target comes from the scenario, then the
// package, then the current text. Otherwise the package image decides by padded equality. With
// neither, match stays false.
void xm_node_done(sim_device* d, int64_t t) {
    sim_xm_rx& x = d->xm;
    const sim_node& n = d->sc->nodes[static_cast<size_t>(x.node)];
    sim_node_state& st = d->nodes[static_cast<size_t>(x.node)];
    xm_answer(d, ACK, t);
    const sim_pkg_node* p = sim_package_node(d->pkg, node_name(n));
    bool match = false;
    std::string target;
    std::string image = x.data;
    if (n.has_crc || n.has_target) {
        match = !n.has_crc || sim_crc32(strip_padding(x.data)) == n.crc;
        target = n.has_target ? n.target : (p ? p->target_version : st.current);
    } else if (p) {
        match = sim_padded_equal(x.data, p->image);
        target = p->target_version;
        if (match) image = p->image;
    }
    st.images++;
    write_dump(d, x.label + "_" + std::to_string(st.images), image);
    // A configured after text replaces the reported version even when the image differs; without
    // one, only a matching image updates it.
    if (n.has_after) {
        st.current = n.after;
    } else if (match) {
        st.current = target;
    }
    sim_trace(d->trace, "node %s image %zu bytes %s, reports %s", x.label.c_str(), image.size(),
              match ? "matches" : "differs", sim_quote(st.current).c_str());
    trace_image_verdict(d, match);
    // The end mark "z\n" comes after the ACK's turnaround plus the simulated flash time, and only
    // when both the node and the scenario enable it.
    if (n.end_mark && d->sc->end_mark) {
        out(d, "z\n", t + ms_ns(d->sc->turnaround_ms) + ms_ns(d->sc->flash_ms));
    } else {
        sim_trace(d->trace, "node %s: no end mark", x.label.c_str());
    }
    xm_end(d, "complete");
}

// Called at 132 bytes: SOH, block number, its complement, 128 data bytes and a one-byte arithmetic
// checksum.
void xm_frame(sim_device* d, int64_t t) {
    sim_xm_rx& x = d->xm;
    x.in_frame = false;
    x.frames++;
    std::string& f = x.frame;
    long block_no = x.blocks + 1;
    // The cancel fires once per device, in the first fault-scoped transfer that reaches block
    // cancel_at. block_no counts accepted blocks plus one, so a resent frame for the same block
    // also qualifies.
    if (x.faults && d->sc->cancel_at > 0 && !d->cancel_done && block_no == d->sc->cancel_at) {
        d->cancel_done = true;
        sim_trace(d->trace, "xmodem %s cancel at block %ld", x.label.c_str(), block_no);
        out(d, std::string(2, static_cast<char>(CAN)), t + ms_ns(d->sc->turnaround_ms));
        xm_end(d, "cancelled");
        return;
    }
    if (x.faults && chance(d, d->sc->noise_pct)) {
        // Alters one data byte (offsets 3 to 130). XOR with a nonzero value always changes the
        // byte, so the checksum test below fails for this frame.
        size_t at = 3 + next_random(d) % 128;
        f[at] = static_cast<char>(f[at] ^ 0x5A);
        sim_trace(d->trace, "xmodem %s noise in frame %ld", x.label.c_str(), x.frames);
    }
    uint8_t blk = static_cast<uint8_t>(f[1]), cmp = static_cast<uint8_t>(f[2]);
    uint8_t sum = 0;
    for (size_t i = 3; i < 131; i++) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(f[i]));
    // A frame is intact when the complement equals 255 minus the block number and the 128 data
    // bytes sum, modulo 256, to the checksum byte; block 1, for instance, needs complement 254.
    bool intact = cmp == static_cast<uint8_t>(255 - blk) && sum == static_cast<uint8_t>(f[131]);
    // expect is a uint8_t, so it wraps from 255 to 0, following XMODEM numbering.
    if (intact && blk == x.expect) {
        x.data.append(f, 3, 128);
        x.blocks++;
        x.expect++;
        xm_answer(d, ACK, t);
        stream_faults_in_xmodem(d, true, t + ms_ns(d->sc->turnaround_ms));
    } else if (intact && blk == static_cast<uint8_t>(x.expect - 1) && x.blocks > 0) {
        sim_trace(d->trace, "xmodem %s repeated block %u", x.label.c_str(), blk);
        xm_answer(d, ACK, t);
    } else {
        x.naks++;
        sim_trace(d->trace, "xmodem %s NAK frame %ld (block %u, want %u%s)", x.label.c_str(),
                  x.frames, blk, x.expect, intact ? "" : ", damaged");
        xm_answer(d, NAK, t);
    }
    f.clear();
}

// Every byte refreshes last_byte for the watchdog. Inside a frame, bytes collect up to 132;
// between frames, SOH opens a frame, EOT finishes the transfer and CAN CAN cancels it.
void xm_feed(sim_device* d, uint8_t b, int64_t t) {
    sim_xm_rx& x = d->xm;
    x.last_byte = t;
    if (x.in_frame) {
        x.frame += static_cast<char>(b);
        if (x.frame.size() == 132) xm_frame(d, t);
        return;
    }
    // The sender cancels with two CAN in a row; a lone one is line noise.
    if (x.can_seen) {
        x.can_seen = false;
        if (b == CAN) {
            xm_end(d, "cancelled by the sender (CAN CAN)");
            return;
        }
        sim_trace(d->trace, "xmodem %s lone CAN ignored", x.label.c_str());
    }
    if (b == SOH) {
        bool first = !x.started;
        x.started = true;
        x.in_frame = true;
        x.frame.assign(1, static_cast<char>(b));
        // Only the first SOH arms the watchdog, which then rearms itself. Setting started also
        // stops the start-NAK timers.
        if (first) xm_watchdog(d, t + kFrameGapNs);
        return;
    }
    if (b == EOT) {
        sim_trace(d->trace, "xmodem %s EOT, %zu bytes", x.label.c_str(), x.data.size());
        if (x.node < 0) {
            xm_ctrl_done(d, t);
        } else {
            xm_node_done(d, t);
        }
        return;
    }
    if (b == CAN) {
        x.can_seen = true;
        return;
    }
    // Any other byte between frames is traced and discarded.
    sim_trace(d->trace, "xmodem %s stray byte 0x%02X", x.label.c_str(), b);
}

// ---- console and boot commands ----

void send_text(sim_device* d, const char* what, const std::string& text, int64_t at) {
    // Empty texts are neither traced nor sent, so an unset reply means no answer.
    if (text.empty()) return;
    sim_trace(d->trace, "send %s %s", what, sim_quote(text).c_str());
    out(d, text, at);
}

// code1 is recognised in any lock state, even on an open console, and restarts the unlock
// sequence. A busy setting at the code1, code2 or console stage sends the busy text and falls back
// to waiting for code1. A wrong code2 returns to LOCK_CODE1 without an answer. Lines on an open
// console are only traced.
void console_line(sim_device* d, const std::string& line, int64_t t) {
    const sim_scenario& sc = *d->sc;
    if (line == sc.code1) {
        if (sc.busy == SIM_BUSY_CODE1) {
            sim_trace(d->trace, "code1 ok, busy");
            send_text(d, "busy", sc.busy_text, t);
            d->lock = sim_device::LOCK_CODE1;
        } else {
            sim_trace(d->trace, "code1 ok");
            send_text(d, "code1 reply", sc.code1_reply, t);
            d->lock = sim_device::LOCK_CODE2;
        }
        stream_faults_at(d, sim_fault_place::CONSOLE, t);
        return;
    }
    if (d->lock == sim_device::LOCK_CODE2) {
        if (line != sc.code2) {
            sim_trace(d->trace, "code2 wrong %s", sim_quote(line).c_str());
            d->lock = sim_device::LOCK_CODE1;
            return;
        }
        if (sc.busy == SIM_BUSY_CODE2) {
            sim_trace(d->trace, "code2 ok, busy");
            send_text(d, "busy", sc.busy_text, t);
            d->lock = sim_device::LOCK_CODE1;
            return;
        }
        sim_trace(d->trace, "code2 ok");
        int64_t at = t + ms_ns(sc.console_delay_ms);
        send_text(d, "console", sc.console_text, at);
        d->lock = sim_device::LOCK_OPEN;
        if (sc.endless_console) {
            sim_trace(d->trace, "endless console starts");
            // The counter is shared by the generator's copies, so the lines are numbered 1, 2, 3
            // and so on.
            auto n = std::make_shared<long>(0);
            stream_begin(d, "endless console",
                         endless([n] { return "console line " + std::to_string(++*n) + "\r\n"; }),
                         at, 0);
            // The endless console returns before the busy check, so the busy text never follows
            // it.
            return;
        }
        if (sc.busy == SIM_BUSY_CONSOLE) {
            send_text(d, "busy", sc.busy_text, at);
            d->lock = sim_device::LOCK_CODE1;
        }
        return;
    }
    if (d->lock == sim_device::LOCK_CODE1) {
        sim_trace(d->trace, "code1 wrong %s", sim_quote(line).c_str());
        return;
    }
    if (line == "resetall 5 wait reset") {
        sim_trace(d->trace, "resetall");
        return;
    }
    sim_trace(d->trace, "console line %s", sim_quote(line).c_str());
}

// An 8-byte payload holds the address and sub-address as big-endian 32-bit values and is matched
// in full; for example, 00 00 01 02 00 00 00 03 gives address 0x102 and sub-address 3. Other
// payloads match their first two bytes against the low bytes of each node's values. Returns the
// first matching index, or -1.
int find_node(const sim_device* d, const std::string& payload) {
    uint32_t addr, sub;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    if (payload.size() == 8) {
        addr = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        sub = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
        for (size_t i = 0; i < d->sc->nodes.size(); i++)
            if (d->sc->nodes[i].addr == addr && d->sc->nodes[i].sub_addr == sub)
                return static_cast<int>(i);
    } else {
        addr = p[0];
        sub = p[1];
        for (size_t i = 0; i < d->sc->nodes.size(); i++)
            if ((d->sc->nodes[i].addr & 0xFFu) == addr && (d->sc->nodes[i].sub_addr & 0xFFu) == sub)
                return static_cast<int>(i);
    }
    return -1;
}

// A configured reply is sent verbatim. Otherwise the reply is the prefix, one line per node with
// its tag and current version, then "z\n".
std::string inventory_reply(const sim_device* d) {
    const sim_scenario& sc = *d->sc;
    if (sc.has_inventory_reply) return sc.inventory_reply;
    std::string r = sc.inventory_prefix;
    for (size_t i = 0; i < sc.nodes.size(); i++)
        r += node_tag(sc, sc.nodes[i]) + d->nodes[i].current + "\n";
    return r + "z\n";
}

// Every command is ignored until the console is open. Commands r, v, F, u and s are checked
// against the controller state; all others need a loaded controller image.
void boot_command(sim_device* d, char letter, const std::string& payload, int64_t t) {
    const sim_scenario& sc = *d->sc;
    if (payload.empty()) {
        sim_trace(d->trace, "cmd %c", letter);
    } else {
        sim_trace(d->trace, "cmd %c %s", letter, hex_bytes(payload).c_str());
    }
    if (d->lock != sim_device::LOCK_OPEN) {
        sim_trace(d->trace, "ignored: console locked");
        return;
    }
    // A pending reset becomes the running boot loader lazily, at the first command at or after
    // boot_at.
    if (d->ctrl == sim_device::CTRL_BOOTING && t >= d->boot_at) d->ctrl = sim_device::CTRL_BOOT;
    bool boot = d->ctrl == sim_device::CTRL_BOOT;
    bool loaded = d->ctrl == sim_device::CTRL_LOADED;
    switch (letter) {
        case 'r':
            // Any command before boot_delay_ms has passed still sees CTRL_BOOTING and is refused
            // as having no boot loader.
            d->ctrl = sim_device::CTRL_BOOTING;
            d->boot_at = t + ms_ns(sc.boot_delay_ms);
            return;
        case 'v':
            if (!boot) {
                sim_trace(d->trace, "ignored: boot loader not running");
            } else {
                if (sc.boot_silent) {
                    sim_trace(d->trace, "boot loader silent");
                } else {
                    send_text(d, "boot", sc.boot_reply, t);
                }
                stream_faults_at(d, sim_fault_place::BOOT, t);
            }
            return;
        case 'F':
            if (!boot) sim_trace(d->trace, "ignored: boot loader not running");
            return;
        case 'u':
            if (!boot) {
                sim_trace(d->trace, "ignored: boot loader not running");
                return;
            }
            xm_begin(d, -1, t);
            return;
        case 's':
            // Starting works from the boot loader or with a loaded image.
            if (!loaded && !boot) {
                sim_trace(d->trace, "ignored: no controller firmware");
                return;
            }
            d->ctrl = sim_device::CTRL_STARTED;
            sim_trace(d->trace, "firmware started");
            return;
        default:
            break;
    }
    if (!loaded) {
        sim_trace(d->trace, "ignored: no controller image loaded");
        return;
    }
    switch (letter) {
        case 'P':
            if (sc.protocol_silent) {
                sim_trace(d->trace, "protocol query unanswered");
            } else if (sc.has_protocol_reply) {
                send_text(d, "protocol", sc.protocol_reply, t);
            } else {
                char buf[16];
                // For example, protocol 1 gives "P01\nz\n".
                std::snprintf(buf, sizeof buf, "P%02X\nz\n", sc.protocol);
                send_text(d, "protocol", buf, t);
            }
            return;
        case 'A':
            send_text(d, "inventory", inventory_reply(d), t);
            return;
        case 'Y': {
            int i = find_node(d, payload);
            if (i < 0) {
                sim_trace(d->trace, "no node at that address");
                // A lone 'n' tells the sender there is no such node.
                out(d, "n", t);
                return;
            }
            const sim_node& n = sc.nodes[static_cast<size_t>(i)];
            sim_node_state& st = d->nodes[static_cast<size_t>(i)];
            // The per-node answer and delay lists are indexed by request count, and their last
            // entry repeats. With answers {-1,'k'}, the first Y gets no answer and every later one
            // gets 'k'. A negative answer still counts the request.
            size_t k = std::min(st.y_requests, n.y_answers.size() - 1);
            const int delay_ms = n.y_delays_ms[std::min(st.y_requests, n.y_delays_ms.size() - 1)];
            st.y_requests++;
            int ans = n.y_answers[k];
            if (ans < 0) {
                sim_trace(d->trace, "node %s does not answer", node_label(sc, n).c_str());
                return;
            }
            if (delay_ms > 0)
                sim_trace(d->trace, "node %s answers '%c' after %d ms", node_label(sc, n).c_str(),
                          ans, delay_ms);
            else
                sim_trace(d->trace, "node %s answers '%c'", node_label(sc, n).c_str(), ans);
            // The receiver opens now; its first NAK follows the late answer.
            const int64_t answer_at = t + ms_ns(delay_ms);
            out_byte(d, static_cast<uint8_t>(ans), answer_at);
            // A 'k' opens reception at the answer's time, so the first start NAK follows one
            // turnaround after a late answer.
            if (ans == 'k') xm_begin(d, i, answer_at);
            return;
        }
        case 'V': {
            int i = find_node(d, payload);
            if (i < 0) {
                sim_trace(d->trace, "no node at that address");
                return;
            }
            const sim_node& n = sc.nodes[static_cast<size_t>(i)];
            if (n.v_silent) {
                sim_trace(d->trace, "node %s does not answer", node_label(sc, n).c_str());
                return;
            }
            send_text(d, "version",
                      node_tag(sc, n) + d->nodes[static_cast<size_t>(i)].current + "\n", t);
            return;
        }
        default:
            sim_trace(d->trace, "unknown command");
            return;
    }
}

void text_byte(sim_device* d, uint8_t b, int64_t t) {
    // Boot command frames are recognised anywhere in the console stream.
    if (b == static_cast<uint8_t>(kPrefix[d->prefix_pos])) {
        if (++d->prefix_pos == kPrefixLen) {
            d->prefix_pos = 0;
            d->mode = sim_device::IN_LETTER;
            d->line.clear();
            d->soh_run = 0;
            return;
        }
    } else {
        // On a mismatch the match restarts, and a 'B' counts as a fresh first prefix byte, so
        // "BBOOT_GW_COMMAND:" is still recognised.
        d->prefix_pos = b == 'B' ? 1 : 0;
    }
    // Three ctrl-A in a row stop a running application or started firmware; ctrl-A followed by
    // ctrl-C is only traced. Bytes of a partial prefix match fall through and also land in line.
    if (b == 0x01) {
        if (++d->soh_run == 3) {
            d->soh_run = 0;
            sim_trace(d->trace, "stop");
            if (d->ctrl == sim_device::CTRL_APP || d->ctrl == sim_device::CTRL_STARTED)
                d->ctrl = sim_device::CTRL_STOPPED;
        }
        return;
    }
    if (b == 0x03 && d->soh_run == 1) {
        d->soh_run = 0;
        sim_trace(d->trace, "ctrl-a ctrl-c");
        return;
    }
    d->soh_run = 0;
    // CR, LF or both end a line. Empty lines are skipped, so CRLF yields one line.
    if (b == '\r' || b == '\n') {
        if (!d->line.empty()) console_line(d, d->line, t);
        d->line.clear();
        return;
    }
    // Only printable ASCII is kept, up to 256 characters; everything else is dropped.
    if (b >= 0x20 && b < 0x7F && d->line.size() < 256) d->line += static_cast<char>(b);
}

// Counts all bytes under scope ANY; otherwise it counts only bytes inside a fault-scoped transfer.
// Each limit triggers once per device, on the first counted byte past it: silence_after 100
// silences at the 101st. A negative limit disables it.
void count_byte(sim_device* d) {
    const sim_scenario& sc = *d->sc;
    bool in_scope = sc.fault_in.kind == sim_fault_scope::ANY || (d->xm.active && d->xm.faults);
    if (!in_scope) return;
    d->scoped_bytes++;
    if (sc.silence_after >= 0 && !d->silence_done && d->scoped_bytes > sc.silence_after) {
        d->silence_done = true;
        d->silent = true;
        sim_trace(d->trace, "silence after %ld bytes", sc.silence_after);
    }
    if (sc.drop_after >= 0 && !d->drop_done && d->scoped_bytes > sc.drop_after) {
        d->drop_done = true;
        d->want_drop = true;
        sim_trace(d->trace, "drop after %ld bytes", sc.drop_after);
    }
}

}  // namespace

// The package is loaded only when a path is given, and init returns false if loading fails. Every
// node starts out reporting its scenario text as its version. The mkdir result is not checked.
bool sim_device_init(sim_device* d, sim_scenario* sc, std::string* err) {
    d->sc = sc;
    if (!sc->package_path.empty() && !sim_package_load(sc->package_path, &d->pkg, err))
        return false;
    sim_scenario_assign_addresses(sc);
    d->nodes.assign(sc->nodes.size(), sim_node_state{});
    for (size_t i = 0; i < sc->nodes.size(); i++) d->nodes[i].current = sc->nodes[i].text;
    // Seeds the xorshift state from the scenario; a zero seed gives state 1.
    d->rng = sc->seed * 0x9E3779B97F4A7C15ull + 1;
    if (!d->dump_dir.empty()) mkdir(d->dump_dir.c_str(), 0777);
    return true;
}

// Resets only per-connection state. The controller state, node versions, fault done flags and
// pending flags persist across runs. scoped_bytes resets only under scope ANY, so scoped counts
// otherwise accumulate across runs.
void sim_device_run_start(sim_device* d, int run) {
    d->lock = sim_device::LOCK_CODE1;
    d->mode = sim_device::IN_TEXT;
    d->prefix_pos = 0;
    d->line.clear();
    d->payload.clear();
    d->soh_run = 0;
    d->silent = false;
    d->want_drop = false;
    d->run_bytes = 0;
    d->streaming.clear();
    d->stream_sent = 0;
    if (d->sc->fault_in.kind == sim_fault_scope::ANY) d->scoped_bytes = 0;
    sim_trace(d->trace, "run %d start", run);
}

// Ends any open reception and drops all pending timers, so nothing from this run fires during the
// next one.
void sim_device_run_end(sim_device* d) {
    if (!d->streaming.empty())
        sim_trace(d->trace, "%s ended, %ld bytes sent", d->streaming.c_str(), d->stream_sent);
    xm_end(d, "interrupted: the line closed");
    d->timers.clear();
    sim_trace(d->trace, "run end, %ld bytes received", d->run_bytes);
}

// run_bytes counts every byte, even ignored ones. count_byte runs before the silence and drop
// checks, so the byte that crosses a threshold is itself discarded.
void sim_device_feed(sim_device* d, uint8_t b, int64_t t) {
    d->run_bytes++;
    if (!d->streaming.empty()) return;
    count_byte(d);
    if (d->silent || d->want_drop) return;
    switch (d->mode) {
        case sim_device::IN_XMODEM:
            xm_feed(d, b, t);
            return;
        case sim_device::IN_TEXT:
            text_byte(d, b, t);
            return;
        case sim_device::IN_LETTER:
            d->letter = static_cast<char>(b);
            d->payload.clear();
            // Only Y and V carry a payload; its length comes from sim_payload_len of the scenario.
            if (b == 'Y' || b == 'V') {
                d->mode = sim_device::IN_PAYLOAD;
                return;
            }
            d->mode = sim_device::IN_TEXT;
            boot_command(d, d->letter, "", t);
            return;
        case sim_device::IN_PAYLOAD:
            d->payload += static_cast<char>(b);
            if (d->payload.size() == static_cast<size_t>(sim_payload_len(*d->sc))) {
                d->mode = sim_device::IN_TEXT;
                boot_command(d, d->letter, d->payload, t);
            }
            return;
    }
}

int64_t sim_device_next_timer(const sim_device* d) {
    return d->timers.empty() ? INT64_MAX : d->timers.begin()->first;
}

namespace {

// Fires the timers due before `limit` (or at it, when `inclusive`), each
// with its own due time, also those that firing one adds.
void fire_timers(sim_device* d, int64_t limit, bool inclusive) {
    // Each timer is removed before its callback runs, so a callback can add timers, and any added
    // ones due before the limit fire in this same loop. While silent or streaming, due timers are
    // discarded unfired. event_ns stamps the trace lines with the timer's own due time.
    while (!d->timers.empty() &&
           (d->timers.begin()->first < limit || (inclusive && d->timers.begin()->first == limit))) {
        auto it = d->timers.begin();
        int64_t at = it->first;
        auto fn = std::move(it->second);
        d->timers.erase(it);
        if (d->silent || !d->streaming.empty()) continue;
        if (d->trace) d->trace->event_ns = at;
        fn(at);
        if (d->trace) d->trace->event_ns = -1;
    }
}

}  // namespace

// Fires timers due at now as well as those before it.
void sim_device_tick(sim_device* d, int64_t now) {
    fire_timers(d, now, true);
}

// Stops short of t, so the byte arriving at t is fed before timers due at that same instant.
void sim_device_tick_before(sim_device* d, int64_t t) {
    fire_timers(d, t, false);
}
