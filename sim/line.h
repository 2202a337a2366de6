// The simulator's end of the line: a pseudo-terminal (the serial link) or a
// TCP connection on loopback, IPv4 or IPv6 (the telnet link), with 0xFF handling and
// optional pacing of both directions at a baud rate.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "sim/trace.h"

struct sim_line {
    enum kind { PTY, TCP } kind = PTY;
    int listen_fd = -1;  // TCP: the listening socket
    int fd = -1;         // TCP: the connection; PTY: the master side
    bool connected = false;
    // TCP: when the connection was last read until nothing was left (at
    // first, when it was accepted); whatever is read later arrived after it.
    int64_t read_ns = 0;
    std::string name;  // the slave path, or "127.0.0.1:PORT" ("[::1]:PORT" on IPv6)

    sim_trace_log* trace = nullptr;  // the gateway's trace
    bool undouble_in = true;         // 0xFF 0xFF on input is one 0xFF
    bool ff_pending = false;
    int64_t byte_ns = 0;  // line time of one byte (10 bits); 0 = unpaced

    // Bytes with the time they have fully arrived (input) or may leave (output).
    std::deque<std::pair<int64_t, uint8_t>> in_q;
    int64_t in_free = 0;
    std::deque<std::pair<int64_t, uint8_t>> out_q;
    int64_t out_free = 0;
    bool out_blocked = false;
    long bytes_in = 0, bytes_out = 0;
    // PTY: the speed the peer set, as last traced (it starts at 115200).
    long line_baud = 115200;

    // An endless output that follows the queued bytes: pieces taken from
    // `more` (at most that many bytes), sent as they are (no 0xFF doubling).
    // With `stream_every_ns` one byte leaves every that often, starting at
    // `stream_next`; without, as fast as the line takes them.
    std::function<std::string(size_t max)> stream_more;
    int64_t stream_next = 0;
    int64_t stream_every_ns = 0;
    bool stream_queued = false;  // out_q holds stream bytes only
    long stream_sent = 0;
};

// Creates a raw pseudo-terminal; the slave is not held open, so the peer's
// close is seen as a hang-up. False with a message in `err` on failure.
bool sim_line_open_pty(sim_line* l, std::string* err);
// Listens on host:port (0 = any free port). The host is a loopback address
// or a name for one ("127.0.0.1", "::1", "localhost"); a name listens on the
// first of its loopback addresses that can be bound.
bool sim_line_open_tcp(sim_line* l, const std::string& host, int port, std::string* err);

// PTY: true once a peer has the slave open. TCP: accepts a waiting client.
bool sim_line_poll_peer(sim_line* l);
// Reads what the peer sent and queues it with its arrival times: on TCP from
// the time the kernel received it, otherwise from `now`. False when the peer
// went away.
bool sim_line_read(sim_line* l, int64_t now);
// Queues device bytes (doubling 0xFF on TCP) that may leave at `not_before`.
void sim_line_send(sim_line* l, const std::string& bytes, int64_t not_before);
// Pops the next device byte whose arrival time has come (after undoing the
// 0xFF doubling); false when there is none yet.
bool sim_line_next_byte(sim_line* l, int64_t now, uint8_t* b, int64_t* at);
// Writes the bytes that are due; returns the time to write again
// (INT64_MAX when nothing waits). A paced line's bytes leave in batches that
// span at most a millisecond of line time: the batch is written when its last
// byte is due, so no byte is early and none is more than that late. False in
// `*ok` when the peer went away.
int64_t sim_line_flush(sim_line* l, int64_t now, bool* ok);
// Starts the endless output of the current run (see sim_line above).
void sim_line_stream(sim_line* l, std::function<std::string(size_t max)> more, int64_t start,
                     int64_t every_ns);
// Ends the current peer's connection (TCP) and forgets queued bytes.
void sim_line_disconnect(sim_line* l);
// Closes everything (the PTY disappears).
void sim_line_close(sim_line* l);
