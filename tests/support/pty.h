// A pseudo-terminal pair for tests that need a real terminal device: the test
// plays the gateway on the master side, the code under test opens the slave
// path like a serial adapter. Both sides start in raw mode.
#pragma once

#include <string>

namespace fake {

struct Pty {
    int master = -1;
    int slave = -1;  // kept open so the master never sees a hang-up
    std::string slave_path;

    Pty();  // fails the current test (ADD_FAILURE) when no pty can be had
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

}  // namespace fake

using fake::Pty;
