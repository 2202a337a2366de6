#include <span>

#include "fleet/program.h"

int main(int argc, char** argv) {
    return kestro::fleet::fleet_main(
        std::span<const char* const>(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)));
}
