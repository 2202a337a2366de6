#include "app/session.h"
// PLACEHOLDER: replaced by the real implementation.

int console_codes_from_env(unlock_codes*) { return -1; }
int console_unlock(int, const unlock_codes*) { return -2; }
