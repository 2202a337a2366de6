// The kestro_pkg program: reads, checks, builds and takes apart update
// packages without ever opening a link.
#pragma once

#include <span>

namespace kestro::pkgtool {

// The exit statuses of every command.
inline constexpr int exit_done = 0;       // done; for check: the package is clean
inline constexpr int exit_problem = 1;    // a problem in the package or the manifest
inline constexpr int exit_file = 2;       // a file that cannot be read or written
inline constexpr int exit_signature = 8;  // a signature refused (as kestro_up)
inline constexpr int exit_usage = 64;     // the command line is wrong

// Runs the program on its arguments (args[0] is the program name); the exit
// status.
int run_kestro_pkg(std::span<const char* const> args);

}  // namespace kestro::pkgtool
