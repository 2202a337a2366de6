#include "app/session.h"
// PLACEHOLDER: replaced by the real implementation.

int ctrl_discover(int, update_package*) { return -2; }
