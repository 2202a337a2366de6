// Updating one node: 'Y', XMODEM, end mark, 'V' read-back, with retries.
#pragma once

#include <cstdint>

#include "package/model.h"

// 0 when the node is up to date or was given up; -1 after a link failure.
int node_update(int handle, node_entry* node, uint8_t protocol_version);
// node_update for every pending item from cell `first` on; first non-zero result.
int node_update_pending(int handle, list_cell* first, uint8_t protocol_version);

// Payload of 'Y' and 'V': 8 bytes with protocol version 1, else 2. Returns the length.
int node_address_payload(const node_entry* node, uint8_t protocol_version, uint8_t out[8]);

// Checks a 'V' line (len bytes followed by a NUL) for the node's name at its
// offset; copies the version into cur_version and sets NODE_VERSION_READ.
// 0 on success; -102 after the warning "wrong verstr ..." when the name is not there.
int node_check_version_line(node_entry* node, const char* line, int len, uint8_t protocol_version);
