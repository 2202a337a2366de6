#include "util/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "util/fd.h"
#include "util/msg.h"

namespace kestro {

namespace {

struct StreamCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, StreamCloser>;

}  // namespace

void resize_for_read(std::vector<uint8_t>& bytes, size_t size) {
    constexpr uintptr_t huge_page = uintptr_t{2} << 20;
    bytes.reserve(size);
    const uintptr_t start = reinterpret_cast<uintptr_t>(bytes.data());
    const uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t end = (start + size) & ~(huge_page - 1);
    // A refusal (no transparent huge pages here) leaves the usual pages.
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    bytes.resize(size);
}

Result<std::vector<uint8_t>, FileError> load_file(const char* path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        report_errno(path);
        msg_error("opening '%s'!\n", path);
        return fail(FileError::open);
    }
    OwnedFd closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        report_errno(path);
        msg_error("opening '%s'!\n", path);
        return fail(FileError::open);
    }
    if (!S_ISREG(st.st_mode)) {
        msg_error("'%s' is not a regular file\n", path);
        return fail(FileError::not_regular);
    }
    std::vector<uint8_t> data;
    // The package size is kept in 32 bits; a larger file cannot be held.
    bool fits = static_cast<uint64_t>(st.st_size) <= UINT32_MAX - 1;
    if (fits) {
        try {
            resize_for_read(data, static_cast<size_t>(st.st_size));
        } catch (const std::bad_alloc&) {
            fits = false;
        }
    }
    if (!fits) {
        msg_error("malloc %i for '%s'!\n", static_cast<int>(st.st_size), path);
        return fail(FileError::no_memory);
    }
    size_t got = 0;
    while (got < data.size()) {
        ssize_t r = ::read(fd, data.data() + got, data.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r < 0) report_errno(path);
            break;
        }
        got += static_cast<size_t>(r);
    }
    if (data.empty() || got != data.size()) {
        msg_error("reading '%s'!\n", path);
        return fail(FileError::read);
    }
    return data;
}

Result<void, FileError> save_file(const char* path, std::span<const uint8_t> bytes) {
    FilePtr f(fopen(path, "wb"));
    if (!f) {
        msg_error("creating '%s'!\n", path);
        return fail(FileError::create);
    }
    if (bytes.empty() || fwrite(bytes.data(), bytes.size(), 1, f.get()) != 1) {
        msg_error("writing '%s'!\n", path);
        return fail(FileError::write);
    }
    return {};
}

namespace {

Result<void, std::string> write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(strerror(errno)));
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Result<void, std::string> write_file_atomically(const std::string& path,
                                                std::span<const uint8_t> bytes) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();

    auto error = [](int e) { return fail(std::string(strerror(e))); };
    OwnedFd f{mkostemp(temp.data(), O_CLOEXEC)};
    if (f.fd < 0) return error(errno);
    auto give_up = [&](int e) -> Result<void, std::string> {
        unlink(temp.c_str());
        return error(e);
    };
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(f.fd, 0666 & ~mask) != 0) return give_up(errno);
    if (auto written = write_all(f.fd, bytes); !written) {
        unlink(temp.c_str());
        return written;
    }
    if (fsync(f.fd) != 0) return give_up(errno);
    if (::close(f.release()) != 0) return give_up(errno);
    if (rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);

    OwnedFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || fsync(dir.fd) != 0) return error(errno);
    return {};
}

}  // namespace kestro
