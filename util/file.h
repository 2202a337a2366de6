// Whole-file reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace kestro {

// Which step of loading a file failed (each is reported with the path).
enum class FileError {
    open,         // "opening '%s'!" and the system's reason
    not_regular,  // "'%s' is not a regular file": a directory, FIFO, socket or device
    no_memory,    // "malloc %i for '%s'!" (also: larger than 32 bits can count)
    read,         // "reading '%s'!" and the system's reason (also: the file is empty)
    create,       // "creating '%s'!"
    write,        // "writing '%s'!" (also: nothing to write)
};

// Loads a regular file. Anything else is refused without being read, so a
// FIFO without a writer cannot hold the program up.
Result<std::vector<uint8_t>, FileError> load_file(const char* path);
Result<void, FileError> save_file(const char* path, std::span<const uint8_t> bytes);

// Writes `path` by way of a temporary file in the same folder: written,
// flushed to the disk, then renamed over `path`, so that `path` holds either
// what it held before or all of the new bytes. The folder is flushed too, so
// the rename survives a crash. The new file gets the usual mode (0666 less
// the umask). A failure comes with the system's reason.
Result<void, std::string> write_file_atomically(const std::string& path,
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
