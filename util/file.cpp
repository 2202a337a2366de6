#include "util/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "util/error_text.h"
#include "util/fd.h"
#include "util/stop.h"

namespace kestro {

namespace {

struct StreamCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, StreamCloser>;

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// What a file that is not a regular one is, by its st_mode.
const char* file_type(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "a special file";
    }
}

// Bytes read per call: between two, a stop request is looked at.
constexpr size_t read_chunk = size_t{4} << 20;

}  // namespace

std::string size_text(uint64_t bytes) {
    constexpr std::pair<uint64_t, const char*> units[] = {
        {uint64_t{1} << 30, "GiB"}, {uint64_t{1} << 20, "MiB"}, {uint64_t{1} << 10, "KiB"}};
    for (const auto& [unit, name] : units)
        if (bytes != 0 && bytes % unit == 0) return std::to_string(bytes / unit) + " " + name;
    return std::to_string(bytes) + " bytes";
}

std::string FileFailure::message() const {
    switch (kind) {
        case FileError::open:
            return "opening " + quoted(path) + "!";
        case FileError::not_regular:
        case FileError::too_large:
            return quoted(path) + " is " + reason();
        case FileError::no_memory:
            return "malloc " + std::to_string(size) + " for " + quoted(path) + "!";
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
            return std::string(file_type(mode)) + ", not a regular file";
        case FileError::too_large:
            return "too large: " + std::to_string(size) + " bytes, more than " + size_text(limit);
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

Result<std::vector<uint8_t>, FileFailure> load_file(const char* path, uint64_t max_size) {
    // Never waits in the open: a FIFO without a writer is refused below.
    OwnedFd f{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return fail(FileFailure{FileError::open, errno, path});
    struct stat st;
    if (fstat(f.fd, &st) != 0) return fail(FileFailure{FileError::open, errno, path});
    if (!S_ISREG(st.st_mode)) {
        FileFailure failure{FileError::not_regular, 0, path};
        failure.mode = static_cast<uint32_t>(st.st_mode);
        return fail(std::move(failure));
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > max_size) {
        FileFailure failure{FileError::too_large, 0, path, size};
        failure.limit = max_size;
        return fail(std::move(failure));
    }

    std::vector<uint8_t> data;
    try {
        resize_for_read(data, static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return fail(FileFailure{FileError::no_memory, 0, path, size});
    }
    size_t got = 0;
    while (got < data.size()) {
        check_stop();
        const size_t want = std::min(read_chunk, data.size() - got);
        const ssize_t r = ::read(f.fd, data.data() + got, want);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(FileFailure{FileError::read, errno, path, size});
        if (r == 0) return fail(FileFailure{FileError::read, 0, path, size});
        got += static_cast<size_t>(r);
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

Result<PendingFile, FileFailure> PendingFile::create(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // A folder of that name would only be found at the rename.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(FileFailure{FileError::create, EISDIR, path});
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(FileFailure{FileError::create, errno, path});
    return PendingFile(path, std::move(temp), fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) unlink(std::exchange(temp_, std::string()).c_str());
}

Result<void, FileFailure> PendingFile::commit(std::span<const uint8_t> bytes) {
    // Any failed step leaves no temporary file behind.
    auto give_up = [&](int sys_errno) -> Result<void, FileFailure> {
        discard();
        return fail(FileFailure{FileError::write, sys_errno, path_});
    };
    if (fd_ < 0 || temp_.empty()) return give_up(EBADF);
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, 0666 & ~mask) != 0) return give_up(errno);
    if (int e = write_all(fd_, bytes); e != 0) return give_up(e);
    if (fsync(fd_) != 0) return give_up(errno);
    if (::close(std::exchange(fd_, -1)) != 0) return give_up(errno);
    if (rename(temp_.c_str(), path_.c_str()) != 0) return give_up(errno);
    temp_.clear();

    const std::filesystem::path target(path_);
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    OwnedFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || fsync(dir.fd) != 0) return fail(FileFailure{FileError::write, errno, path_});
    return {};
}

Result<void, FileFailure> write_file_atomically(const std::string& path,
                                                std::span<const uint8_t> bytes) {
    auto file = PendingFile::create(path);
    if (!file) return fail(file.error());
    return file->commit(bytes);
}

}  // namespace kestro
