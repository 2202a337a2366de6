// Whole-file reads and writes. Nothing here prints: a failure comes back as
// a FileFailure, which the caller shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kestro {

// Which step of reading or writing a file failed.
enum class FileError {
    open,         // the file cannot be opened (or examined once open)
    not_regular,  // a directory, FIFO, socket or device where a regular file is needed
    too_large,    // larger than the limit for its kind of file
    no_memory,    // no buffer for the file
    read,         // reading failed (also: the file is empty or shorter than it said)
    create,       // the file cannot be created
    write,        // writing failed (also: nothing to write)
};

// A failed file operation: what failed, on which file, and the system's
// reason when it gave one.
struct FileFailure {
    FileError kind = FileError::open;
    int sys_errno = 0;  // the errno of the failed call; 0 when the system reported none
    std::string path;
    uint64_t size = 0;   // too_large, no_memory, read: the size the file has
    uint64_t limit = 0;  // too_large: the most its kind of file may hold
    uint32_t mode = 0;   // not_regular: the file's st_mode

    // The message, without a prefix: "opening 'x'!", "'x' is a FIFO, not a
    // regular file", "'x' is too large: N bytes, more than 1 GiB",
    // "malloc N for 'x'!", "reading 'x'!", "creating 'x'!" or "writing 'x'!".
    std::string message() const;
    // The system's reason (strerror of sys_errno); without one, what was
    // wrong ("the file is empty", "a FIFO, not a regular file",
    // "N bytes, more than 1 GiB").
    std::string reason() const;
};

// The most a file of each kind may hold, in bytes. Every file the programs
// read is bounded, so that no read takes memory or time without end.
namespace file_limit {
// A package, and an image for one: 1 GiB takes more than a day to send at
// 115200 baud.
inline constexpr uint64_t package = uint64_t{1} << 30;
// A signature or a public key file: a few lines of text.
inline constexpr uint64_t key = uint64_t{64} << 10;
// A manifest, a policy file or an inventory: text written by hand or by a tool.
inline constexpr uint64_t text = uint64_t{16} << 20;
}  // namespace file_limit

// "1 GiB", "64 KiB", "16 MiB"; a size that is no whole number of these in bytes.
std::string size_text(uint64_t bytes);

// Reads a whole regular file of at most `max_size` bytes. The file is opened
// without waiting (a FIFO without a writer cannot hold the open up) and is
// examined before anything is read: a FIFO, device or directory is refused
// as not_regular, a larger file as too_large. A file that shrinks while it
// is read is a read failure; what it grows by is not read. The
// read goes in chunks, and a stop requested meanwhile (util/stop.h) throws
// RunAbort::interrupted between them.
Result<std::vector<uint8_t>, FileFailure> load_file(const char* path, uint64_t max_size);
Result<void, FileFailure> save_file(const char* path, std::span<const uint8_t> bytes);

// A file that is written whole later, by way of a temporary file made in its
// folder now: whether the file can be created at all is known before the
// work whose result it will hold begins. commit() writes the bytes, flushes
// them to the disk and renames the temporary file over `path`, so that
// `path` holds either what it held before or all of the new bytes; the
// folder is flushed too, so the rename survives a crash. The new file gets
// the usual mode (0666 less the umask). A temporary file that was not
// renamed is removed when the PendingFile goes.
class PendingFile {
   public:
    // A failure is `create`, with the system's reason.
    static Result<PendingFile, FileFailure> create(const std::string& path);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // Once only. A failure is `write`, with the system's reason; the
    // temporary file is gone after it.
    Result<void, FileFailure> commit(std::span<const uint8_t> bytes);

    const std::string& path() const { return path_; }
    // The temporary file's name, until commit() or the end.
    const std::string& temporary() const { return temp_; }

   private:
    PendingFile(std::string path, std::string temp, int fd)
        : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
    void discard();

    std::string path_;
    std::string temp_;  // empty once renamed or removed
    int fd_ = -1;
};

// PendingFile::create and commit in one: `path` holds either what it held
// before or all of the new bytes. A failure is `create` (no temporary file)
// or `write` (any later step), always with the system's reason.
Result<void, FileFailure> write_file_atomically(const std::string& path,
                                                std::span<const uint8_t> bytes);

// Sets an empty `bytes` to `size` bytes that a whole file is then read into.
// A large buffer is asked for on 2 MiB pages where the system offers them
// (Linux transparent huge pages): reading the file in and every later pass
// over it (signature, digests, parse) then take one page fault and one TLB
// entry per 2 MiB instead of per 4 KiB, which for a package of hundreds of
// MiB is most of the load time. Only whole 2 MiB pages inside the buffer are
// asked for, so no memory beyond the buffer becomes resident. Throws
// std::bad_alloc like std::vector::resize.
void resize_for_read(std::vector<uint8_t>& bytes, size_t size);

}  // namespace kestro
