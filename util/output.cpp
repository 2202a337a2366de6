#include "util/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/error_text.h"

namespace kestro {

// The flag stdio keeps is cleared once read: a later failure is then seen
// with its own errno, and a closed pipe does not stand for every later write.
void Output::check(bool written) {
    if (file_ && std::ferror(file_)) {
        written = false;
        std::clearerr(file_);
    }
    if (written) return;
    // A write that fails sets errno; EIO should it not.
    const int error = errno != 0 ? errno : EIO;
    if (error != EPIPE && failure_ == 0) failure_ = error;
}

void Output::write(std::string_view text) {
    errno = 0;
    if (file_) {
        check(std::fwrite(text.data(), 1, text.size(), file_) == text.size());
        return;
    }
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            check(false);
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void Output::put(char c) {
    if (!file_) {
        write(std::string_view(&c, 1));
        return;
    }
    errno = 0;
    check(std::fputc(static_cast<unsigned char>(c), file_) != EOF);
}

void Output::flush() {
    if (!file_) return;
    errno = 0;
    check(std::fflush(file_) == 0);
}

int Output::finish() {
    flush();
    return failure_;
}

std::string output_failure_text(int failure) {
    return "cannot write standard output: " + errno_text(failure);
}

bool hold_standard_descriptors() {
    // open() takes the lowest free descriptor.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd) return false;
    return true;
}

}  // namespace kestro
