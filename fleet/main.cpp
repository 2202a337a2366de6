/*
 * Entry point of kestro-fleet: a first argument "report" runs the merge of fleet outputs, and
 * anything else runs the fleet.
 */
#include <span>
#include <string_view>

#include "fleet/merge.h"
#include "fleet/program.h"
#include "util/output.h"

int main(int argc, char** argv) {
    if (!kestro::hold_standard_descriptors()) return 1;  // as a fleet that failed
    std::span<const char* const> args(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0));
    if (!args.empty() && std::string_view(args[0]) == "report")
        return kestro::fleet::report_main(args.subspan(1));
    return kestro::fleet::fleet_main(args);
}
