// The node inventory: boot command 'A' and its reply.
#pragma once

#include "package/model.h"

enum { GW_INVENTORY_REPLY_SIZE = 1024, GW_INVENTORY_LIMIT_MS = 10000 };

// Sends 'A', collects and parses the reply. Result: the count of lines that gave
// no package node with a complete version (>= 0) and *inventory set; or -1, -3, -4.
int node_query_inventory(int handle, update_package* pkg, list_cell** inventory);

// Parses a complete reply (len bytes, a NUL at reply[len]) into a new inventory.
// Result as above (-1 when there is no 'g').
int node_parse_inventory(char* reply, int len, update_package* pkg, list_cell** inventory);
