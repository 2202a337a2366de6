/*
 * Holds the standard descriptors first, ending with exit_record_failed if that fails, then runs
 * the program on the arguments after the program name.
 */
#include "app/exit_status.h"
#include "app/program.h"
#include "util/output.h"

int main(int argc, char** argv) {
    if (!kestro::hold_standard_descriptors()) return kestro::exit_record_failed;
    return kestro::run_program(
        std::span<const char* const>(argv + 1, static_cast<size_t>(argc - 1)));
}
