// The version report of the inventory.
#pragma once

#include "package/model.h"

void report_versions(const list_cell* inventory, const char* config_name);
