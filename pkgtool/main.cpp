#include "pkgtool/commands.h"

int main(int argc, char** argv) {
    return kestro::pkgtool::run_kestro_pkg({argv, static_cast<size_t>(argc)});
}
