// Fuzzes the check of a node's 'V' answer line. The first input byte chooses
// the boot protocol version (0, 1 or 2) and the node (a four- or a
// five-character name); the rest is the line as received, in a buffer of
// exactly its length, so that any look past it is caught by the address
// sanitizer. The version read goes into the run's state of the node.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "gateway/node_state.h"
#include "gateway/update.h"
#include "package/package.h"
#include "util/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 512) return 0;
    kestro::Node node;
    bool long_name = data[0] & 0x80;
    node.set_name(long_name ? "QRS1t" : "ABCd");
    node.target_version = long_name ? "QRS1t 3.0" : "ABCd 2.0";
    kestro::NodeState state;
    memset(state.cur_version.data(), 'x', state.cur_version.size() - 1);
    const kestro::VersionText before = state.cur_version;
    uint8_t protocol_version = (data[0] & 0x7F) % 3;

    std::vector<char> line(data + 1, data + size);
    kestro::NullReporter quiet;
    bool ok = kestro::check_version_line(
        quiet, node, state, std::string_view(line.data(), line.size()), protocol_version);
    if (memchr(state.cur_version.data(), '\0', state.cur_version.size()) == nullptr)
        __builtin_trap();
    if (state.prev_version != kestro::VersionText{} || state.stats.attempts != 0)
        __builtin_trap();  // only the version read and its flag change
    if (ok) {
        // The version begins with the node's name, as the line carried it.
        if (state.flags != kestro::NODE_VERSION_READ) __builtin_trap();
        if (memcmp(state.cur_version.data(), node.c_name(), node.name_len) != 0) __builtin_trap();
    } else if (state.flags != 0 || state.cur_version != before) {
        __builtin_trap();  // a refused line changes nothing
    }
    return 0;
}
