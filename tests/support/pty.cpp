#include "tests/support/pty.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fake {

Pty::Pty() {
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        master = slave = -1;
        return;
    }
    slave_path = name;
    // openpty applied raw mode to the slave; give the master side raw mode too,
    // so nothing the test writes there is translated.
    tcsetattr(master, TCSANOW, &raw);
}

Pty::~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

}  // namespace fake
