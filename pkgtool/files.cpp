#include "pkgtool/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/fd.h"
#include "util/file.h"

namespace kestro::pkgtool {

namespace {

std::string error_text(int error) {
    return std::strerror(error);
}

}  // namespace

Result<std::vector<uint8_t>, std::string> read_file_bytes(const std::string& path) {
    OwnedFd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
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

Result<void, std::string> make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(ec.message());
    if (!std::filesystem::is_directory(path, ec)) return fail(error_text(ENOTDIR));
    return {};
}

}  // namespace kestro::pkgtool
