// Whole-file reads and writes. Nothing here prints: a failure comes back as
// a FileFailure, which the caller shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace kestro {

// Which step of reading or writing a file failed.
enum class FileError {
    open,          // the file cannot be opened (or examined once open)
    not_regular,   // a directory, FIFO, socket or device where a regular file is needed
    too_large,     // larger than the limit for its kind of file
    no_memory,     // no buffer for the file
    read,          // reading failed (also: the file is empty or shorter than it said)
    create,        // the file cannot be created
    write,         // writing failed (also: nothing to write)
    no_reader,     // output into a FIFO without a reader or a socket without a listener
    block_device,  // output into a block device: never written
};

// A failed file operation: what failed, on which file, and the system's
// reason when it gave one.
struct FileFailure {
    FileError kind = FileError::open;
    int sys_errno = 0;  // the errno of the failed call; 0 when the system reported none
    std::string path;
    uint64_t size = 0;  // too_large, no_memory, read: the size the file has
    // too_large: the most its kind of file may hold; write with ETIMEDOUT:
    // the wait limit in ms that the reader let pass without taking a byte
    uint64_t limit = 0;
    uint32_t mode = 0;  // not_regular, no_reader, block_device: the file's st_mode

    // The message, without a prefix: "opening 'x'!", "'x' is a FIFO, not a
    // regular file", "'x' is too large: N bytes, more than 1 GiB",
    // "malloc N for 'x'!", "reading 'x'!", "creating 'x'!", "writing 'x'!",
    // "'x' is a FIFO without a reader" or "'x' is a block device: writing
    // it would overwrite a disk".
    std::string message() const;
    // The system's reason (strerror of sys_errno; for a reader that took
    // nothing within the wait limit "the reader took nothing for N ms");
    // without one, what was wrong ("the file is empty", "a FIFO, not a
    // regular file", "N bytes, more than 1 GiB", "a FIFO without a reader").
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

// How a write into a FIFO, a socket or a device waits while the reader
// takes nothing.
struct WriteWait {
    // kestro_up's default wait limit.
    static constexpr int32_t default_limit_ms = 10'000;
    // The longest time the reader may take no byte at all; then the write
    // fails with ETIMEDOUT.
    int32_t limit_ms = default_limit_ms;
    // A descriptor that becomes readable when the program is asked to stop
    // (kestro-fleet's signalfd), or -1.
    int interrupt_fd = -1;
};

// Writes all of `bytes`; 0, or the errno of the failure. A descriptor that
// takes nothing for the moment (a FIFO or a socket opened without blocking,
// whose reader is behind) is waited on by the rules of `wait`. A stop that
// is requested before any of `bytes` went out ends the write: a stop request
// (util/stop.h) throws RunAbort::interrupted, a readable `interrupt_fd` gives
// EINTR. Once some of the bytes are out, the rest follows within the wait
// limit, so that a reader never gets a record cut short.
int write_all(int fd, std::span<const uint8_t> bytes, const WriteWait& wait = {});

// Every output file of the programs (a run report, an event stream, a
// package, a fleet's report) is opened by the same rules, whatever its path
// names:
// - nothing yet, or a regular file: the file is made, or replaced whole
//   (PendingFile), or emptied (open_output_stream); one that exists keeps its
//   permission bits and, where the process may keep it, its owner;
// - a symbolic link: followed, to the end of a chain of them; the file it
//   names is written by these rules (made when it does not exist yet), and
//   the link stays;
// - a character device, a FIFO or a socket: written in place, never renamed
//   over. A FIFO is opened without waiting: one without a reader is refused
//   (no_reader), as is a socket that nothing listens on;
// - a block device: refused (block_device); a folder: refused (create, EISDIR).
// A failure names the path as it was given.

// A file that is written whole later: whether it can be written at all is
// known before the work whose result it will hold begins. For a regular
// file (or a new one), a temporary file is made in the folder of the file
// the path names; commit() writes the bytes, flushes them to the disk and
// renames the temporary file over that file, so that it holds either what
// it held before or all of the new bytes; the folder is flushed too, so the
// rename survives a crash. A new file gets the usual mode (0666 less the
// umask). A temporary file that was not renamed is removed when the
// PendingFile goes. A device, a FIFO or a socket is opened now and written
// in place by commit().
class PendingFile {
   public:
    // A failure is `create`, with the system's reason, or `no_reader` or
    // `block_device`.
    static Result<PendingFile, FileFailure> create(const std::string& path);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // Once only. A failure is `write`, with the system's reason; the
    // temporary file is gone after it. A stop while the write waits for a
    // reader: see write_all.
    Result<void, FileFailure> commit(std::span<const uint8_t> bytes, const WriteWait& wait = {});

    const std::string& path() const { return path_; }
    // The temporary file's name, until commit() or the end; empty for a
    // file written in place.
    const std::string& temporary() const { return temp_; }

   private:
    PendingFile(std::string path, std::string target, std::string temp, int fd)
        : path_(std::move(path)), target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    void discard();

    std::string path_;    // as given
    std::string target_;  // the file it names, links followed; empty: written in place
    std::string temp_;    // empty once renamed or removed
    int fd_ = -1;
};

// PendingFile::create and commit in one. A failure is one of create's, or
// `write` (any later step), always with the system's reason.
Result<void, FileFailure> write_file_atomically(const std::string& path,
                                                std::span<const uint8_t> bytes,
                                                const WriteWait& wait = {});

// An output written as it goes (an event stream), by the rules above: a
// regular file is emptied (or made), anything else opened in place. The
// descriptor does not block: write it with write_all. Failures as
// PendingFile::create's.
Result<OwnedFd, FileFailure> open_output_stream(const std::string& path);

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
