// Whole-file reads and atomic writes for kestro_pkg. A failure comes with
// its reason (the system's error text).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace kestro::pkgtool {

Result<std::vector<uint8_t>, std::string> read_file_bytes(const std::string& path);

// Writes `path` by way of a temporary file in the same folder: written,
// flushed to the disk, then renamed over `path`, so that `path` holds either
// what it held before or all of the new bytes. The folder is flushed too, so
// the rename survives a crash. The new file gets the usual mode (0666 less
// the umask).
Result<void, std::string> write_file_atomically(const std::string& path,
                                                std::span<const uint8_t> bytes);

// Creates a folder and the folders above it as needed.
Result<void, std::string> make_folders(const std::string& path);

}  // namespace kestro::pkgtool
