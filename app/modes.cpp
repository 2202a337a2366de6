#include "app/session.h"
// PLACEHOLDER: replaced by the real implementation.

void gw_exit_via_reset() {}
int run_updates(int, update_package*, list_cell*, const char*) {
    return -1;
}
int run_interactive(int, update_package*, list_cell*, const char*, std::FILE*) {
    return -1;
}
