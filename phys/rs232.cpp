// Serial link to the gateway console: 115200 baud, 8N1, RTS/CTS flow control.
//
// Reads block in the terminal driver for at most one VTIME poll of 0.2 s;
// the link's read time-out is counted from the start of a read call and is
// only looked at after such a quiet poll. Every 0xFF written goes out twice.
#include "phys/rs232.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "util/msg.h"
#include "util/util.h"

namespace {

enum { RS232_WRITE_BUFFER_SIZE = 252 };

const char* rs232_path = "/dev/ttyUSB0";
int rs232_fd = -1;
int rs232_read_timeout_ms = PHYS_DEFAULT_TIMEOUT_MS;
uint8_t rs232_write_buffer[RS232_WRITE_BUFFER_SIZE];

// Writes all m bytes, continuing behind what a partial write took.
// 0, or -1 after the system error report.
int write_all(int fd, const uint8_t* bytes, size_t m) {
    size_t done = 0;
    while (done < m) {
        ssize_t r = write(fd, bytes + done, m - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The driver's output queue is full (or flow control holds
                // it): wait until it takes bytes again.
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            phys_report_errno("phys_rs232_write");
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return 0;
}

}  // namespace

int phys_rs232_setup(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        phys_report_errno("phys_rs232_setup tcgetattr");
        return -1;
    }
    tio.c_iflag = IGNBRK;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    // Exactly these control bits: no CLOCAL, no parity, one stop bit, no HUPCL.
    tio.c_cflag = CRTSCTS | B115200 | CS8 | CREAD;
    tio.c_cc[VTIME] = 2;  // a read waits at most 0.2 s for its first byte
    tio.c_cc[VMIN] = 0;

    msg_info("Flushing device...\n");
    if (tcflush(fd, TCIFLUSH) != 0) {
        phys_report_errno("phys_rs232_setup flush");
        return -1;
    }
    msg_info("Setting attributes...\n");
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        phys_report_errno("phys_rs232_setup tcsetattr");
        return -1;
    }
    return 0;
}

int phys_rs232_open(int, int) {
    msg_info("Opening USB device '%s'...\n", rs232_path);
    // Non-blocking so that the open itself never waits for carrier.
    int fd = open(rs232_path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        phys_report_errno(rs232_path);
        msg_error("Failed to open '%s', aborting.\n", rs232_path);
        return -1;
    }
    rs232_fd = fd;
    tcflush(fd, TCIOFLUSH);

    // From here on reads block, bounded by VTIME.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    if (phys_rs232_setup(fd) < 0) {
        phys_rs232_close();
        msg_error("Failed to set up '%s', aborting.\n", rs232_path);
        return -1;
    }
    msg_info("uart communication opened successfully.\n");
    return 0;
}

int phys_rs232_handle() {
    return rs232_fd;
}

int phys_rs232_close() {
    if (rs232_fd == -1) return 0;
    msg_info("Closing device '%s'...\n", rs232_path);
    int r = close(rs232_fd);
    rs232_fd = -1;
    if (r != 0) {
        phys_report_errno("phys_rs232_close");
        return -1;
    }
    return 0;
}

int phys_rs232_set_timeouts(int, int read_timeout_ms, int) {
    rs232_read_timeout_ms = read_timeout_ms;
    return 0;
}

int phys_rs232_write(int handle, const uint8_t* bytes, int n) {
    // The doubled bytes are assembled in the working buffer and sent whenever
    // it fills, so a block of many 0xFF bytes goes out in several pieces with
    // the same bytes on the wire.
    size_t used = 0;
    for (int i = 0; i < n; ++i) {
        int copies = bytes[i] == 0xFF ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            if (used == RS232_WRITE_BUFFER_SIZE) {
                if (write_all(handle, rs232_write_buffer, used) < 0) return -1;
                used = 0;
            }
            rs232_write_buffer[used++] = bytes[i];
        }
    }
    if (used > 0 && write_all(handle, rs232_write_buffer, used) < 0) return -1;
    return n;
}

int phys_rs232_read(int handle, uint8_t* buf, int n) {
    int32_t start = util_now_ms();
    int got = 0;
    while (got < n) {
        ssize_t r = read(handle, buf + got, static_cast<size_t>(n - got));
        if (r < 0) {
            if (errno == EINTR) continue;
            phys_report_errno("phys_rs232_read");
            return -1;
        }
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        // A quiet VTIME poll: give up once the time-out has passed.
        if (util_elapsed_ms(start) > rs232_read_timeout_ms) return got;
    }
    return got;
}

int phys_rs232_set_name(const char* name) {
    rs232_path = name;
    msg_info("Set device name '%s'.\n", name);
    return 0;
}

int phys_rs232_get_name(const char** name) {
    *name = rs232_path;
    return 0;
}

const phys_ops phys_rs232_ops = {
    phys_rs232_open,  phys_rs232_handle, phys_rs232_close,    phys_rs232_set_timeouts,
    phys_rs232_write, phys_rs232_read,   phys_rs232_set_name, phys_rs232_get_name,
};
