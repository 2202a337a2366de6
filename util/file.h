// Whole-file reads and writes. Nothing here prints: a failure comes back as
// a FileFailure, which the caller shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace kestro {

// Which step of reading or writing a file failed.
enum class FileError {
    open,         // the file cannot be opened (or examined once open)
    not_regular,  // a directory, FIFO, socket or device where a regular file is needed
    no_memory,    // no buffer for the file (also: larger than 32 bits can count)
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
    uint64_t size = 0;  // no_memory: the bytes the file needed

    // The message, without a prefix: "opening 'x'!", "'x' is not a regular
    // file", "malloc 12 for 'x'!", "reading 'x'!", "creating 'x'!" or
    // "writing 'x'!".
    std::string message() const;
    // The system's reason (strerror of sys_errno); without one, what was
    // wrong ("the file is empty").
    std::string reason() const;
};

// What load_file takes.
enum class Accept {
    // The updater's package: a regular file of 1 byte to 4 GiB - 2 (its size
    // is kept in 32 bits). Anything else is refused without being read, so a
    // FIFO without a writer cannot hold the program up.
    package_file,
    // Whatever can be read to its end but a directory: regular files of any
    // size, empty ones too, and pipes and devices (/dev/stdin), which are
    // read until their writer closes them.
    any_file,
};

Result<std::vector<uint8_t>, FileFailure> load_file(const char* path,
                                                    Accept accept = Accept::package_file);
Result<void, FileFailure> save_file(const char* path, std::span<const uint8_t> bytes);

// Writes `path` by way of a temporary file in the same folder: written,
// flushed to the disk, then renamed over `path`, so that `path` holds either
// what it held before or all of the new bytes. The folder is flushed too, so
// the rename survives a crash. The new file gets the usual mode (0666 less
// the umask). A failure is `create` (no temporary file) or `write` (any later
// step), always with the system's reason.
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
