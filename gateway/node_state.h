// What a run learns about a node: the package describes the node, the run
// keeps its own record beside it (the package stays as it was parsed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/report.h"

namespace kestro {

// Flag bits of a node's state.
enum : uint8_t {
    NODE_KNOWN = 0x80,           // package record found on the device
    NODE_VERSION_READ = 0x40,    // cur_version holds a text read from the node
    NODE_UP_TO_DATE = 0x20,      // nothing to do for this node
    NODE_UPDATE_PENDING = 0x10,  // the node is to be updated
    NODE_UPDATED = 0x08,         // an image went to the node in this run
    NODE_DOWNGRADE = 0x04,       // pending, and the package's version is lower than the one found
    NODE_HELD_BACK = 0x02,       // a downgrade the site's rule kept from being flashed
};

inline constexpr size_t node_version_size = 64;  // 63 characters and the NUL

// A text of at most 63 characters as a node reports it, NUL-terminated.
using VersionText = std::array<char, node_version_size>;

// What updating a node took in this run.
struct UpdateStats {
    int attempts = 0;         // 'Y' commands sent
    uint64_t bytes_sent = 0;  // bytes written to the line for it (commands, frames, retries)
    int64_t ms = 0;           // from the first command to the end of the verification
};

struct NodeState {
    uint8_t flags = 0;
    VersionText prev_version{};  // as the inventory reported it
    VersionText cur_version{};   // as last read ("NAME ?" once an image went out)
    UpdateStats stats;
    Cause cause = Cause::none;  // why its last update in this run failed
};

}  // namespace kestro
