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

// Atomic writes are util/file.h's write_file_atomically.

// Creates a folder and the folders above it as needed.
Result<void, std::string> make_folders(const std::string& path);

}  // namespace kestro::pkgtool
