// The update package file: "[dax_vN]" header, then node ('A', 'B', 'n'),
// controller ('Q') and configuration ('q') lines.
#pragma once

#include "package/model.h"

// Parses pkg->data (pkg->size bytes and a NUL behind them) in place.
// 0 on success, -1..-6 after a message naming path and byte offsets.
int pkg_parse(const char* path, update_package* pkg);

// Length (4 or 5) of the node name at the start of text, or -1.
int node_name_len(const char* text);
