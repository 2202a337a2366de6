#include "util/file.h"

#include <cstdio>
#include <memory>
#include <new>

#include "util/msg.h"

namespace kestro {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

Result<std::vector<uint8_t>, FileError> load_file(const char* path) {
    FilePtr f(fopen(path, "rb"));
    if (!f) {
        msg_error("opening '%s'!\n", path);
        return fail(FileError::open);
    }
    if (fseek(f.get(), 0, SEEK_END) != 0) {
        msg_error("fseek end '%s'!\n", path);
        return fail(FileError::seek_end);
    }
    long size = ftell(f.get());
    if (size < 0) {
        msg_error("ftell '%s'!\n", path);
        return fail(FileError::tell);
    }
    if (fseek(f.get(), 0, SEEK_SET) != 0) {
        msg_error("fseek set '%s'!\n", path);
        return fail(FileError::seek_set);
    }
    std::vector<uint8_t> data;
    // The package size is kept in 32 bits; a larger file cannot be held.
    bool fits = static_cast<unsigned long>(size) <= UINT32_MAX - 1;
    if (fits) {
        try {
            data.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            fits = false;
        }
    }
    if (!fits) {
        msg_error("malloc %i for '%s'!\n", static_cast<int>(size), path);
        return fail(FileError::no_memory);
    }
    if (size == 0 || fread(data.data(), data.size(), 1, f.get()) != 1) {
        msg_error("reading '%s'!\n", path);
        return fail(FileError::read);
    }
    return data;
}

Result<void, FileError> save_file(const char* path, std::span<const uint8_t> bytes) {
    FilePtr f(fopen(path, "wb"));
    if (!f) {
        msg_error("creating '%s'!\n", path);
        return fail(FileError::create);
    }
    if (bytes.empty() || fwrite(bytes.data(), bytes.size(), 1, f.get()) != 1) {
        msg_error("writing '%s'!\n", path);
        return fail(FileError::write);
    }
    return {};
}

}  // namespace kestro
