// A node's version text as it stands in a controller reply: from the node's
// name up to the line feed, at most 63 characters.
#pragma once

#include <cstring>

#include "package/model.h"

// Copies the text starting at text[0] into dst (NODE_VERSION_SIZE bytes) and
// ends it with a NUL: up to a line feed, at most 63 characters, and never past
// the `avail` bytes of reply that are left. Returns the number copied.
inline int node_copy_version(char* dst, const char* text, int avail) {
    int n = 0;
    while (n < NODE_VERSION_SIZE - 1 && n < avail && text[n] != '\n') n++;
    memcpy(dst, text, static_cast<size_t>(n));
    dst[n] = '\0';
    return n;
}
