// Small helpers shared by the benchmarks: where the build and the sources
// are, and the virtual gateway and kestro_up as subprocesses (the process
// helpers of the tests, tests/support/process.h).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace bench {

using proc::now_s;
using proc::read_file;

// The directory of this executable: the build directory, where kestro_up
// and kestro_sim are built too.
inline std::string exe_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

// The source tree, as CMake recorded it in the build directory.
inline std::string source_dir() {
    std::string cache = read_file(exe_dir() + "/CMakeCache.txt");
    const std::string key = "kestro_up_SOURCE_DIR:STATIC=";
    size_t at = cache.find(key);
    if (at == std::string::npos) return exe_dir() + "/..";
    size_t end = cache.find('\n', at);
    return cache.substr(at + key.size(), end - at - key.size());
}

// kestro_sim started in the background; `line` is the first line it printed.
struct SimProcess {
    proc::Child child;
    std::string line;

    bool start(const std::vector<std::string>& args, const std::string& stderr_path) {
        std::vector<std::string> argv{exe_dir() + "/kestro_sim"};
        argv.insert(argv.end(), args.begin(), args.end());
        line = child.start_for_line(argv, stderr_path);
        return !line.empty();
    }
    void stop() { child.stop(); }
};

// Runs a program to its end with its output thrown away; its exit status.
inline int run_quiet(const std::vector<std::string>& argv) {
    proc::Child child;
    if (!child.start(argv, -1, -1)) return -1;
    return child.wait();
}

}  // namespace bench
