// The update package file: "[dax_vN]" header, then node ('A', 'B', 'n'),
// controller ('Q') and configuration ('q') lines.
#pragma once

#include <string_view>

#include "package/package.h"
#include "util/result.h"

namespace kestro {

// What made a package invalid (reported with the path and byte offsets).
enum class PackageError {
    header,          // no "[dax_vN]" header with N from 0 to 2
    no_line_end,     // the last record has no line feed
    unknown_record,  // a line starting with another letter
    node_record,     // an invalid 'A', 'B' or 'n' line
    ctrl_record,     // an invalid 'Q' line
    config_record,   // an invalid 'q' line
};

// Parses pkg.bytes into pkg's records.
Result<void, PackageError> parse_package(std::string_view path, Package& pkg);

// Length (4 or 5) of the node name at the start of text, or -1.
int node_name_len(std::string_view text);

}  // namespace kestro
