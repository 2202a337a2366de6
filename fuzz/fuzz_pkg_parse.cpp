// libFuzzer target for the update package parser.
//
// The input is copied the way util_load_file leaves a file (a heap buffer with
// a NUL behind the bytes) and parsed in place. Besides the sanitizers, the
// records are checked against what the parser promises: every text and image
// lies inside the buffer, images are the file's bytes untouched, names are
// unique per list, and controllers and configurations refer to package nodes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "package/model.h"
#include "package/parser.h"
#include "util/msg.h"
#include "util/util.h"

namespace {

struct Buffer {
    const uint8_t* begin;
    const uint8_t* end;  // the NUL behind the file
    const uint8_t* original;

    void require(bool ok) const {
        if (!ok) abort();
    }
    bool inside(const void* p, size_t len = 0) const {
        auto* b = static_cast<const uint8_t*>(p);
        return b >= begin && b <= end && len <= static_cast<size_t>(end - b);
    }
    // A NUL-terminated text inside the buffer (the NUL behind the file counts).
    std::string_view text(const char* s) const {
        require(inside(s));
        size_t room = static_cast<size_t>(end - reinterpret_cast<const uint8_t*>(s)) + 1;
        size_t len = strnlen(s, room);
        require(len < room);
        return {s, len};
    }
    void image(const uint8_t* img, uint32_t len) const {
        require(inside(img, len));
        require(memchr(img, '\n', len) == nullptr);
        require(memcmp(img, original + (img - begin), len) == 0);
    }
};

bool in_list(const list_cell* list, const void* item) {
    for (const list_cell* c = list->next; c; c = c->next) {
        if (c->item == item) return true;
    }
    return false;
}

void check(const update_package& pkg, const Buffer& buf) {
    buf.require(pkg.format_version <= 2);
    std::set<std::string_view> names;
    for (const list_cell* c = pkg.nodes->next; c; c = c->next) {
        auto* n = static_cast<const node_entry*>(c->item);
        std::string_view name = buf.text(n->name);
        buf.require(name.size() == n->name_len && node_name_len(n->name) == n->name_len);
        buf.require(n->kind == 'A' || n->kind == 'B' || n->kind == 'n');
        buf.require(buf.text(n->target_version).size() <= 64);
        buf.image(n->image, n->image_len);
        buf.require(n->flags == 0);
        if (pkg.format_version != 1) buf.require(n->addr <= 0xFF && n->sub_addr <= 0xFF);
        buf.require(names.insert(name).second);
    }
    names.clear();
    for (const list_cell* c = pkg.ctrls->next; c; c = c->next) {
        auto* ctrl = static_cast<const ctrl_entry*>(c->item);
        buf.require(names.insert(buf.text(ctrl->name)).second);
        buf.require(in_list(pkg.nodes, ctrl->node) && ctrl->node->kind == 'A');
        buf.image(ctrl->image, ctrl->image_len);
    }
    names.clear();
    for (const list_cell* c = pkg.configs->next; c; c = c->next) {
        auto* cfg = static_cast<const config_entry*>(c->item);
        buf.require(names.insert(buf.text(cfg->name)).second);
        std::set<const void*> members;
        for (const list_cell* m = cfg->nodes->next; m; m = m->next) {
            buf.require(in_list(pkg.nodes, m->item) && members.insert(m->item).second);
        }
        buf.require(!members.empty() && members.size() == cfg->node_count);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX - 1) return 0;
    msg_level = 0;  // the messages are not under test here; keep the run quiet

    update_package pkg;
    pkg_init(&pkg);
    pkg.data = static_cast<uint8_t*>(util_calloc(size + 1));
    if (size) memcpy(pkg.data, data, size);
    pkg.size = static_cast<uint32_t>(size);

    int rc = pkg_parse("fuzz.dax", &pkg);
    Buffer buf{pkg.data, pkg.data + size, data};
    buf.require(rc <= 0 && rc >= -6);
    buf.require(pkg.data[size] == 0);
    check(pkg, buf);

    pkg_release(&pkg);
    return 0;
}
