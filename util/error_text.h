// The system's reason for a failed call, as text. Lower layers keep the
// errno of a failure in the error they return; whoever shows the error asks
// here for its text.
#pragma once

#include <string>

namespace kestro {

// strerror's text for an errno value ("No such file or directory"), copied
// while strerror's buffer still holds it.
std::string errno_text(int sys_errno);

}  // namespace kestro
