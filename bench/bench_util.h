// Small helpers shared by the benchmarks: where the build and the sources
// are, a monotonic clock, and the virtual gateway as a subprocess.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

inline double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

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
    pid_t pid = -1;
    std::string line;

    bool start(const std::vector<std::string>& args, const std::string& stderr_path) {
        std::vector<std::string> argv{exe_dir() + "/kestro_sim"};
        argv.insert(argv.end(), args.begin(), args.end());
        int out[2];
        if (pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            int e = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (e >= 0) dup2(e, 2);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(out[1]);
        char c;
        double deadline = now_s() + 10;
        while (now_s() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(out[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        close(out[0]);
        return !line.empty();
    }

    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    ~SimProcess() { stop(); }
};

// Runs a program to its end with its output thrown away; its exit status.
inline int run_quiet(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int n = open("/dev/null", O_RDWR);
        dup2(n, 0);
        dup2(n, 1);
        dup2(n, 2);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace bench
