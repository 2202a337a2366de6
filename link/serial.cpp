// Serial link to the gateway console: 8N1 at the line settings' speed, with
// RTS/CTS flow control or none (115200 baud and RTS/CTS by default).
//
// Reads block in the terminal driver for at most one VTIME poll of 0.2 s;
// the link's read time-out is counted from the start of a read call and is
// only looked at after such a quiet poll. Every 0xFF written goes out twice.
#include "link/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/abort.h"
#include "util/clock.h"
#include "util/stop.h"

namespace kestro {

namespace {

// The errors of a device that has gone: an unplugged USB adapter, a closed
// pseudo-terminal master.
bool device_gone(int err) {
    return err == EIO || err == ENXIO || err == ENODEV;
}

// After a quiet read: is the line hung up (the pseudo-terminal master
// closed, the adapter gone) rather than quiet?
bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

[[noreturn]] void lost(int err) {
    throw RunAbort::link_lost(strerror(err));
}

// Any other failure of the line is the end of it too: the system's reason in
// the perror form first, then the run ends as for a device that went away.
[[noreturn]] void failed(Reporter& report, const char* call, int err) {
    report.system_error(call, err);
    lost(err);
}

// Writes all bytes, continuing behind what a partial write took.
void write_all(Reporter& report, int fd, const uint8_t* bytes, size_t m) {
    size_t done = 0;
    while (done < m) {
        ssize_t r = ::write(fd, bytes + done, m - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The driver's output queue is full (or flow control holds
                // it): wait until it takes bytes again, or a stop is
                // requested (during the clean-up: until a signal gives it up).
                pollfd p[2] = {{fd, POLLOUT, 0}, {stop_wakeup_fd(), POLLIN, 0}};
                if (poll(p, 2, -1) >= 0 || errno == EINTR) {
                    if (in_cleanup() && (p[1].revents & POLLIN)) consume_stop_wakeups();
                    check_stop();
                    continue;
                }
            }
            if (device_gone(errno)) lost(errno);
            failed(report, "phys_rs232_write", errno);
        }
        done += static_cast<size_t>(r);
    }
}

// The rates termios names from 1200 baud up, with their constants.
struct Rate {
    uint32_t baud;
    speed_t constant;
};
constexpr Rate rates[] = {
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

std::optional<speed_t> SerialLink::speed_constant(uint32_t baud) {
    for (const Rate& r : rates)
        if (r.baud == baud) return r.constant;
    return std::nullopt;
}

bool SerialLink::setup(int fd, Reporter& report, const LineSettings& line) {
    std::optional<speed_t> speed = speed_constant(line.baud);
    if (!speed) {
        report.error(ErrorKind::link, "serial speed %u is not a standard rate\n", line.baud);
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        report.system_error("phys_rs232_setup tcgetattr");
        return false;
    }
    tio.c_iflag = IGNBRK;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    // Exactly these control bits: no CLOCAL, no parity, one stop bit, no
    // HUPCL; RTS/CTS unless the line has no flow control.
    tio.c_cflag = *speed | CS8 | CREAD;
    if (line.flow == FlowControl::rtscts) tio.c_cflag |= CRTSCTS;
    tio.c_cc[VTIME] = 2;  // a read waits at most 0.2 s for its first byte
    tio.c_cc[VMIN] = 0;

    report.info("Flushing device...\n");
    if (tcflush(fd, TCIFLUSH) != 0) {
        report.system_error("phys_rs232_setup flush");
        return false;
    }
    report.info("Setting attributes...\n");
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        report.system_error("phys_rs232_setup tcsetattr");
        return false;
    }
    return true;
}

Result<std::unique_ptr<SerialLink>, LinkError> SerialLink::open(std::string path,
                                                                const LineSettings& line,
                                                                Reporter& report, Clock& clock) {
    report.info("Opening USB device '%s'...\n", path.c_str());
    // Non-blocking so that the open itself never waits for carrier.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        report.system_error(path);
        report.error(ErrorKind::link, "Failed to open '%s', aborting.\n", path.c_str());
        return fail(LinkError::open);
    }
    std::unique_ptr<SerialLink> link(new SerialLink(std::move(path), fd, report, clock));
    tcflush(fd, TCIOFLUSH);

    // From here on reads block, bounded by VTIME.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    if (!setup(fd, report, line)) {
        link->close();
        report.error(ErrorKind::link, "Failed to set up '%s', aborting.\n", link->path_.c_str());
        return fail(LinkError::open);
    }
    report.info("uart communication opened successfully.\n");
    report.info("Serial line: %u baud, 8N1, flow control %s.\n", line.baud,
                line.flow == FlowControl::rtscts ? "rtscts" : "none");
    return link;
}

SerialLink::~SerialLink() {
    close();
}

void SerialLink::close() {
    if (fd_ == -1) return;
    report().info("Closing device '%s'...\n", path_.c_str());
    int r = ::close(fd_);
    fd_ = -1;
    if (r != 0) report().system_error("phys_rs232_close");
}

IoResult SerialLink::do_write(std::span<const uint8_t> bytes) {
    if (fd_ == -1) return fail(LinkError::write);
    // The doubled bytes are assembled in the working buffer and sent whenever
    // it fills, so a block of many 0xFF bytes goes out in several pieces with
    // the same bytes on the wire.
    size_t used = 0;
    for (uint8_t b : bytes) {
        int copies = b == 0xFF ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            if (used == write_buffer_size) {
                write_all(report(), fd_, write_buffer_, used);
                used = 0;
            }
            write_buffer_[used++] = b;
        }
    }
    if (used > 0) write_all(report(), fd_, write_buffer_, used);
    return bytes.size();
}

IoResult SerialLink::do_read(std::span<uint8_t> buf) {
    if (fd_ == -1) return fail(LinkError::read);
    size_t got = rx_.take(buf);
    if (got == buf.size()) return got;  // from the read-ahead, without asking the clock
    const int32_t start = clock().now_ms();
    while (got < buf.size()) {
        if (stop_pending()) break;
        // At most one VTIME poll of 0.2 s when nothing comes.
        ssize_t r = ::read(fd_, rx_.space().data(), rx_.space().size());
        if (r < 0) {
            if (errno == EINTR) continue;
            if (device_gone(errno)) lost(errno);
            failed(report(), "phys_rs232_read", errno);
        }
        if (r > 0) {
            rx_.filled(static_cast<size_t>(r));
            count_line_bytes(static_cast<size_t>(r));
            got += rx_.take(buf.subspan(got));
        } else if (hung_up(fd_)) {
            // A hung-up line reads as empty at once, again and again.
            throw RunAbort::link_lost("the device hung up");
        }
        if (got < buf.size() && clock().elapsed_ms(start) > read_timeout_ms_) break;
    }
    return got;
}

}  // namespace kestro
