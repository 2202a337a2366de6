// A node's version text as it stands in a controller reply: from the node's
// name up to the line feed, at most 63 characters.
#pragma once

#include <cstring>
#include <string_view>

#include "gateway/node_state.h"

namespace kestro {

// Copies text into dst up to a line feed, at most 63 characters, and ends
// it with a NUL. Returns the number copied.
inline size_t copy_version(VersionText& dst, std::string_view text) {
    size_t n = 0;
    while (n < node_version_size - 1 && n < text.size() && text[n] != '\n') n++;
    memcpy(dst.data(), text.data(), n);
    dst[n] = '\0';
    return n;
}

}  // namespace kestro
