#include "gateway/update.h"
// PLACEHOLDER: replaced by the real implementation.

int node_update(int, node_entry*, uint8_t) { return -1; }
int node_update_pending(int, list_cell*, uint8_t) { return -1; }
int node_address_payload(const node_entry*, uint8_t, uint8_t*) { return 0; }
int node_check_version_line(node_entry*, const char*, int, uint8_t) { return -102; }
