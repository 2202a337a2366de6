// lrzsz's sx and rx as the far end of XMODEM tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lrzsz {

// Both sx and rx are on the PATH.
bool installed();

// Starts a program with `line` (the slave side of a pseudo-terminal) as its
// standard input and output, in the folder `cwd`, its standard error into
// `err_path`. Returns the process id; the child exits with 125 or 126 when it
// could not be set up and 127 when the program was not found.
//
// With `ignore_flushes` the program's requests to discard terminal input or
// output (tcflush) succeed without doing anything. rx answers each frame and
// only then discards its pending input, and on leaving it discards both
// directions. On a serial line the sender's next frame is still on the wire
// when that happens; on a pseudo-terminal there is no wire, so a quick
// sender's frame, or rx's last ACK not yet read, can be thrown away.
pid_t spawn(const std::vector<std::string>& argv, int line, const std::string& cwd,
            const std::string& err_path, bool ignore_flushes);

}  // namespace lrzsz
