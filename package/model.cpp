#include "package/model.h"
// PLACEHOLDER: replaced by the real implementation.

int pkg_init(update_package*) { return 0; }
void pkg_release(update_package*) {}
list_cell* list_new() { return nullptr; }
int list_append(list_cell*, void*, bool) { return -1; }
void* list_find(const list_cell*, const char*) { return nullptr; }
void list_remove_if(list_cell*, int (*)(void*)) {}
void list_free(list_cell*, void (*)(void*)) {}
void node_release(void*) {}
void ctrl_release(void*) {}
void config_release(void*) {}
void unknown_node_release(void*) {}
int unknown_node_drop(void*) { return 0; }
