/*
 * Builds each gateway's kestro_up argument list and its shell rendering, then carries out those
 * commands either as real processes or as a dry run that only writes them down. ProcessSupervisor
 * spawns each command in its run folder and its own process group, keeps a pidfd per child, and in
 * wait polls the stop signalfd, a timerfd set to the caller's deadline and every live pidfd
 * together, reaping the children whose pidfd fired. DryRunSupervisor keeps each command's shell
 * text and reports every started run as ended, with status 0, on the next wait. machine_limit
 * bounds how many runs may go at once from the descriptor limit, the free pids and the per-user
 * process limit.
 */
#include "fleet/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "util/file.h"

namespace kestro::fleet {

GatewayCommand gateway_command(const Gateway& g, const CommandSettings& settings,
                               std::string folder) {
    std::vector<std::string> args = {settings.up};
    if (g.link == LinkKind::serial) {
        args.insert(args.end(), {"--serial", "--address", g.address});
    } else if (g.link == LinkKind::telnet) {
        args.insert(args.end(), {"--telnet", "--address", g.address});
    } else {
        args.insert(args.end(), {"--telnet", "--address", "rfc2217://" + g.address});
    }
    // Only the first character of the mode's name is passed; front() needs that name to be
    // non-empty.
    args.insert(args.end(), {"--mode", std::string(1, mode_name(g.mode).front())});
    if (g.baud) args.insert(args.end(), {"--baud", std::to_string(*g.baud)});
    if (g.flow) args.insert(args.end(), {"--flow", std::string(flow_name(*g.flow))});
    // These file names are relative: they land in the run's folder because start changes the
    // child's directory to it before it runs.
    args.insert(args.end(), {"--log", "--json", "report.json", "--events", "events.jsonl"});
    for (const std::string& key : settings.keys) args.insert(args.end(), {"--trusted-key", key});
    if (settings.config) args.insert(args.end(), {"--config", *settings.config});
    if (settings.no_downgrade) args.emplace_back("--no-downgrade");
    args.push_back(g.package);
    return {std::move(args), std::move(folder)};
}

namespace {

// A word for a shell, as shlex.quote writes it.
std::string shell_quoted(const std::string& word) {
    // A non-empty word made only of these characters passes bare; an empty word always comes out
    // as ''.
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789@%+=:,./-_") == std::string::npos)
        return word;
    std::string quoted = "'";
    // Each single quote closes the quoting, adds a double-quoted single quote and reopens it: it's
    // becomes 'it'"'"'s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return quoted + "'";
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnAttributes {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

int exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    // The shell's convention: a run killed by SIGKILL (9) reports 137.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    // Neither exited nor signalled: 255.
    return 255;
}

// One of a run's output files, which kestro_up writes with ordinary
// waiting writes; /dev/null when it cannot be had.
OwnedFd open_run_output(const std::string& path) {
    auto opened = open_output_stream(path);
    // Falling back to /dev/null still gives the spawn a descriptor to put on the child's stdout or
    // stderr.
    if (!opened) return OwnedFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // Clears the O_NONBLOCK flag, so the child's writes wait instead of failing with EAGAIN.
    fcntl(opened->fd, F_SETFL, fcntl(opened->fd, F_GETFL) & ~O_NONBLOCK);
    return OwnedFd(opened->release());
}

}  // namespace

std::string shell_text(const GatewayCommand& command) {
    std::string text = "in " + shell_quoted(command.folder) + ":";
    for (const std::string& word : command.argv) text += " " + shell_quoted(word);
    return text;
}

ProcessSupervisor::ProcessSupervisor(Clock& clock, int signal_fd, std::vector<std::string> env)
    : clock_(clock),
      signal_fd_(signal_fd),
      env_(std::move(env)),
      devnull_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    // envp_ points into env_'s strings, so env_ must not change after construction or those
    // pointers would dangle.
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

int ProcessSupervisor::start(size_t run, const GatewayCommand& command) {
    OwnedFd out = open_run_output(command.folder + "/stdout.txt");
    OwnedFd err = open_run_output(command.folder + "/stderr.txt");
    // A copy, because posix_spawn takes char* rather than const char*.
    std::vector<std::string> args = command.argv;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnAttributes sa;
    posix_spawn_file_actions_adddup2(&sa.actions, devnull_.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, out.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, err.fd, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&sa.actions, command.folder.c_str());
    // Its own process group: a Ctrl-C at the terminal reaches the fleet
    // alone, and each kestro_up gets exactly one SIGTERM from it.
    posix_spawnattr_setpgroup(&sa.attr, 0);
    // An empty mask: signals the fleet keeps blocked for its signalfd would otherwise stay blocked
    // in kestro_up.
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&sa.attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    // These five get their default action back in the child, even where the fleet ignores them.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    posix_spawnattr_setflags(
        &sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path to kestro_up.
    const int failed = posix_spawn(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), envp_.data());
    if (failed != 0) {
        std::string text =
            "kestro-fleet: cannot start " + command.argv[0] + ": " + strerror(failed) + "\n";
        // The reason goes into the run's own stderr.txt, so its folder tells why it never started.
        [[maybe_unused]] ssize_t n = ::write(err.fd, text.data(), text.size());
        return failed;
    }
    // The pidfd turns readable when the process exits, and that readiness is what wait polls for.
    children_.push_back({run, pid, OwnedFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))});
    return 0;
}

void ProcessSupervisor::arm_timer(std::optional<int64_t> until_ms) {
    itimerspec alarm{};
    if (until_ms) {
        // Turns the deadline into milliseconds from now, at least 1, since an all-zero itimerspec
        // disarms the timer: deadline 5000 ms at now 4,200,000 µs gives 800 ms, so 0 s and
        // 800,000,000 ns. Without a deadline the zeroed alarm disarms it.
        const int64_t ms = std::max<int64_t>(*until_ms - clock_.now_us() / 1000, 1);
        alarm.it_value.tv_sec = ms / 1000;
        alarm.it_value.tv_nsec = (ms % 1000) * 1'000'000;
    }
    timerfd_settime(timer_.fd, 0, &alarm, nullptr);
}

RunEnd ProcessSupervisor::reap(Child& child) {
    int wait_status = 0;
    // The pidfd has already shown the exit, so this waitpid returns at once; it is only retried
    // when interrupted.
    while (::waitpid(child.pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A pid of -1 marks the child for removal once wait has gone over every polled descriptor.
    child.pid = -1;
    child.pidfd = OwnedFd(-1);
    return {child.run, exit_code(wait_status)};
}

std::optional<Wake> ProcessSupervisor::wait(std::optional<int64_t> until_ms) {
    arm_timer(until_ms);
    std::vector<pollfd> fds = {{signal_fd_, POLLIN, 0}, {timer_.fd, POLLIN, 0}};
    std::vector<size_t> polled;
    for (size_t k = 0; k < children_.size(); ++k)
        if (children_[k].pidfd.fd >= 0) {
            fds.push_back({children_[k].pidfd.fd, POLLIN, 0});
            polled.push_back(k);
        }
    // The timerfd carries the deadline, so poll itself waits without a timeout; an interruption
    // gives an empty Wake rather than a failure.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return std::nullopt;
    Wake wake;
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        // Takes every queued signal, one siginfo record per read, until a read comes up short.
        while (::read(signal_fd_, &info, sizeof info) == sizeof info)
            wake.signals.push_back(static_cast<int>(info.ssi_signo));
    }
    if (fds[1].revents & POLLIN) {
        uint64_t expirations = 0;
        // Reading clears the expiration count, so the timerfd stops reading as ready.
        [[maybe_unused]] ssize_t n = ::read(timer_.fd, &expirations, sizeof expirations);
    }
    for (size_t k = 0; k < polled.size(); ++k)
        if (fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR))
            wake.ended.push_back(reap(children_[polled[k]]));
    // Erasing only after the loop keeps the indexes in polled valid while reaping.
    std::erase_if(children_, [](const Child& c) { return c.pid < 0; });
    std::sort(wake.ended.begin(), wake.ended.end(),
              [](const RunEnd& a, const RunEnd& b) { return a.run < b.run; });
    return wake;
}

void ProcessSupervisor::signal_all(int signal) {
    // A negative pid signals the whole group, whose id is the child's pid because start put it in
    // a new group.
    for (const Child& c : children_) ::kill(-c.pid, signal);
}

int DryRunSupervisor::start(size_t run, const GatewayCommand& command) {
    // commands_ grows up to the run's index; the gaps stay empty, which command() reports as never
    // started.
    if (commands_.size() <= run) commands_.resize(run + 1);
    commands_[run] = shell_text(command);
    started_.push_back(run);
    return 0;
}

std::optional<Wake> DryRunSupervisor::wait(std::optional<int64_t>) {
    // With no run started, no wait could ever end, so it reports a failed wait instead.
    if (started_.empty()) return std::nullopt;  // nothing would ever come
    Wake wake;
    std::sort(started_.begin(), started_.end());
    for (size_t run : started_) wake.ended.push_back({run, 0});
    started_.clear();
    return wake;
}

const std::string* DryRunSupervisor::command(size_t run) const {
    return run < commands_.size() && commands_[run] ? &*commands_[run] : nullptr;
}

// ---------------------------------------------------------------------------
// The machine's limits.

namespace {

std::string limit_text(rlim_t value) {
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

// Threads (tasks) on the whole machine, from the scheduler's count in
// /proc/loadavg ("0.20 0.18 0.12 1/80 11206": 80); what both pid_max and the
// per-user process limit count.
int64_t tasks_on_machine() {
    // 0 when the file cannot be read or parsed, which counts the machine as empty.
    int64_t tasks = 0;
    if (FILE* f = fopen("/proc/loadavg", "re")) {
        double load[3];
        long long running = 0, total = 0;
        if (fscanf(f, "%lf %lf %lf %lld/%lld", &load[0], &load[1], &load[2], &running, &total) == 5)
            tasks = total;
        fclose(f);
    }
    return tasks;
}

// This user's tasks, counted in /proc (a walk over every process: only
// when the quick bound is not enough).
int64_t my_tasks() {
    int64_t mine = 0;
    std::error_code ec;
    const uid_t me = getuid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only directories with all-digit names are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        // A task directory has 2 links plus one per thread, so a process with 3 threads counts 3;
        // each process counts at least 1.
        if (::stat((entry.path() / "task").c_str(), &st) == 0 && st.st_uid == me)
            mine += std::max<int64_t>(1, static_cast<int64_t>(st.st_nlink) - 2);
    }
    return mine;
}

}  // namespace

MachineLimit machine_limit(uint64_t wanted) {
    rlimit files{}, procs{};
    getrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NPROC, &procs);
    // 1 << 20 (1,048,576) stands as the bound when nothing else limits.
    int64_t limit = 1 << 20;
    if (files.rlim_cur != RLIM_INFINITY)
        limit = std::min<int64_t>(limit, (static_cast<int64_t>(files.rlim_cur) - 64) / 4);
    const int64_t tasks = tasks_on_machine();
    int64_t pid_max = 32768;
    if (FILE* f = fopen("/proc/sys/kernel/pid_max", "re")) {
        long long v = 0;
        if (fscanf(f, "%lld", &v) == 1) pid_max = v;
        fclose(f);
    }
    // The pids still free: with a pid_max of 32768 and 80 tasks, 32688 runs.
    limit = std::min(limit, pid_max - tasks);
    if (procs.rlim_cur != RLIM_INFINITY) {
        // This user's tasks are at most all of them: a bound that needs no
        // walk over /proc, unless it would hold the fleet back.
        const auto allowed = static_cast<int64_t>(procs.rlim_cur);
        // With a limit of 4096 and 300 tasks, room is 3795; only when wanted exceeds that are this
        // user's own tasks counted instead.
        int64_t room = allowed - tasks - 1;
        if (room < static_cast<int64_t>(wanted)) room = allowed - my_tasks() - 1;
        limit = std::min(limit, room);
    }
    // A negative or zero bound still allows one run; the soft limits come back as text.
    return {static_cast<uint32_t>(std::max<int64_t>(limit, 1)), limit_text(files.rlim_cur),
            limit_text(procs.rlim_cur)};
}

}  // namespace kestro::fleet
