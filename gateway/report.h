// The version report of the inventory.
#pragma once

#include "gateway/inventory.h"
#include "package/package.h"

namespace kestro {

// config: the configuration matched, or nullptr ("(unknown)").
void report_versions(const Inventory& inventory, const Configuration* config);

}  // namespace kestro
