/*
 * Creates a folder path with std::filesystem and reports failure as text, including a path that
 * exists but is not a folder.
 */
#include "pkgtool/files.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/error_text.h"

namespace kestro::pkgtool {

Result<void, std::string> make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(ec.message());
    if (!std::filesystem::is_directory(path, ec)) return fail(errno_text(ENOTDIR));
    return {};
}

}  // namespace kestro::pkgtool
