// Folders for kestro_pkg. Whole files are read with util/file.h's load_file
// and written with its write_file_atomically.
#pragma once

#include <string>

#include "util/result.h"

namespace kestro::pkgtool {

// Creates a folder and the folders above it as needed; a failure comes with
// its reason (the system's error text).
Result<void, std::string> make_folders(const std::string& path);

}  // namespace kestro::pkgtool
