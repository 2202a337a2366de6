#include "package/parser.h"
// PLACEHOLDER: replaced by the real implementation.

int pkg_parse(const char*, update_package*) { return -1; }
int node_name_len(const char*) { return -1; }
