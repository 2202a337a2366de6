/*
 * Carries out the descriptor link's reads and writes with plain read(), write() and poll() on the
 * test's descriptor. A read keeps one deadline, measured on the monotonic clock from the moment it
 * began, so bytes that arrive in pieces never extend it; a write loops until every byte has gone
 * out.
 */
#include "tests/support/fd_link.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace fake {

namespace {

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

kestro::IoResult FdLink::do_read(std::span<uint8_t> buf) {
    size_t got = 0;
    const size_t n = buf.size();
    // Each poll waits only what is left of this deadline: with a 200 ms time-out and 150 ms
    // already gone, it waits 50.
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
        ssize_t r = ::read(fd_, buf.data() + got, n - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {  // an error, or the other side is gone
            // A failure is reported only when nothing arrived; otherwise the bytes already read
            // are handed back as a short read.
            if (got == 0) return kestro::fail(kestro::LinkError::read);
            break;
        }
        got += static_cast<size_t>(r);
    }
    return got;
}

kestro::IoResult FdLink::do_write(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return kestro::fail(kestro::LinkError::write);
        }
        done += static_cast<size_t>(w);
    }
    return bytes.size();
}

}  // namespace fake
