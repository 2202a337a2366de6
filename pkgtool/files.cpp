#include "pkgtool/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/file.h"

namespace kestro::pkgtool {

namespace {

std::string error_text(int error) {
    return std::strerror(error);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

Result<void, std::string> write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_text(errno));
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Result<std::vector<uint8_t>, std::string> read_file_bytes(const std::string& path) {
    Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(error_text(errno));
    struct stat st;
    if (fstat(f.fd, &st) != 0) return fail(error_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(error_text(EISDIR));
    // A regular file is read straight into a buffer of its size; what a pipe
    // or a file that grows meanwhile holds beyond that comes in chunks.
    std::vector<uint8_t> bytes;
    if (S_ISREG(st.st_mode)) resize_for_read(bytes, static_cast<size_t>(st.st_size));
    size_t got = 0;
    uint8_t chunk[65536];
    for (;;) {
        const bool room = got < bytes.size();
        ssize_t n = room ? read(f.fd, bytes.data() + got, bytes.size() - got)
                         : read(f.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_text(errno));
        }
        if (n == 0) break;
        if (!room) bytes.insert(bytes.end(), chunk, chunk + n);
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

Result<void, std::string> write_file_atomically(const std::string& path,
                                                std::span<const uint8_t> bytes) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();

    Fd f{mkstemp(temp.data())};
    if (f.fd < 0) return fail(error_text(errno));
    auto give_up = [&](int error) -> Result<void, std::string> {
        unlink(temp.c_str());
        return fail(error_text(error));
    };
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(f.fd, 0666 & ~mask) != 0) return give_up(errno);
    if (auto written = write_all(f.fd, bytes); !written) {
        unlink(temp.c_str());
        return written;
    }
    if (fsync(f.fd) != 0) return give_up(errno);
    if (close(f.release()) != 0) return give_up(errno);
    if (rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);

    Fd dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || fsync(dir.fd) != 0) return fail(error_text(errno));
    return {};
}

Result<void, std::string> make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(ec.message());
    if (!std::filesystem::is_directory(path, ec)) return fail(error_text(ENOTDIR));
    return {};
}

}  // namespace kestro::pkgtool
