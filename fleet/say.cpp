#include "fleet/say.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "util/terminal_text.h"

namespace kestro::fleet {

void say(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string line = "kestro-fleet: " + for_terminal(text) + "\n";
    // One write per line; a closed standard error is no reason to stop.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace kestro::fleet
