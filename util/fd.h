// A file descriptor owned by one scope: closed when the scope ends, unless
// it was released to a new owner or moved to another OwnedFd.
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
    OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }

    int release() { return std::exchange(fd, -1); }
};

}  // namespace kestro
