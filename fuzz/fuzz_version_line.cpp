// Fuzzes the check of a node's 'V' answer line. The first input byte chooses
// the boot protocol version (0, 1 or 2) and the node (a four- or a
// five-character name); the rest is the line as received, followed by a NUL
// as the collector leaves it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gateway/update.h"
#include "package/model.h"
#include "util/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 512) return 0;
    msg_level = 0;
    static char four[] = "ABCd";
    static char five[] = "QRS1t";
    node_entry node{};
    bool long_name = data[0] & 0x80;
    node.name = long_name ? five : four;
    node.name_len = long_name ? 5 : 4;
    node.target_version = long_name ? "QRS1t 3.0" : "ABCd 2.0";
    memset(node.cur_version, 'x', NODE_VERSION_SIZE - 1);
    uint8_t protocol_version = (data[0] & 0x7F) % 3;

    std::vector<char> line(data + 1, data + size);
    line.push_back('\0');
    int len = static_cast<int>(size - 1);
    int r = node_check_version_line(&node, line.data(), len, protocol_version);
    if (r != 0 && r != -102) __builtin_trap();
    if (memchr(node.cur_version, '\0', NODE_VERSION_SIZE) == nullptr) __builtin_trap();
    if (r == 0) {
        // The version begins with the node's name, as the line carried it.
        if (!(node.flags & NODE_VERSION_READ)) __builtin_trap();
        if (memcmp(node.cur_version, node.name, node.name_len) != 0) __builtin_trap();
    } else if (node.flags != 0) {
        __builtin_trap();
    }
    return 0;
}
