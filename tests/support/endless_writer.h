// A gateway that never stops sending, for the tests of the real links: a
// thread writes a pattern over and over to the test's end of a pty or a
// socket, either one byte every so many milliseconds (a trickle) or as fast
// as the other end takes it (a flood), until the object ends. The pattern
// is written in order without gaps, also across short writes, so that the
// reader sees it repeated exactly.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

namespace fake {

class EndlessWriter {
   public:
    enum class Kind { pty, socket };

    // every_ms > 0: one byte per interval; 0: as fast as the other end takes it.
    EndlessWriter(int fd, Kind kind, std::string pattern, int every_ms)
        : fd_(fd), kind_(kind), pattern_(std::move(pattern)), every_ms_(every_ms) {
        // Without its stop pipe the writer does not start (and writes nothing).
        if (pipe(stop_) == 0) thread_ = std::thread([this] { run(); });
    }
    ~EndlessWriter() { stop(); }
    EndlessWriter(const EndlessWriter&) = delete;
    EndlessWriter& operator=(const EndlessWriter&) = delete;

    // Ends the thread; what it wrote stays readable.
    void stop() {
        if (!thread_.joinable()) return;
        char b = 1;
        ssize_t ignored = write(stop_[1], &b, 1);
        (void)ignored;
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
    }

    size_t written() const { return written_.load(); }

   private:
    void run() {
        size_t pos = 0;  // where in the pattern the next byte comes from
        for (;;) {
            pollfd p[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLOUT, 0}};
            // A trickle waits for its interval (or the stop), a flood for room.
            int w = every_ms_ > 0 ? poll(p, 1, every_ms_) : poll(p, 2, -1);
            if (w < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[0].revents != 0) return;
            std::string_view rest = std::string_view(pattern_).substr(pos);
            if (every_ms_ > 0) rest = rest.substr(0, 1);
            ssize_t r = kind_ == Kind::socket
                            ? send(fd_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                            : write(fd_, rest.data(), rest.size());
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return;  // the other end is gone
            }
            written_ += static_cast<size_t>(r);
            pos = (pos + static_cast<size_t>(r)) % pattern_.size();
        }
    }

    int fd_;
    Kind kind_;
    std::string pattern_;
    int every_ms_;
    int stop_[2] = {-1, -1};
    std::atomic<size_t> written_{0};
    std::thread thread_;
};

}  // namespace fake
