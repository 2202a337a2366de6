#include "gateway/inventory.h"
// PLACEHOLDER: replaced by the real implementation.

int node_query_inventory(int, update_package*, list_cell**) { return -1; }
int node_parse_inventory(char*, int, update_package*, list_cell**) { return -1; }
