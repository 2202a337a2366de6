// kestro-fleet's messages on standard error.
#pragma once

namespace kestro::fleet {

// "kestro-fleet: TEXT", one line written at once; what it holds of an
// inventory, a policy or a run is shown escaped.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestro::fleet
