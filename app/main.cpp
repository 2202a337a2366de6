#include "app/program.h"

int main(int argc, char** argv) {
    return kestro::run_program(
        std::span<const char* const>(argv + 1, static_cast<size_t>(argc - 1)));
}
