// How kestro_up copes with a gateway that never stops sending, against the
// virtual gateway (kestro_sim) started at the console:
//
// 1. Give-up time: against a flood, a trickle and a flood of telnet
//    commands, the wall time from the start of the console unlock (the line
//    "... opened successfully.") to "Error - gateway keeps sending ...",
//    next to the limits in force (the defaults: 10000 ms, 16384 bytes) and
//    which of them ended the wait. Goal for the trickle, which only the
//    deadline can end: at most 1.1 times the deadline.
// 2. Reading cost: kestro_up's CPU seconds (user + system, from wait4) per
//    MB read from a flood, with a byte limit it never reaches and a deadline
//    of a few seconds, next to a plain loop in this process that reads the
//    same kind of line from the same kind of flood in 4 KiB chunks, for as
//    many bytes. kestro_up's MB are the bytes the simulator sent (its trace
//    line "... ended, N bytes sent"), less what was still in the kernel's
//    buffers at the end, which is small next to the total. Goal: at most
//    2 times the plain loop's CPU per MB.
//
//     ninja -C build kestro_up kestro_sim bench_giveup
//     build/bench_giveup [--cpu-wait MS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

using proc::cpu_seconds;

constexpr int kDeadlineMs = 10000;   // kestro_up's default wait limit
constexpr long kByteBudget = 16384;  // kestro_up's default byte limit
constexpr double kMB = 1e6;
const char kCode1[] = "7093\r";  // the gateway's first access code (the factory default)

// A program started with its standard error into a pipe (read by the
// caller) or thrown away; its end with wait4, for its CPU time.
struct Program {
    pid_t pid = -1;
    int err = -1;  // read end of its standard error, or -1

    bool start(const std::vector<std::string>& argv, bool keep_stderr) {
        int p[2] = {-1, -1};
        if (keep_stderr && pipe2(p, O_CLOEXEC) != 0) return false;
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(keep_stderr ? p[1] : null, 2);
            unsetenv("KESTRO_ACCESS_CODE_1");
            unsetenv("KESTRO_ACCESS_CODE_2");
            execv(args[0], args.data());
            _exit(127);
        }
        if (keep_stderr) {
            close(p[1]);
            err = p[0];
        }
        return true;
    }
    // Its exit status, and its CPU seconds in `cpu`.
    int finish(double* cpu) {
        if (err >= 0) close(err);
        err = -1;
        int st = 0;
        rusage ru{};
        if (wait4(pid, &st, 0, &ru) != pid) return -1;
        pid = -1;
        *cpu = cpu_seconds(ru);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

// Reads the program's standard error to its end; the times (bench::now_s)
// at which the first line holding `a` and the first holding `b` came, or -1.
void watch_stderr(Program& p, const std::string& a, const std::string& b, double* ta, double* tb,
                  std::string* all) {
    *ta = *tb = -1;
    std::string line;
    char buf[4096];
    for (;;) {
        ssize_t n = read(p.err, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        double t = bench::now_s();
        for (ssize_t i = 0; i < n; i++) {
            line += buf[i];
            if (buf[i] != '\n') continue;
            if (*ta < 0 && line.find(a) != std::string::npos) *ta = t;
            if (*tb < 0 && line.find(b) != std::string::npos) *tb = t;
            *all += line;
            line.clear();
        }
    }
}

// The number in the simulator's trace line "<what> ended, N bytes sent".
long bytes_sent(const std::string& trace) {
    size_t at = trace.find(" ended, ");
    if (at == std::string::npos) return -1;
    return std::atol(trace.c_str() + at + 8);
}

// A simulator with its trace in `dir`, serving one run.
struct Gateway {
    bench::SimProcess sim;
    std::string trace_path;

    bool start(const std::string& dir, bool tcp, const std::vector<std::string>& fault) {
        trace_path = dir + "/trace.txt";
        std::vector<std::string> args{"--trace", trace_path};
        if (tcp) args.insert(args.end(), {"--port", "0"});
        args.insert(args.end(), fault.begin(), fault.end());
        args.push_back(bench::source_dir() + "/examples/clean.scn");
        return sim.start(args, dir + "/sim_stderr.txt");
    }
    // Waits for its end (it ends with its run); its trace.
    std::string finish() {
        sim.child.wait_exit(10000);
        sim.stop();
        return bench::read_file(trace_path);
    }
};

std::vector<std::string> up_argv(bool tcp, const std::string& line,
                                 const std::vector<std::string>& options) {
    std::vector<std::string> argv{bench::exe_dir() + "/kestro_up"};
    if (tcp) argv.push_back("-x");
    argv.insert(argv.end(), {"-p", line});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(bench::source_dir() + "/examples/v21.dax");
    return argv;
}

// ---- 1. give-up time ----

struct GiveUpCase {
    const char* name;
    bool tcp;
    std::vector<std::string> fault;
    bool deadline_only;  // only the deadline can end this wait: the goal applies
};

bool give_up(const GiveUpCase& c, const std::string& dir) {
    Gateway gw;
    if (!gw.start(dir, c.tcp, c.fault)) {
        std::printf("%-28s  kestro_sim did not start\n", c.name);
        return false;
    }
    Program up;
    double t0 = bench::now_s();
    if (!up.start(up_argv(c.tcp, gw.sim.line, {}), true)) return false;
    double opened = -1, gave_up = -1;
    std::string err;
    watch_stderr(up, "opened successfully.", "Error - gateway keeps sending", &opened, &gave_up,
                 &err);
    double cpu = 0;
    int status = up.finish(&cpu);
    double run_ms = (bench::now_s() - t0) * 1000;
    long sent = bytes_sent(gw.finish());
    if (status != 7 || opened < 0 || gave_up < 0) {
        std::printf("%-28s  unexpected end: status %d\n%s", c.name, status, err.c_str());
        return false;
    }
    double wait_ms = (gave_up - opened) * 1000;
    // The deadline ends a wait just after it passed; anything much earlier
    // was the byte budget.
    bool by_deadline = wait_ms >= 0.9 * kDeadlineMs;
    double ratio = wait_ms / kDeadlineMs;
    bool ok = !c.deadline_only || ratio <= 1.1;
    std::printf("%-28s %-4s %9.0f %8.0f %12ld %9.1f  %-12s %6.3f  %s\n", c.name,
                c.tcp ? "tcp" : "pty", wait_ms, run_ms, sent,
                static_cast<double>(sent) / kByteBudget, by_deadline ? "deadline" : "byte budget",
                ratio, c.deadline_only ? (ok ? "<= 1.1: ok" : "<= 1.1: MISSED") : "-");
    return ok;
}

// ---- 2. CPU per MB ----

// The plain loop: reads `want` bytes (or for at most `cap_s` seconds) in
// 4 KiB chunks from the flood behind `fd`; the bytes read and the CPU
// seconds this process spent on it.
long plain_read(int fd, long want, double cap_s, double* cpu) {
    char buf[4096];
    long total = 0;
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    double end = bench::now_s() + cap_s;
    while (total < want && bench::now_s() < end) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    getrusage(RUSAGE_SELF, &r1);
    *cpu = cpu_seconds(r1) - cpu_seconds(r0);
    return total;
}

// The line to the simulator, opened by this process as kestro_up opens it,
// with the first access code sent (the flood starts after it); -1 on failure.
int open_line(bool tcp, const std::string& line) {
    if (tcp) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(line.c_str() + line.find(':') + 1)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (send(s, kCode1, 5, MSG_NOSIGNAL) != 5) {
            close(s);
            return -1;
        }
        return s;
    }
    int fd = open(line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    if (write(fd, kCode1, 5) != 5) {
        close(fd);
        return -1;
    }
    return fd;
}

struct CpuCase {
    const char* name;
    bool tcp;
    std::vector<std::string> fault;
};

bool cpu_per_mb(const CpuCase& c, const std::string& dir, int wait_ms) {
    // kestro_up until its deadline ends the wait.
    Gateway gw;
    if (!gw.start(dir, c.tcp, c.fault)) return false;
    Program up;
    if (!up.start(up_argv(c.tcp, gw.sim.line,
                          {"--wait-limit", std::to_string(wait_ms), "--byte-limit", "2000000000"}),
                  false))
        return false;
    double up_cpu = 0;
    double t0 = bench::now_s();
    int status = up.finish(&up_cpu);
    double up_wall = bench::now_s() - t0;
    long up_bytes = bytes_sent(gw.finish());
    if (status != 7 || up_bytes <= 0) {
        std::printf("%-28s  unexpected end of kestro_up: status %d, %ld bytes\n", c.name, status,
                    up_bytes);
        return false;
    }

    // The plain loop on a fresh simulator with the same flood.
    Gateway plain_gw;
    if (!plain_gw.start(dir, c.tcp, c.fault)) return false;
    int fd = open_line(c.tcp, plain_gw.sim.line);
    if (fd < 0) {
        std::printf("%-28s  cannot open %s\n", c.name, plain_gw.sim.line.c_str());
        return false;
    }
    double plain_cpu = 0;
    t0 = bench::now_s();
    long plain_bytes = plain_read(fd, up_bytes, 10 * up_wall + 10, &plain_cpu);
    double plain_wall = bench::now_s() - t0;
    close(fd);
    plain_gw.finish();

    double up_per_mb = up_cpu / (static_cast<double>(up_bytes) / kMB);
    double plain_per_mb = plain_cpu / (static_cast<double>(plain_bytes) / kMB);
    double ratio = up_per_mb / plain_per_mb;
    bool ok = ratio <= 2.0;
    std::printf("%-22s %-4s %8.1f %7.3f %9.5f %7.0f | %8.1f %7.3f %9.5f %7.0f | %6.2f  %s\n",
                c.name, c.tcp ? "tcp" : "pty", static_cast<double>(up_bytes) / kMB, up_cpu,
                up_per_mb, static_cast<double>(up_bytes) / kMB / up_wall,
                static_cast<double>(plain_bytes) / kMB, plain_cpu, plain_per_mb,
                static_cast<double>(plain_bytes) / kMB / plain_wall, ratio,
                ok ? "<= 2.0: ok" : "<= 2.0: MISSED");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int cpu_wait_ms = 3000;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--cpu-wait") && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            cpu_wait_ms = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_giveup [--cpu-wait MS]\n");
            return 1;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/kestro_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    bool all_ok = true;

    std::printf(
        "1. Give-up against endless output from the console on; limits in force: the defaults,\n"
        "   deadline %d ms and byte budget %ld bytes. wait = from \"opened successfully.\" to\n"
        "   the error line; run = the whole run; sent = bytes the simulator got out (an upper\n"
        "   bound of what kestro_up read); x dl = wait / deadline.\n\n",
        kDeadlineMs, kByteBudget);
    std::printf("%-28s %-4s %9s %8s %12s %9s  %-12s %6s  %s\n", "case", "link", "wait ms", "run ms",
                "sent bytes", "/ budget", "ended by", "x dl", "goal");
    const std::vector<GiveUpCase> give_ups = {
        {"flood", false, {"--flood", "console"}, false},
        {"flood", true, {"--flood", "console"}, false},
        {"trickle (a byte / 100 ms)", false, {"--trickle", "console"}, true},
        {"trickle (a byte / 100 ms)", true, {"--trickle", "console"}, true},
        {"telnet command flood", true, {"--iac-flood", "console"}, false},
    };
    for (const GiveUpCase& c : give_ups) {
        all_ok = give_up(c, dir) && all_ok;
        std::fflush(stdout);
    }

    std::printf(
        "\n2. CPU per MB read from a flood: kestro_up with --wait-limit %d --byte-limit "
        "2000000000\n"
        "   (CPU from wait4, MB from the simulator's trace) next to a plain loop reading 4 KiB\n"
        "   chunks from the same kind of flood for as many bytes (CPU from getrusage).\n"
        "   MB = 10^6 bytes; ratio = kestro_up's CPU s/MB / the plain loop's.\n\n",
        cpu_wait_ms);
    // The group labels over the four columns of each side (34 characters wide).
    auto group = [](const std::string& label) {
        std::string dashes((34 - label.size() - 2) / 2, '-');
        std::string g = dashes + " " + label + " " + dashes;
        return g + std::string(34 - g.size(), '-');
    };
    std::printf("%-27s %s | %s |\n", "", group("kestro_up").c_str(), group("plain loop").c_str());
    std::printf("%-22s %-4s %8s %7s %9s %7s | %8s %7s %9s %7s | %6s  %s\n", "case", "link", "MB",
                "CPU s", "CPU s/MB", "MB/s", "MB", "CPU s", "CPU s/MB", "MB/s", "ratio", "goal");
    const std::vector<CpuCase> cpus = {
        {"flood", false, {"--flood", "console"}},
        {"telnet command flood", true, {"--iac-flood", "console"}},
    };
    for (const CpuCase& c : cpus) {
        all_ok = cpu_per_mb(c, dir, cpu_wait_ms) && all_ok;
        std::fflush(stdout);
    }

    std::remove((dir + "/trace.txt").c_str());
    std::remove((dir + "/sim_stderr.txt").c_str());
    rmdir(dir.c_str());
    std::printf("\n%s\n", all_ok ? "all goals met" : "some goals missed");
    return all_ok ? 0 : 1;
}
