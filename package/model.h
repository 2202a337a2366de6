// The records of a loaded update package and the one list type that holds them.
//
// The package file is loaded once into one buffer; the parser cuts it into
// texts by writing NUL bytes into it, and every name, version text and image
// of a package record points into that buffer (zero copy).
#pragma once

#include <cstdint>

// Node flag bits.
enum : uint8_t {
    NODE_KNOWN = 0x80,           // package record found on the device
    NODE_VERSION_READ = 0x40,    // cur_version holds a text read from the node
    NODE_UP_TO_DATE = 0x20,      // nothing to do for this node
    NODE_UPDATE_PENDING = 0x10,  // the node is to be updated
    NODE_UPDATED = 0x08,         // an image went to the node in this run
};

enum { NODE_VERSION_SIZE = 64 };  // 63 characters and the NUL

// A singly linked list: the head cell carries no item; items are appended.
struct list_cell {
    list_cell* next;
    void* item;
};

// Every record kept in a list begins with its name.
struct node_entry {
    char* name;
    uint8_t name_len;
    uint32_t addr;
    uint32_t sub_addr;
    char kind;
    const char* target_version;
    const uint8_t* image;
    uint32_t image_len;
    uint8_t flags;
    char prev_version[NODE_VERSION_SIZE];
    char cur_version[NODE_VERSION_SIZE];
};

struct ctrl_entry {
    char* name;
    node_entry* node;  // not owned
    const uint8_t* image;
    uint32_t image_len;
};

struct config_entry {
    char* name;
    list_cell* nodes;  // owns the cells, not the node records
    uint32_t node_count;
};

struct update_package {
    uint8_t* data;
    uint32_t size;
    list_cell* nodes;
    list_cell* ctrls;
    list_cell* configs;
    uint8_t format_version;
    uint8_t protocol_version;
};

int pkg_init(update_package* pkg);
void pkg_release(update_package* pkg);

list_cell* list_new();
int list_append(list_cell* head, void* item, bool check_duplicate);
// Links a new cell holding item behind `last`, which must be the last cell of
// its list, and returns the new last cell. For a builder that keeps track of
// the end of its list (and of its names) itself, so that appending needs no walk.
list_cell* list_link_after(list_cell* last, void* item);
void* list_find(const list_cell* head, const char* name);
void list_remove_if(list_cell* head, int (*pred)(void* item));
void list_free(list_cell* head, void (*release)(void* item));

void node_release(void* node);
void ctrl_release(void* ctrl);
void config_release(void* config);
void unknown_node_release(void* node);
int unknown_node_drop(void* node);
