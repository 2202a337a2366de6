// How long kestro-fleet takes from its exec to its first kestro_up start
// (benchmark, not a test): with the example package and an inventory of N
// checked rows, the time from just before the exec of kestro-fleet to the
// arrival of its first "gateway_start" event, which it writes as soon as the
// first posix_spawn has returned (--events -, read from a pipe). The runs
// themselves are /bin/true, so no gateway is needed: what is measured is
// the fleet's own start (its exec, the inventory and package checks, the
// limits, the folders). Prints each time and the median.
//
//     build/bench_fleet_start FLEET PACKAGE [ROWS [REPEAT]]   (default 256 rows, 9 times)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

double once(const std::string& fleet, const std::string& inventory, const std::string& out) {
    std::filesystem::remove_all(out);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {fleet, "--kestro-up", "/bin/true", "--events",
                                     "-",   "--out",       out,         inventory};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const int failed = posix_spawn(&pid, fleet.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (failed != 0) {
        close(pipe_fds[0]);
        return -1;
    }
    std::string seen;
    double ms = -1;
    char buffer[4096];
    while (true) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
        if (ms < 0 && seen.find("\"gateway_start\"") != std::string::npos)
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count();
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FLEET PACKAGE [ROWS [REPEAT]]\n", argv[0]);
        return 2;
    }
    const std::string fleet = argv[1];
    const std::string package = std::filesystem::absolute(argv[2]).string();
    const int rows = argc > 3 ? atoi(argv[3]) : 256;
    const int repeat = argc > 4 ? atoi(argv[4]) : 9;
    char dir_template[] = "/tmp/fleet-start.XXXXXX";
    if (!mkdtemp(dir_template)) return 2;
    const std::string dir = dir_template;
    const std::string inventory = dir + "/inventory.csv";
    {
        std::ofstream f(inventory);
        f << "name,link,address,package,mode\n";
        for (int i = 1; i <= rows; ++i)
            f << "gw" << i << ",telnet,127.0.0.1:" << (20000 + i) << "," << package << ",u\n";
    }
    std::vector<double> times;
    for (int k = 0; k < repeat; ++k) {
        const double ms = once(fleet, inventory, dir + "/out");
        if (ms < 0) {
            fprintf(stderr, "run %d: no gateway started\n", k + 1);
            std::filesystem::remove_all(dir);
            return 1;
        }
        printf("%.2f ms\n", ms);
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    printf("exec to first posix_spawn, %d rows: median %.2f ms of %d (min %.2f, max %.2f)\n", rows,
           times[times.size() / 2], repeat, times.front(), times.back());
    std::filesystem::remove_all(dir);
    return 0;
}
