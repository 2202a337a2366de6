// Serial link to the gateway console: 115200 baud, 8N1, RTS/CTS flow control.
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
                // it): wait until it takes bytes again, or a stop is requested.
                pollfd p[2] = {{fd, POLLOUT, 0}, {stop_wakeup_fd(), POLLIN, 0}};
                if (poll(p, in_cleanup() ? 1 : 2, -1) >= 0 || errno == EINTR) {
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

}  // namespace

bool SerialLink::setup(int fd, Reporter& report) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        report.system_error("phys_rs232_setup tcgetattr");
        return false;
    }
    tio.c_iflag = IGNBRK;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    // Exactly these control bits: no CLOCAL, no parity, one stop bit, no HUPCL.
    tio.c_cflag = CRTSCTS | B115200 | CS8 | CREAD;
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

Result<std::unique_ptr<SerialLink>, LinkError> SerialLink::open(std::string path, Reporter& report,
                                                                Clock& clock) {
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

    if (!setup(fd, report)) {
        link->close();
        report.error(ErrorKind::link, "Failed to set up '%s', aborting.\n", link->path_.c_str());
        return fail(LinkError::open);
    }
    report.info("uart communication opened successfully.\n");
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
