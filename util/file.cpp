#include "util/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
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
        case FileError::no_reader:
        case FileError::block_device:
            return quoted(path) + " is " + reason();
    }
    return "";
}

std::string FileFailure::reason() const {
    if (kind == FileError::write && sys_errno == ETIMEDOUT && limit != 0)
        return "the reader took nothing for " + std::to_string(limit) + " ms";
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
        case FileError::no_reader:
            return S_ISSOCK(mode) ? "a socket without a listener" : "a FIFO without a reader";
        case FileError::block_device:
            return "a block device: writing it would overwrite a disk";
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

namespace fs = std::filesystem;

FileFailure failure(FileError kind, int sys_errno, const std::string& path, mode_t mode = 0) {
    FileFailure f{kind, sys_errno, path};
    f.mode = static_cast<uint32_t>(mode);
    return f;
}

// Whether `fd` can be read now, without waiting.
bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Waits until `fd` takes bytes again: 0, or ETIMEDOUT once the wait limit
// passed. With `watch_stops`, a stop ends the wait as write_all says.
int wait_writable(int fd, const WriteWait& wait, bool watch_stops) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait.limit_ms);
    // Once the clean-up of a stopped run began, the stop's wake-up stays
    // readable and ends nothing: it is no longer looked at.
    bool watch_stop_pipe = watch_stops && !in_cleanup();
    const int interrupt_fd = watch_stops ? wait.interrupt_fd : -1;
    while (true) {
        pollfd fds[3] = {{fd, POLLOUT, 0}};
        nfds_t n = 1;
        if (watch_stop_pipe) fds[n++] = {stop_wakeup_fd(), POLLIN, 0};
        if (interrupt_fd >= 0) fds[n++] = {interrupt_fd, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        const int r = poll(fds, n, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) return errno;
        if (watch_stops) {
            check_stop();
            if (interrupt_fd >= 0 && readable_now(interrupt_fd)) return EINTR;
        }
        if (r == 0) return ETIMEDOUT;
        // Ready, or an error or hang-up that the next write reports.
        if (r > 0 && fds[0].revents != 0) return 0;
        if (r > 0 && watch_stop_pipe && (fds[1].revents & POLLIN) != 0) watch_stop_pipe = false;
    }
}

// What an output's path names once symbolic links are followed.
struct OutputTarget {
    // A regular file, or one still to be made: the path with every link in
    // it followed, where it is replaced. Anything else: the path as given,
    // opened through its links.
    std::string file;
    std::optional<mode_t> mode;  // its st_mode; none while it does not exist
};

// Follows the links a path names; a folder or a block device at the end is
// refused. The system follows them to see what is there, and so also
// follows the links of /proc that name no path (/dev/stdout into a pipe).
// Where a regular file is to be replaced or made, the links are followed
// here, one by one, to the name it has or is to have.
Result<OutputTarget, FileFailure> find_output_target(const std::string& path) {
    struct stat st;
    const bool found = stat(path.c_str(), &st) == 0;
    if (!found && errno != ENOENT) return fail(failure(FileError::create, errno, path));
    if (found) {
        if (S_ISDIR(st.st_mode)) return fail(failure(FileError::create, EISDIR, path));
        if (S_ISBLK(st.st_mode)) return fail(failure(FileError::block_device, 0, path, st.st_mode));
        if (!S_ISREG(st.st_mode)) return OutputTarget{path, st.st_mode};
    }
    constexpr int most_links = 40;  // as many as the system follows in a path
    std::string file = path;
    for (int links = 0;; ++links) {
        struct stat at;
        if (lstat(file.c_str(), &at) != 0 || !S_ISLNK(at.st_mode))
            return OutputTarget{file, found ? std::optional<mode_t>(st.st_mode) : std::nullopt};
        if (links == most_links) return fail(failure(FileError::create, ELOOP, path));
        std::error_code ec;
        const fs::path to = fs::read_symlink(file, ec);
        if (ec) return fail(failure(FileError::create, ec.value(), path));
        file = to.is_absolute() ? to.string() : (fs::path(file).parent_path() / to).string();
    }
}

// A socket's listener, connected to without waiting.
Result<OwnedFd, FileFailure> connect_socket(const std::string& file, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (file.size() >= sizeof address.sun_path)
        return fail(failure(FileError::create, ENAMETOOLONG, path));
    memcpy(address.sun_path, file.data(), file.size());
    OwnedFd s{socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return fail(failure(FileError::create, errno, path));
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED) return fail(failure(FileError::no_reader, 0, path, S_IFSOCK));
        return fail(failure(FileError::create, errno, path));
    }
    return s;
}

// Opens the file a path names for writing in place, without waiting: a FIFO
// without a reader is refused. With `create`, a file that does not exist is
// made and a regular file emptied; without, a regular file is refused (it
// took the place of the device looked at before).
Result<OwnedFd, FileFailure> open_in_place(const OutputTarget& target, const std::string& path,
                                           bool create) {
    if (target.mode && S_ISSOCK(*target.mode)) return connect_socket(target.file, path);
    const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    OwnedFd f{::open(target.file.c_str(), create ? flags | O_CREAT : flags, 0666)};
    if (f.fd < 0) {
        if (errno == ENXIO && target.mode && S_ISFIFO(*target.mode))
            return fail(failure(FileError::no_reader, 0, path, S_IFIFO));
        return fail(failure(FileError::create, errno, path));
    }
    // Looked at again: the path may name something else by now.
    struct stat st;
    if (fstat(f.fd, &st) != 0) return fail(failure(FileError::create, errno, path));
    if (S_ISBLK(st.st_mode)) return fail(failure(FileError::block_device, 0, path, st.st_mode));
    if (S_ISREG(st.st_mode)) {
        if (!create) return fail(failure(FileError::create, EAGAIN, path));
        if (ftruncate(f.fd, 0) != 0) return fail(failure(FileError::create, errno, path));
    }
    return f;
}

// The folder a file is in.
fs::path folder_of(const std::string& file) {
    const fs::path p(file);
    return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

}  // namespace

int write_all(int fd, std::span<const uint8_t> bytes, const WriteWait& wait) {
    bool begun = false;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
            begun = true;
            continue;
        }
        const int e = n < 0 ? errno : EAGAIN;
        if (e != EINTR && e != EAGAIN) return e;
        if (!begun) {
            // A signal that cut a blocking write short, or a stop before the wait.
            check_stop();
            if (wait.interrupt_fd >= 0 && readable_now(wait.interrupt_fd)) return EINTR;
        }
        if (e == EAGAIN)
            if (int waited = wait_writable(fd, wait, !begun); waited != 0) return waited;
    }
    return 0;
}

Result<PendingFile, FileFailure> PendingFile::create(const std::string& path) {
    auto target = find_output_target(path);
    if (!target) return fail(target.error());
    if (target->mode && !S_ISREG(*target->mode)) {
        auto opened = open_in_place(*target, path, false);
        if (!opened) return fail(opened.error());
        return PendingFile(path, std::string(), std::string(), opened->release());
    }
    const std::string name = fs::path(target->file).filename().string();
    std::string temp = (folder_of(target->file) / ("." + name + ".XXXXXX")).string();
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(failure(FileError::create, errno, path));
    return PendingFile(path, std::move(target->file), std::move(temp), fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) unlink(std::exchange(temp_, std::string()).c_str());
}

Result<void, FileFailure> PendingFile::commit(std::span<const uint8_t> bytes,
                                              const WriteWait& wait) {
    // Any failed step leaves no temporary file behind.
    auto give_up = [&](int sys_errno) -> Result<void, FileFailure> {
        discard();
        FileFailure f = failure(FileError::write, sys_errno, path_);
        if (sys_errno == ETIMEDOUT) f.limit = static_cast<uint64_t>(wait.limit_ms);
        return fail(std::move(f));
    };
    if (fd_ < 0) return give_up(EBADF);
    if (target_.empty()) {
        // A device, a FIFO or a socket: nothing to flush or rename.
        if (int e = write_all(fd_, bytes, wait); e != 0) return give_up(e);
        if (::close(std::exchange(fd_, -1)) != 0) return give_up(errno);
        return {};
    }
    if (temp_.empty()) return give_up(EBADF);
    // A file that is replaced keeps its permission bits and, where this
    // process may give it away, its owner (first, as a change of owner
    // clears the set-user-ID bit).
    mode_t mode;
    struct stat st;
    if (lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (fchown(fd_, st.st_uid, st.st_gid) != 0 &&
            fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Not permitted: the new file is this process's own.
        }
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd_, mode) != 0) return give_up(errno);
    if (int e = write_all(fd_, bytes, wait); e != 0) return give_up(e);
    if (fsync(fd_) != 0) return give_up(errno);
    if (::close(std::exchange(fd_, -1)) != 0) return give_up(errno);
    if (rename(temp_.c_str(), target_.c_str()) != 0) return give_up(errno);
    temp_.clear();

    OwnedFd dir{::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || fsync(dir.fd) != 0) return fail(failure(FileError::write, errno, path_));
    return {};
}

Result<void, FileFailure> write_file_atomically(const std::string& path,
                                                std::span<const uint8_t> bytes,
                                                const WriteWait& wait) {
    auto file = PendingFile::create(path);
    if (!file) return fail(file.error());
    return file->commit(bytes, wait);
}

Result<OwnedFd, FileFailure> open_output_stream(const std::string& path) {
    auto target = find_output_target(path);
    if (!target) return fail(target.error());
    return open_in_place(*target, path, true);
}

}  // namespace kestro
