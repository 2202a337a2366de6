/*
 * Exits 2 if hold_standard_descriptors fails; otherwise returns run_kestro_pkg's status.
 */
#include "pkgtool/commands.h"
#include "util/output.h"

int main(int argc, char** argv) {
    if (!kestro::hold_standard_descriptors()) return kestro::pkgtool::exit_file;
    return kestro::pkgtool::run_kestro_pkg({argv, static_cast<size_t>(argc)});
}
