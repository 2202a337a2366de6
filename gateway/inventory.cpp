// The node inventory: boot command 'A' and its reply.
//
// The controller answers with one line per node, after whatever it had been
// printing before, and ends with the end mark "z\n":
//
//   g01:ABCd 1.9        g, a or b; the address number; ':'; what the node reports
//   a02:%               a node the package does not know: a kind marker
//   b08:#boot 3         ... which, for '#', is followed by a version text
//   z
//
// With boot protocol version 1 the number has 8 hex digits (a 32-bit mask),
// otherwise 2 (8 bits). 'g' and 'a' lines give a primary address, 'b' lines a
// secondary address behind the latest 'a' line. Every position tested below
// lies inside the bytes received; the parser never looks past them.
#include "gateway/inventory.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "gateway/command.h"
#include "gateway/reply.h"
#include "gateway/version_text.h"
#include "package/hex.h"
#include "package/parser.h"
#include "util/msg.h"
#include "util/util.h"

namespace {

constexpr std::string_view END_MARK = "z\n";
constexpr int NAME_TEST_MIN = 5;  // bytes behind the ':' needed before a name is looked for

struct line_number {
    bool valid;
    uint32_t value;
    int end;  // index of the character behind the digits
};

// The number behind the type letter at `pos`. The caller has checked that the
// digits and the character behind them lie inside the reply.
line_number read_number(const char* reply, int pos, uint8_t protocol_version) {
    const char* cur = reply + pos + 1;
    uint32_t value = 0;
    int digits;
    bool ok;
    if (protocol_version == 1) {
        digits = 8;
        ok = hex_read_u32(&cur, &value) == 0;
    } else {
        digits = 2;
        uint8_t v8 = 0;
        ok = hex_read_u8(&cur, &v8) == 0;
        value = v8;
    }
    // Addresses are one-bit masks, except in protocol version 2 which numbers them.
    if (ok && (value == 0 || (protocol_version != 2 && std::popcount(value) != 1))) ok = false;
    return {ok, value, pos + 1 + digits};
}

// Copies the version text that starts at `from` into both version buffers: up
// to a line feed, at most 63 characters, and never past the reply. Returns the
// index behind the copied text.
int copy_version(node_entry* node, const char* reply, int len, int from) {
    int n = node_copy_version(node->cur_version, reply + from, len - from);
    node_copy_version(node->prev_version, reply + from, n);
    return from + n;
}

// A line naming a node of the package. Returns whether its version text was
// complete (the line feed follows within 63 characters).
bool mark_package_node(node_entry* node, const char* reply, int len, int text) {
    node->flags |= NODE_KNOWN;
    int end = copy_version(node, reply, len, text);
    if (end >= len || reply[end] != '\n') return false;  // longer than 63 characters

    node->flags |= NODE_VERSION_READ;
    size_t text_len = static_cast<size_t>(end - text);
    if (text_len == strlen(node->target_version) &&
        memcmp(reply + text, node->target_version, text_len) == 0) {
        node->flags |= NODE_UP_TO_DATE;
    } else if (node->image_len != 0) {
        node->flags |= NODE_UPDATE_PENDING;
    } else {
        msg_warn("%s found, but no update data exists.\n", node->name);
        node->flags |= NODE_UP_TO_DATE;
    }
    return true;
}

// A record for a node the package does not know, named after its line.
node_entry* make_unknown_node(char type, uint32_t number, uint32_t last_a, const char* reply,
                              int len, int text, uint8_t protocol_version) {
    auto* node = static_cast<node_entry*>(util_calloc(sizeof(node_entry)));
    if (type == 'b') {
        node->addr = last_a;
        node->sub_addr = number;
    } else {
        node->addr = number;
        node->sub_addr = 0;
    }
    // Protocol version 1 numbers are one-bit masks: the name shows the bit.
    unsigned display = protocol_version == 1 ? static_cast<unsigned>(std::countr_zero(number))
                                             : static_cast<unsigned>(number & 0xFF);
    char marker = reply[text];
    node->name = static_cast<char*>(util_calloc(5));
    snprintf(node->name, 5, "%c%02x%c", type, display & 0xFF, marker);
    node->name_len = 4;
    node->kind = (marker == '%' || marker == '?' || marker == '#') ? marker : '!';
    if (marker == '#') copy_version(node, reply, len, text);
    return node;
}

}  // namespace

int node_parse_inventory(char* reply, int len, update_package* pkg, list_cell** inventory) {
    const uint8_t pv = pkg->protocol_version;
    const char* g =
        len > 0 ? static_cast<const char*>(memchr(reply, 'g', static_cast<size_t>(len))) : nullptr;
    if (!g) {
        msg_error("invalid response!\n");
        return -1;
    }

    list_cell* list = list_new();
    int count = 0;
    uint32_t last_a = 0;
    const int min_line = pv == 1 ? 11 : 5;

    for (int pos = static_cast<int>(g - reply);;) {
        bool counted_ok = false;  // a package node with a complete version text
        char type = reply[pos];
        line_number num{};
        if (len - pos >= min_line && (type == 'g' || type == 'a' || type == 'b'))
            num = read_number(reply, pos, pv);
        if (num.valid && reply[num.end] == ':') {
            if (type == 'a') last_a = num.value;
            int text = num.end + 1;

            node_entry* known = nullptr;
            if (len - text >= NAME_TEST_MIN) {
                int name_len = node_name_len(reply + text);
                if (name_len > 0) {
                    char name[6] = {};
                    memcpy(name, reply + text, static_cast<size_t>(name_len));
                    known = static_cast<node_entry*>(list_find(pkg->nodes, name));
                }
            }
            if (known) {
                counted_ok = mark_package_node(known, reply, len, text);
                list_append(list, known, false);
            } else {
                list_append(list, make_unknown_node(type, num.value, last_a, reply, len, text, pv),
                            false);
            }
        }
        if (!counted_ok) count++;

        // The next line starts behind the next line feed; "z" ends the inventory.
        const void* lf = memchr(reply + pos, '\n', static_cast<size_t>(len - pos));
        if (!lf) break;
        pos = static_cast<int>(static_cast<const char*>(lf) - reply) + 1;
        if (pos >= len || reply[pos] == 'z') break;
    }

    *inventory = list;
    return count;
}

int node_query_inventory(int handle, update_package* pkg, list_cell** inventory) {
    int r = gw_send_command(handle, GW_CMD_INVENTORY, nullptr, 0);
    if (r < 0) return r;

    char reply[GW_INVENTORY_REPLY_SIZE];
    int received = 0;
    int read_result = 0;
    switch (gw_collect_reply(handle, reinterpret_cast<uint8_t*>(reply), GW_INVENTORY_REPLY_SIZE - 1,
                             &received, END_MARK, GW_INVENTORY_LIMIT_MS - 1, &read_result)) {
        case GW_REPLY_COMPLETE:
            break;
        case GW_REPLY_READ_ERROR:
            msg_error("read %i\n", read_result);
            return -3;
        case GW_REPLY_FULL:
        case GW_REPLY_TIMEOUT:
            msg_error("invalid response!\n");
            return -1;
    }
    reply[received] = '\0';
    return node_parse_inventory(reply, received, pkg, inventory);
}
