// A file descriptor owned by one scope: closed when the scope ends, unless
// it was released to a new owner.
#pragma once

#include <unistd.h>

#include <utility>

namespace kestro {

struct OwnedFd {
    int fd = -1;

    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int release() { return std::exchange(fd, -1); }
};

}  // namespace kestro
