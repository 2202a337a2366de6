// kestro-fleet: updates many gateways at once, one kestro_up run each.
#pragma once

#include <span>

namespace kestro::fleet {

// The whole program; returns its exit status.
int fleet_main(std::span<const char* const> args);

}  // namespace kestro::fleet
