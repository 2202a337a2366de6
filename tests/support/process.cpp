/*
 * Starts programs as child processes for the tests, each in an environment built by Environment.
 * run forks, points the child's standard streams at pipes and applies its directory and resource
 * limits, then in the parent feeds standard input and drains both outputs in one poll loop until
 * both output pipes end or the deadline passes, and finally reaps the child. Child keeps one
 * background process's pid; wait, wait_exit and stop reap it and, when the reap succeeds, record
 * its status and CPU time through ended. TempDir makes a scratch directory and removes it with its
 * contents.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace proc {

namespace {

void make_pipe(int fds[2]) {
    // O_CLOEXEC closes every pipe end at exec unless dup2 copied it onto 0, 1 or 2, since dup2
    // does not carry the flag over.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Whether `var` ("NAME=value") is the variable `name`.
bool names(std::string_view var, std::string_view name) {
    // The length check and the '=' test keep "PATHX=1" and a bare "PATH" from matching the name
    // "PATH".
    return var.size() > name.size() && var.starts_with(name) && var[name.size()] == '=';
}

// argv as execve takes it; the strings stay argv's.
std::vector<char*> arguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // execve takes char* const* but writes nothing through it; the pointers stay valid only while
    // argv lives.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

}  // namespace

Environment::Environment(const EnvVars& set, const std::vector<std::string>& unset) {
    // Every inherited KESTRO_ variable is dropped before the test's own are added.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("KESTRO_")) vars_.emplace_back(*e);
    vars_.push_back("KESTRO_CONFIG=" + test_policy);
    auto remove = [this](std::string_view name) {
        std::erase_if(vars_, [name](const std::string& var) { return names(var, name); });
    };
    for (const std::string& name : unset) remove(name);
    for (const auto& [name, value] : set) {
        // Removing first makes `set` replace an entry instead of adding a second one under the
        // same name.
        remove(name);
        vars_.push_back(name + "=" + value);
    }
    // Pointers are taken only once vars_ has stopped growing, because a reallocation could move
    // the strings' characters.
    for (std::string& var : vars_) pointers_.push_back(var.data());
    pointers_.push_back(nullptr);
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

Result run(const std::vector<std::string>& argv, const Options& opts) {
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    // Built before the fork, so the child only passes ready pointers to execve.
    const Environment env(opts.env, opts.unset_env);
    std::vector<char*> args = arguments(argv);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        if (!opts.out_fd)
            dup2(out[1], 1);
        else if (*opts.out_fd >= 0)
            dup2(*opts.out_fd, 1);
        else
            close(1);
        dup2(err[1], 2);
        // As a shell at a terminal starts it: this process ignores SIGPIPE
        // (below), which the program would otherwise inherit.
        signal(SIGPIPE, SIG_DFL);
        // 126 marks a failed setup step and 127 a failed execve, so a test can tell them from the
        // program's own status.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        if (opts.file_size_limit != 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{opts.file_size_limit, opts.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        if (opts.address_space_limit != 0) {
            const rlimit limit{opts.address_space_limit, opts.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        // args[0] is used as a path as it stands; no PATH search is done.
        execve(args[0], args.data(), env.envp());
        _exit(127);
    }
    // The parent drops the child's ends; while it still held out[1] or err[1], its reads would
    // never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // With SIGPIPE ignored, writing to a child that has exited fails with EPIPE instead of killing
    // the test; the setting remains after run returns.
    signal(SIGPIPE, SIG_IGN);

    Result r;
    size_t in_off = 0;
    int in_fd = in[1];
    // With no input the pipe closes at once, so the program reads end of file.
    if (opts.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // Non-blocking, so a write takes only what the pipe has room for and the loop can go on
        // draining the outputs.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    double deadline = now_s() + opts.timeout_s;
    bool out_open = true, err_open = true;
    // Only the two output pipes keep the loop going; unwritten input does not.
    while (out_open || err_open) {
        pollfd p[3];
        int n = 0;
        if (out_open) p[n++] = {out[0], POLLIN, 0};
        if (err_open) p[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
        // Recomputed on each pass; with timeout_s 120 the first poll waits at most 120000 ms.
        int left_ms = static_cast<int>((deadline - now_s()) * 1000);
        // The killed child is reaped by waitpid below, giving status 128 + 9 = 137.
        if (left_ms <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // EINTR just starts another pass; any other poll error leaves the loop.
        if (poll(p, static_cast<nfds_t>(n), left_ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; i++) {
            if (!p[i].revents) continue;
            if (p[i].fd == in_fd) {
                ssize_t w =
                    write(in_fd, opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
                if (w > 0) in_off += static_cast<size_t>(w);
                // A failed write closes the input too, so a program that stopped reading cannot
                // keep it pending.
                if (w < 0 || in_off == opts.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[4096];
            // A read of 0 or an error marks that pipe ended; a hang-up also arrives here through
            // revents.
            ssize_t got = read(p[i].fd, buf, sizeof buf);
            std::string& dst = p[i].fd == out[0] ? r.out : r.err;
            if (got > 0) {
                dst.append(buf, static_cast<size_t>(got));
            } else {
                (p[i].fd == out[0] ? out_open : err_open) = false;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Signal deaths map to 128 + signal, as in Result.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

bool Child::start(const std::vector<std::string>& argv, int out_fd, int err_fd,
                  const std::string& cwd) {
    // Any earlier child is stopped first, and the previous status and CPU time are reset.
    stop();
    status_ = -1;
    cpu_s_ = -1;
    const Environment env;
    std::vector<char*> args = arguments(argv);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        // The given descriptors are duplicated; the caller keeps and closes its own copies.
        dup2(out_fd >= 0 ? out_fd : null, 1);
        dup2(err_fd >= 0 ? err_fd : null, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), env.envp());
        _exit(127);
    }
    return true;
}

std::string Child::start_for_line(const std::vector<std::string>& argv, const std::string& err_path,
                                  int timeout_ms) {
    std::vector<std::string> lines = start_for_lines(argv, err_path, 1, timeout_ms);
    return lines.empty() ? "" : lines[0];
}

std::vector<std::string> Child::start_for_lines(const std::vector<std::string>& argv,
                                                const std::string& err_path, size_t count,
                                                int timeout_ms) {
    std::vector<std::string> lines;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return lines;
    // When the file cannot be opened, err is -1 and start sends standard error to /dev/null.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool started = start(argv, out[1], err);
    // Closing the parent's write end lets the read see end of file once the child exits.
    close(out[1]);
    if (err >= 0) close(err);
    std::string line;
    double deadline = now_s() + timeout_ms / 1000.0;
    char buf[4096];
    while (started && lines.size() < count && now_s() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Polls in 100 ms slices so the deadline in the loop condition is checked again.
        if (poll(&p, 1, 100) <= 0) continue;
        // One byte at a time: what follows the last line stays in the pipe.
        ssize_t n = read(out[0], buf, 1);
        // End of file or an error stops early; a last line without a line end is not returned.
        if (n != 1) break;
        if (buf[0] != '\n') {
            line += buf[0];
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    close(out[0]);
    return lines;
}

bool Child::running() {
    // wait_exit(0) checks once without blocking and returns -1 while the child runs; after a reap
    // pid_ is -1.
    return wait_exit(0) < 0 && pid_ > 0;
}

int Child::wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    rusage ru{};
    // pid_ is cleared even when wait4 fails, leaving status_ as it was.
    if (wait4(pid_, &st, 0, &ru) == pid_) ended(st, ru);
    pid_ = -1;
    return status_;
}

int Child::wait_exit(int timeout_ms) {
    // A timeout of 0 gives one non-blocking check.
    double deadline = now_s() + timeout_ms / 1000.0;
    while (pid_ > 0) {
        int st;
        rusage ru{};
        pid_t r = wait4(pid_, &st, WNOHANG, &ru);
        if (r == pid_) {
            pid_ = -1;
            ended(st, ru);
            break;
        }
        // wait4 failing (no such child) clears pid_ and keeps the earlier status.
        if (r < 0) {
            pid_ = -1;
            break;
        }
        if (now_s() >= deadline) return -1;
        usleep(10000);
    }
    return status_;
}

int Child::stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    // -1 here means SIGTERM did not end the child within 5 s.
    if (wait_exit(5000) < 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        rusage ru{};
        if (wait4(pid_, &st, 0, &ru) == pid_) {
            ended(st, ru);
        } else {
            // If the blocking wait fails, the status is still recorded as 137.
            status_ = 128 + SIGKILL;
        }
        pid_ = -1;
    }
    return status_;
}

double Child::cpu_s() const {
    return cpu_s_;
}

void Child::ended(int wait_status, const rusage& usage) {
    status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    cpu_s_ = cpu_seconds(usage);
}

double cpu_seconds(const rusage& usage) {
    auto secs = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    // For example 1.5 s user plus 0.25 s system gives 1.75.
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

TempDir::TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kestro_test_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path, ec);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
    // An existing file is truncated; open or write failures are not reported.
    std::ofstream f(file(name), std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempDir::read(const std::string& name) const {
    return read_file(file(name));
}

}  // namespace proc
