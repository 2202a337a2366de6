#include "tests/support/fd_link.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace fake {

namespace {

FdLink* g_fd_link = nullptr;

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

int op_open(int read_ms, int second_ms) {
    return g_fd_link->set_timeouts(read_ms, second_ms);
}
int op_handle() {
    return g_fd_link->fd();
}
int op_close() {
    return 0;
}  // the descriptor belongs to the test
int op_set_timeouts(int, int r, int s) {
    return g_fd_link->set_timeouts(r, s);
}
int op_write(int, const uint8_t* b, int n) {
    return g_fd_link->write(b, n);
}
int op_read(int, uint8_t* b, int n) {
    return g_fd_link->read(b, n);
}
int op_set_name(const char*) {
    return 0;
}
int op_get_name(const char** name) {
    *name = "fd";
    return 0;
}
const phys_ops fd_ops = {op_open,  op_handle, op_close,    op_set_timeouts,
                         op_write, op_read,   op_set_name, op_get_name};

}  // namespace

FdLink::FdLink(int fd) : fd_(fd), saved_(phys_table), saved_link_(g_fd_link) {
    g_fd_link = this;
    phys_table = fd_ops;
}

FdLink::~FdLink() {
    phys_table = saved_;
    g_fd_link = saved_link_;
}

FdLink* FdLink::current() {
    return g_fd_link;
}

int FdLink::set_timeouts(int read_ms, int) {
    read_timeout_ms_ = read_ms;
    return 0;
}

int FdLink::read(uint8_t* buf, int n) {
    int got = 0;
    int64_t deadline = monotonic_ms() + read_timeout_ms_;
    while (got < n) {
        int left = static_cast<int>(deadline - monotonic_ms());
        if (left < 0) left = 0;
        pollfd p = {fd_, POLLIN, 0};
        int ready = poll(&p, 1, left);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) break;  // the read time-out has passed
        ssize_t r = ::read(fd_, buf + got, static_cast<size_t>(n - got));
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {  // an error, or the other side is gone
            if (got == 0) return -1;
            break;
        }
        got += static_cast<int>(r);
    }
    return got;
}

int FdLink::write(const uint8_t* bytes, int n) {
    int done = 0;
    while (done < n) {
        ssize_t w = ::write(fd_, bytes + done, static_cast<size_t>(n - done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<int>(w);
    }
    return n;
}

}  // namespace fake
