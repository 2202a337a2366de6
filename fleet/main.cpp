#include <span>

#include "fleet/program.h"
#include "util/output.h"

int main(int argc, char** argv) {
    if (!kestro::hold_standard_descriptors()) return 1;  // as a fleet that failed
    return kestro::fleet::fleet_main(
        std::span<const char* const>(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)));
}
