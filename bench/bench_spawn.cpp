// Starts many runs of one program at once, the way a fleet machine would,
// and measures them from the kernel's accounting: no shell and no wrapper
// (GNU time, sh) per run, whose own start would be counted as the runs'.
// The fleet benchmark (bench/fleet_bench.sh) starts N kestro_up with it.
//
//     build/bench_spawn [--threads K] RUNS -- PROGRAM ARGUMENT...
//
// RUNS has a line per run: its folder, a tab, and the text that replaces
// each argument "{}" (the gateway's address). Each run starts in its folder
// with standard input from /dev/null and its output in stdout.txt and
// stderr.txt there, all from this one process with posix_spawn (vfork and
// exec, no copy of this process's page tables), as fast as they start: by
// K threads (default 1), each starting its share one after the other (a
// thread waits in posix_spawn until its child has begun its exec, some
// milliseconds on a virtual machine). Then it waits for every run and
// prints one line:
//
//     runs=N failed=F started_s=S wall_s=W cpu_mean_s=C cpu_max_s=X rss_max_kib=R
//
// started_s: from the first start to the last; wall_s: from the first start
// to the end of the last run; cpu: user + system seconds of each run; rss:
// the largest peak resident set of a run. Exit status 0 when every run
// started and ended with exit status 0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

extern char** environ;

namespace {

using proc::cpu_seconds;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Run {
    std::string folder, address;
};

// The program's arguments for one run: "{}" replaced by its address.
std::vector<std::string> arguments_for(const std::vector<std::string>& command, const Run& run) {
    std::vector<std::string> args = command;
    for (std::string& a : args)
        if (a == "{}") a = run.address;
    return args;
}

// Starts one run; its process id, or -1 (the reason printed).
pid_t start(const std::vector<std::string>& args, const Run& run) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, run.folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        fprintf(stderr, "bench_spawn: %s in %s: %s\n", argv[0], run.folder.c_str(),
                strerror(error));
        return -1;
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 1;
    if (argc > 2 && strcmp(argv[1], "--threads") == 0) {
        threads = std::max(1, atoi(argv[2]));
        argc -= 2;
        argv += 2;
    }
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: bench_spawn [--threads K] RUNS -- PROGRAM ARGUMENT...\n");
        return 2;
    }
    std::vector<Run> runs;
    std::ifstream list(argv[1]);
    for (std::string line; std::getline(list, line);) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        runs.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    if (runs.empty()) {
        fprintf(stderr, "bench_spawn: no runs in %s\n", argv[1]);
        return 2;
    }
    std::vector<std::string> command(argv + 3, argv + argc);

    auto t0 = std::chrono::steady_clock::now();
    std::vector<int> started_by(threads, 0);
    {
        std::vector<std::jthread> starters;
        for (int t = 0; t < threads; ++t)
            starters.emplace_back([&, t] {
                for (size_t i = t; i < runs.size(); i += threads)
                    if (start(arguments_for(command, runs[i]), runs[i]) > 0) ++started_by[t];
            });
    }
    double started_s = seconds_since(t0);
    int started = 0;
    for (int n : started_by) started += n;
    int failed = static_cast<int>(runs.size()) - started;

    double cpu_sum = 0, cpu_max = 0;
    long rss_max = 0;
    for (int i = 0; i < started; ++i) {
        int status = 0;
        rusage ru{};
        pid_t pid;
        while ((pid = wait4(-1, &status, 0, &ru)) < 0 && errno == EINTR) {
        }
        if (pid < 0) break;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        double cpu = cpu_seconds(ru);
        cpu_sum += cpu;
        cpu_max = std::max(cpu_max, cpu);
        rss_max = std::max(rss_max, ru.ru_maxrss);
    }
    printf(
        "runs=%zu failed=%d started_s=%.3f wall_s=%.3f cpu_mean_s=%.4f cpu_max_s=%.4f "
        "rss_max_kib=%ld\n",
        runs.size(), failed, started_s, seconds_since(t0), started > 0 ? cpu_sum / started : 0.0,
        cpu_max, rss_max);
    return failed == 0 ? 0 : 1;
}
