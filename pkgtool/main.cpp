#include <fcntl.h>
#include <unistd.h>

#include "pkgtool/commands.h"

int main(int argc, char** argv) {
    // A closed standard descriptor would be taken by the next file opened,
    // and the output would land in a package or a manifest. It is held by
    // /dev/null opened for reading only, so that every write to it fails as
    // it would on the closed one. open() takes the lowest free descriptor.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd)
            return kestro::pkgtool::exit_file;
    return kestro::pkgtool::run_kestro_pkg({argv, static_cast<size_t>(argc)});
}
