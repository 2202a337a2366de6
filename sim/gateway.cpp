#include "sim/gateway.h"

#include <sys/epoll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <utility>

namespace {

// A pseudo-terminal without an inotify watch is looked at this often while no
// peer has it, at multiples of this time on the clock, so that one wake-up of
// the event loop looks at every gateway that waits.
constexpr int64_t kPeerPollNs = 2000000;

// Keeps the gateway's entry in the event loop's epoll set in step with its
// line: the connection (and its writability while output is held back), or
// the listening socket between runs, or nothing.
void watch_line(sim_gateway* g) {
    int fd = -1;
    uint32_t events = 0;
    if (g->line.connected) {
        fd = g->line.fd;
        events = EPOLLIN | (g->line.out_blocked ? EPOLLOUT : 0u);
    } else if (g->line.kind == sim_line::TCP && g->line.listen_fd >= 0) {
        fd = g->line.listen_fd;
        events = EPOLLIN;
    }
    if (fd == g->watched_fd && events == g->watched_events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = g;
    if (fd != g->watched_fd) {
        if (g->watched_fd >= 0) epoll_ctl(g->epoll_fd, EPOLL_CTL_DEL, g->watched_fd, nullptr);
        if (fd >= 0) epoll_ctl(g->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    } else {
        epoll_ctl(g->epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    }
    g->watched_fd = fd;
    g->watched_events = events;
}

// Before a descriptor closes: a later one with the same number is new.
void unwatch(sim_gateway* g) {
    if (g->watched_fd >= 0) epoll_ctl(g->epoll_fd, EPOLL_CTL_DEL, g->watched_fd, nullptr);
    g->watched_fd = -1;
    g->watched_events = 0;
}

void unwatch_opens(sim_gateway* g) {
    if (g->open_watch >= 0) inotify_rm_watch(g->inotify_fd, g->open_watch);
    g->open_watch = -1;
}

void close_line(sim_gateway* g) {
    unwatch(g);
    unwatch_opens(g);
    sim_line_close(&g->line);
    g->closed = true;
}

// Hands every byte read so far to the device at its arrival time, after the
// device's timers that come before it; stops at a byte that drops the line.
void feed_input(sim_gateway* g) {
    uint8_t b;
    int64_t at;
    while (!g->dev.want_drop && sim_line_next_byte(&g->line, INT64_MAX, &b, &at)) {
        sim_device_tick_before(&g->dev, at);
        g->trace.event_ns = at;
        sim_device_feed(&g->dev, b, at);
        g->trace.event_ns = -1;
        if (g->dev.want_drop) g->drop_at = at;
    }
}

void device_run_end(sim_gateway* g) {
    g->dev.stream_sent = g->line.stream_sent;
    sim_device_run_end(&g->dev);
}

void run_done(sim_gateway* g) {
    g->runs_done++;
    if (!sim_gateway_serving(g) && !g->closed) close_line(g);
}

// The peer went away. Bytes already on their way still reach the device (a
// command written just before the peer closed is seen).
void end_run(sim_gateway* g) {
    feed_input(g);
    device_run_end(g);
    unwatch(g);
    sim_line_disconnect(&g->line);
    run_done(g);
}

// The device dropped the line: TCP closes the connection, a pseudo-terminal
// closes for good (a new run would need a new path).
void drop_line(sim_gateway* g) {
    device_run_end(g);
    unwatch(g);
    if (g->line.kind == sim_line::TCP) {
        sim_line_disconnect(&g->line);
    } else {
        sim_trace(&g->trace, "pseudo-terminal closed");
        unwatch_opens(g);
        sim_line_close(&g->line);
        g->line_gone = true;
    }
    run_done(g);
}

// A paced line, or XMODEM answers after a turnaround, keep their times to the
// microsecond; an endless output needs no such care.
bool exact_times(const sim_gateway* g) {
    return (g->line.byte_ns > 0 || g->sc.turnaround_ms > 0) && g->dev.streaming.empty();
}

}  // namespace

sim_gateway::~sim_gateway() {
    sim_line_close(&line);
}

void sim_gateway_wire(sim_gateway* g, bool telnet, bool raw_input, int epoll_fd) {
    g->epoll_fd = epoll_fd;
    g->dev.trace = &g->trace;
    g->line.trace = &g->trace;
    g->line.undouble_in = !(raw_input && !telnet);
    if (g->sc.baud > 0)
        g->line.byte_ns = static_cast<int64_t>(1e10 / static_cast<double>(g->sc.baud) + 0.5);
    sim_line* line = &g->line;
    g->dev.send = [line](const std::string& bytes, int64_t at) { sim_line_send(line, bytes, at); };
    g->dev.stream = [line](std::function<std::string(size_t)> more, int64_t start,
                           int64_t every_ns) {
        sim_line_stream(line, std::move(more), start, every_ns);
    };
    g->dev.telnet = telnet;
    watch_line(g);
}

void sim_gateway_watch_opens(sim_gateway* g, int inotify_fd) {
    if (g->line.kind != sim_line::PTY || inotify_fd < 0) return;
    g->inotify_fd = inotify_fd;
    g->open_watch = inotify_add_watch(inotify_fd, g->line.name.c_str(), IN_OPEN);
}

void sim_gateway_opened(sim_gateway* g, int64_t now) {
    g->wake = std::min(g->wake, now);
}

bool sim_gateway_serving(const sim_gateway* g) {
    return !g->closed && !g->line_gone && (g->runs == 0 || g->runs_done < g->runs);
}

void sim_gateway_serve(sim_gateway* g, int64_t now) {
    g->wake = INT64_MAX;
    g->wake_exact = false;
    if (!sim_gateway_serving(g)) return;
    sim_line* l = &g->line;
    if (!l->connected) {
        if (!sim_line_poll_peer(l)) {
            if (l->kind == sim_line::PTY && g->open_watch < 0)
                g->wake = (now / kPeerPollNs + 1) * kPeerPollNs;
            watch_line(g);
            return;
        }
        sim_device_run_start(&g->dev, ++g->run);
    }
    feed_input(g);
    bool ok;
    if (g->dev.want_drop) {
        // The bytes due before the drop still leave; the device's timers
        // after it never fire.
        int64_t next = sim_line_flush(l, std::min(now, g->drop_at), &ok);
        if (!ok) {
            end_run(g);
        } else if (now >= g->drop_at) {
            drop_line(g);
        } else {
            g->wake = std::min(next, g->drop_at);
            g->wake_exact = exact_times(g);
            watch_line(g);
            return;
        }
        g->wake = now;  // the next peer, or the end
        return;
    }
    sim_device_tick(&g->dev, now);
    int64_t next = sim_line_flush(l, now, &ok);
    if (!ok) {
        end_run(g);
        g->wake = now;
        return;
    }
    g->wake = std::min(next, sim_device_next_timer(&g->dev));
    g->wake_exact = g->wake != INT64_MAX && exact_times(g);
    watch_line(g);
}

void sim_gateway_ready(sim_gateway* g, uint32_t events, int64_t now) {
    g->wake = now;
    if (!g->line.connected || !(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    // A hang-up on the master ends the run even when the peer has already
    // opened the slave again: that is the next run.
    bool hung_up = g->line.kind == sim_line::PTY && (events & EPOLLHUP);
    if (!sim_line_read(&g->line, now) || hung_up) end_run(g);
}

void sim_gateway_stop(sim_gateway* g, bool terminated) {
    if (g->line.connected) device_run_end(g);
    if (terminated && sim_gateway_serving(g)) sim_trace(&g->trace, "terminated");
    if (!g->closed) close_line(g);
}
