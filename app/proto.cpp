#include "app/session.h"
// PLACEHOLDER: replaced by the real implementation.

int proto_query(int, update_package*) { return -1; }
config_entry* config_match(list_cell*, update_package*) { return nullptr; }
int inventory_and_match(int, update_package*, list_cell**, config_entry**) { return -1; }
