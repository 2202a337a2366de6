// The link to the gateway console: one interface, implemented by the serial
// port, the TCP (telnet) connection, the RFC 2217 connection to a device
// server and the tests' scripted fake. The code
// that talks to the gateway is handed a Link and never knows which one it is.
//
// A link belongs to one run. It carries the run's clock, on which its read
// time-outs and every pause between reads and writes are measured, and the
// reporter of the run, where everything that talks over the link tells what
// it does (util/report.h).
//
// Time-outs are milliseconds. The real links send every byte 0xFF as
// 0xFF 0xFF; the telnet and RFC 2217 links undo the doubling on input. Both read
// ahead into a buffer of their own, so that reading one byte at a time costs
// no system call per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "link/rx_buffer.h"
#include "util/clock.h"
#include "util/report.h"
#include "util/result.h"
#include "util/stop.h"

namespace kestro {

enum class LinkError {
    read,   // the read failed
    write,  // the write failed
    open,   // the link could not be opened (reported)
};

// Bytes moved by a read or write, or what failed.
using IoResult = Result<size_t, LinkError>;

// The number the protocol messages show for a read or write: the byte count,
// or -1 for a failure.
inline int io_code(const IoResult& r) {
    return r ? static_cast<int>(*r) : -1;
}

// How long and how much a wait for a quiet line may take before the gateway
// counts as one that keeps sending (see QuietWait). No healthy gateway comes
// near these: its longest answer to a command is the 1 KiB inventory reply,
// and the longest pause the protocol allows is 4 s.
struct WaitLimits {
    int32_t deadline_ms = 10000;
    size_t byte_budget = 16 * 1024;
};

// The two ways out of a read or write besides a value: a stop requested by a
// signal (RunAbort::interrupted, at the call's start or end) and a link that
// is gone (RunAbort::link_lost: the peer closed, the device went away). Both
// are thrown, not returned: no caller can do anything about them but stop.
class Link {
   public:
    static constexpr int default_read_timeout_ms = 200;

    Link(Reporter& report, Clock& clock) : report_(&report), clock_(&clock) {}
    virtual ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    Reporter& report() const { return *report_; }
    Clock& clock() const { return *clock_; }

    // Reads up to buf.size() bytes. Returns once the buffer is full or the
    // read time-out has passed since the call began, with what arrived
    // (0: nothing came), also while bytes keep coming.
    IoResult read(std::span<uint8_t> buf) {
        check_stop();
        size_t got = rx_.take(buf);
        if (got == buf.size()) return got;
        IoResult r = do_read(buf.subspan(got));
        check_stop();
        if (!r) return got > 0 ? IoResult(got) : r;
        return got + *r;
    }
    // Writes all the bytes; the count taken (short only when a link says so).
    IoResult write(std::span<const uint8_t> bytes) {
        check_stop();
        IoResult r = do_write(bytes);
        if (r) bytes_written_ += *r;
        return r;
    }
    // A negative value restores the default of 200 ms.
    virtual void set_read_timeout(int ms) = 0;
    virtual int read_timeout() const = 0;
    // The device path or the address text.
    virtual std::string_view name() const = 0;
    // Closes the link ("Closing ..."); again or from the destructor it does
    // nothing. Reads and writes on a closed link fail.
    virtual void close() = 0;

    // Called right before the command that starts an XMODEM transfer, while
    // the line is quiet. A link to a device server that can do so empties the
    // server's buffers here, so that nothing stale meets the transfer; the
    // other links have nothing to do.
    virtual void before_transfer() {}

    // Every byte that came in on the line so far, also those that carry no
    // data (telnet commands): a line that brings only those is not quiet.
    uint64_t line_bytes() const { return line_bytes_; }
    // Every byte written to the line so far (before any 0xFF doubling).
    uint64_t bytes_written() const { return bytes_written_; }

    void set_wait_limits(const WaitLimits& limits) { limits_ = limits; }
    const WaitLimits& wait_limits() const { return limits_; }

    // One byte; 1 with the byte, 0 on time-out. A byte read ahead is handed
    // out here, without a call into the link.
    IoResult read_byte(uint8_t& c) {
        if (!rx_.empty() && !stop_pending()) {
            c = rx_.next();
            return size_t{1};
        }
        return read(std::span<uint8_t>(&c, 1));
    }
    IoResult write(std::string_view text) {
        return write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    // The bytes read ahead and not yet handed out, for a caller that looks
    // at them in one go; consume_read_ahead(n) takes the first n.
    std::span<const uint8_t> read_ahead() const { return rx_.pending(); }
    void consume_read_ahead(size_t n) { rx_.skip(n); }

   protected:
    virtual IoResult do_read(std::span<uint8_t> buf) = 0;
    virtual IoResult do_write(std::span<const uint8_t> bytes) = 0;
    void count_line_bytes(size_t n) { line_bytes_ += n; }
    // Bytes read ahead of the caller; links that read from the system in
    // chunks keep the rest here, and read() hands them out first.
    RxBuffer rx_;

   private:
    Reporter* report_;
    Clock* clock_;
    uint64_t line_bytes_ = 0;
    uint64_t bytes_written_ = 0;
    WaitLimits limits_;
};

inline int effective_timeout(int ms) {
    return ms < 0 ? Link::default_read_timeout_ms : ms;
}

}  // namespace kestro
