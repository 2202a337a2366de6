/*
 * Turns an errno value into the system's message text.
 */
#include "util/error_text.h"

#include <cstring>

namespace kestro {

std::string errno_text(int sys_errno) {
    return std::strerror(sys_errno);
}

}  // namespace kestro
