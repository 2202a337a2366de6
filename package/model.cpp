// Package records and the singly linked list that holds them.
#include "package/model.h"

#include <cstring>

#include "util/util.h"

namespace {

// Every record kept in a list begins with a pointer to its NUL-terminated name;
// the record and that first member share one address.
const char* item_name(const void* item) {
    return *static_cast<char* const*>(item);
}

bool same_name(const void* item, const char* name) {
    return strcmp(item_name(item), name) == 0;
}

}  // namespace

int pkg_init(update_package* pkg) {
    *pkg = update_package{};
    pkg->nodes = list_new();
    pkg->ctrls = list_new();
    pkg->configs = list_new();
    return 0;
}

void pkg_release(update_package* pkg) {
    if (!pkg) return;
    // Controllers and configurations refer to node records, so the nodes go last.
    list_free(pkg->ctrls, ctrl_release);
    pkg->ctrls = nullptr;
    list_free(pkg->configs, config_release);
    pkg->configs = nullptr;
    list_free(pkg->nodes, node_release);
    pkg->nodes = nullptr;
    util_free(pkg->data);
    pkg->data = nullptr;
}

list_cell* list_new() {
    return static_cast<list_cell*>(util_calloc(sizeof(list_cell)));
}

int list_append(list_cell* head, void* item, bool check_duplicate) {
    const char* name = check_duplicate ? item_name(item) : nullptr;
    list_cell* last = head;
    while (last->next) {
        last = last->next;
        if (name && same_name(last->item, name)) return -1;
    }
    list_link_after(last, item);
    return 0;
}

list_cell* list_link_after(list_cell* last, void* item) {
    list_cell* cell = list_new();
    cell->item = item;
    last->next = cell;
    return cell;
}

void* list_find(const list_cell* head, const char* name) {
    for (const list_cell* cell = head->next; cell; cell = cell->next) {
        if (same_name(cell->item, name)) return cell->item;
    }
    return nullptr;
}

void list_remove_if(list_cell* head, int (*pred)(void* item)) {
    list_cell* prev = head;
    for (list_cell* cell = head->next; cell;) {
        list_cell* next = cell->next;
        if (pred && cell->item && pred(cell->item)) {
            // The predicate has already released the item.
            util_free(cell);
            prev->next = next;
        } else {
            prev = cell;
        }
        cell = next;
    }
}

void list_free(list_cell* head, void (*release)(void* item)) {
    for (list_cell* cell = head; cell;) {
        if (release && cell->item) {
            release(cell->item);
            cell->item = nullptr;
        }
        list_cell* next = cell->next;
        util_free(cell);
        cell = next;
    }
}

// The texts and the image of a package node lie in the package buffer.
void node_release(void* node) {
    util_free(node);
}

void ctrl_release(void* ctrl) {
    util_free(ctrl);
}

void config_release(void* config) {
    auto* c = static_cast<config_entry*>(config);
    list_free(c->nodes, nullptr);  // the node records belong to the package
    c->nodes = nullptr;
    util_free(c);
}

void unknown_node_release(void* node) {
    unknown_node_drop(node);
}

int unknown_node_drop(void* node) {
    auto* n = static_cast<node_entry*>(node);
    if (n->flags & NODE_KNOWN) return 0;  // owned by the package
    util_free(n->name);                   // an unknown node has a name text of its own
    util_free(n);
    return 1;
}
