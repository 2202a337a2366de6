// Whole-file reads and writes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace kestro {

// Which step of loading a file failed (each is reported with the path).
enum class FileError {
    open,       // "opening '%s'!"
    seek_end,   // "fseek end '%s'!"
    tell,       // "ftell '%s'!"
    seek_set,   // "fseek set '%s'!"
    no_memory,  // "malloc %i for '%s'!" (also: larger than 32 bits can count)
    read,       // "reading '%s'!" (also: the file is empty)
    create,     // "creating '%s'!"
    write,      // "writing '%s'!" (also: nothing to write)
};

Result<std::vector<uint8_t>, FileError> load_file(const char* path);
Result<void, FileError> save_file(const char* path, std::span<const uint8_t> bytes);

}  // namespace kestro
