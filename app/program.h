// The program entry.
#pragma once

#include <span>

namespace kestro {

// Runs kestro_up with the arguments after the program name; the exit status.
int run_program(std::span<const char* const> args);

}  // namespace kestro
