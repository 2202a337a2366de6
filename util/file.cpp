#include "util/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "util/error_text.h"
#include "util/fd.h"

namespace kestro {

namespace {

struct StreamCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, StreamCloser>;

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

}  // namespace

std::string FileFailure::message() const {
    switch (kind) {
        case FileError::open:
            return "opening " + quoted(path) + "!";
        case FileError::not_regular:
            return quoted(path) + " is not a regular file";
        case FileError::no_memory:
            // The size as a C int, as the updater has always shown it.
            return "malloc " + std::to_string(static_cast<int>(size)) + " for " + quoted(path) +
                   "!";
        case FileError::read:
            return "reading " + quoted(path) + "!";
        case FileError::create:
            return "creating " + quoted(path) + "!";
        case FileError::write:
            return "writing " + quoted(path) + "!";
    }
    return "";
}

std::string FileFailure::reason() const {
    if (sys_errno != 0) return errno_text(sys_errno);
    switch (kind) {
        case FileError::open:
            return "cannot be opened";
        case FileError::not_regular:
            return "not a regular file";
        case FileError::no_memory:
            return "too large to hold in memory";
        case FileError::read:
            return size == 0 ? "the file is empty" : "the file is shorter than its size";
        case FileError::create:
            return "cannot be created";
        case FileError::write:
            return "nothing to write";
    }
    return "";
}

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

Result<std::vector<uint8_t>, FileFailure> load_file(const char* path, Accept accept) {
    const bool package = accept == Accept::package_file;
    auto failure = [&](FileError kind, int sys_errno, uint64_t size = 0) {
        return fail(FileFailure{kind, sys_errno, path, size});
    };
    // The package is opened without waiting, so that a FIFO does not hold the
    // open up until a writer comes; it is refused below.
    OwnedFd f{::open(path, O_RDONLY | O_CLOEXEC | (package ? O_NONBLOCK : 0))};
    if (f.fd < 0) return failure(FileError::open, errno);
    struct stat st;
    if (fstat(f.fd, &st) != 0) return failure(FileError::open, errno);
    const bool regular = S_ISREG(st.st_mode);
    if (package && !regular) return failure(FileError::not_regular, 0);
    if (S_ISDIR(st.st_mode)) return failure(FileError::read, EISDIR);

    // A regular file is read straight into a buffer of its size. What a pipe,
    // or a file that grows meanwhile, holds beyond that comes in chunks
    // (never for the package, which is exactly its size).
    const uint64_t size = regular ? static_cast<uint64_t>(st.st_size) : 0;
    std::vector<uint8_t> data;
    if (package && size > UINT32_MAX - 1) return failure(FileError::no_memory, 0, size);
    try {
        resize_for_read(data, static_cast<size_t>(size));
        size_t got = 0;
        uint8_t chunk[65536];
        for (;;) {
            const bool room = got < data.size();
            if (!room && package) break;
            ssize_t r = room ? ::read(f.fd, data.data() + got, data.size() - got)
                             : ::read(f.fd, chunk, sizeof chunk);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return failure(FileError::read, errno, size);
            if (r == 0) break;
            if (!room) data.insert(data.end(), chunk, chunk + r);
            got += static_cast<size_t>(r);
        }
        if (package && (data.empty() || got != data.size()))
            return failure(FileError::read, 0, size);
        data.resize(got);
    } catch (const std::bad_alloc&) {
        return failure(FileError::no_memory, 0, size);
    }
    return data;
}

Result<void, FileFailure> save_file(const char* path, std::span<const uint8_t> bytes) {
    FilePtr f(fopen(path, "wb"));
    if (!f) return fail(FileFailure{FileError::create, errno, path});
    if (bytes.empty()) return fail(FileFailure{FileError::write, 0, path});
    if (fwrite(bytes.data(), bytes.size(), 1, f.get()) != 1)
        return fail(FileFailure{FileError::write, errno, path});
    return {};
}

namespace {

// The errno of the failed write, or 0.
int write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

Result<void, FileFailure> write_file_atomically(const std::string& path,
                                                std::span<const uint8_t> bytes) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();

    OwnedFd f{mkostemp(temp.data(), O_CLOEXEC)};
    if (f.fd < 0) return fail(FileFailure{FileError::create, errno, path});
    // Any later step leaves no temporary file behind.
    auto give_up = [&](int sys_errno) -> Result<void, FileFailure> {
        unlink(temp.c_str());
        return fail(FileFailure{FileError::write, sys_errno, path});
    };
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(f.fd, 0666 & ~mask) != 0) return give_up(errno);
    if (int e = write_all(f.fd, bytes); e != 0) return give_up(e);
    if (fsync(f.fd) != 0) return give_up(errno);
    if (::close(f.release()) != 0) return give_up(errno);
    if (rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);

    OwnedFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || fsync(dir.fd) != 0) return fail(FileFailure{FileError::write, errno, path});
    return {};
}

}  // namespace kestro
