// Fuzzes the inventory reply parser. The first input byte chooses the boot
// protocol version (0, 1 or 2), the rest is the reply as received. The reply
// is handed over in a buffer of exactly its length, so that any look past
// the received bytes is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gateway/inventory.h"
#include "package/model.h"
#include "package/parser.h"
#include "util/msg.h"
#include "util/util.h"

namespace {

constexpr char package_text[] =
    "[dax_v0]\n"
    "A:ABCd,01,00,ABCd 2.0,IMAGE\n"
    "B:XYZa,04,00,XYZa 1.1,\n"
    "n:QRS1t,08,02,QRS1t 3.0,I\n";

update_package* fixed_package() {
    static update_package pkg = [] {
        update_package p{};
        pkg_init(&p);
        p.size = sizeof package_text - 1;
        p.data = static_cast<uint8_t*>(util_calloc(p.size + 1));
        memcpy(p.data, package_text, p.size);
        if (pkg_parse("fuzz.dax", &p) != 0) __builtin_trap();
        return p;
    }();
    return &pkg;
}

bool text_ok(const char (&text)[NODE_VERSION_SIZE]) {
    return memchr(text, '\0', NODE_VERSION_SIZE) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    msg_level = 0;  // the parser's warnings are not the subject here
    update_package* pkg = fixed_package();
    for (list_cell* c = pkg->nodes->next; c; c = c->next) {
        auto* n = static_cast<node_entry*>(c->item);
        n->flags = 0;
        n->cur_version[0] = n->prev_version[0] = '\0';
    }
    pkg->protocol_version = data[0] % 3;

    std::vector<char> reply(data + 1, data + size);
    list_cell* inventory = nullptr;
    int r = node_parse_inventory(reply.data(), static_cast<int>(reply.size()), pkg, &inventory);
    if (r < 0) {
        if (inventory) __builtin_trap();  // a failure creates no list
        return 0;
    }
    if (!inventory) __builtin_trap();
    int items = 0;
    for (list_cell* c = inventory->next; c; c = c->next, items++) {
        auto* n = static_cast<node_entry*>(c->item);
        if (!text_ok(n->cur_version) || !text_ok(n->prev_version)) __builtin_trap();
        if (!(n->flags & NODE_KNOWN) && (n->name_len != 4 || n->flags != 0)) __builtin_trap();
    }
    if (r > static_cast<int>(reply.size())) __builtin_trap();
    list_free(inventory, unknown_node_release);
    return 0;
}
