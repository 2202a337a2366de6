// End-to-end harness: the real kestro_up against the virtual gateway
// kestro_sim, both started as subprocesses, each test in its own temporary
// directory with its own simulator, so that tests can run in parallel.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace e2e {

inline const std::string kSourceDir = KESTRO_SOURCE_DIR;
inline const std::string kExamples = kSourceDir + "/examples";
inline const std::string kPackage = kExamples + "/v21.dax";

inline int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

inline bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

inline size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// The messages kestro_up printed on standard error, one per line, without
// the banner; a run of XMODEM progress lines (each ended by a carriage
// return) is kept as its last line, "xm: block K/N, retry R".
inline std::vector<std::string> messages(const std::string& err) {
    std::vector<std::string> out;
    for (const std::string& line : split_lines(err)) {
        if (line.rfind("--- kestro_up build ", 0) == 0) continue;
        if (line.find('\r') == std::string::npos) {
            out.push_back(line);
            continue;
        }
        std::string last, cur;
        for (char c : line + '\r') {
            if (c != '\r') {
                cur += c;
                continue;
            }
            while (!cur.empty() && cur.back() == ' ') cur.pop_back();
            if (!cur.empty()) last = cur;
            cur.clear();
        }
        out.push_back(last);
    }
    return out;
}

// Only the messages from the first one that starts with `from` on.
inline std::vector<std::string> messages_from(const std::string& err, const std::string& from) {
    std::vector<std::string> all = messages(err);
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].rfind(from, 0) == 0) return std::vector<std::string>(all.begin() + i, all.end());
    return {};
}

// The images of an update package, read here on their own so that a fault in
// the updater's parser cannot hide in a comparison.
struct Package {
    std::map<std::string, std::string> node_images;
    std::map<std::string, std::string> node_versions;
    std::map<std::string, std::string> ctrl_images;
};

inline Package read_package(const std::string& path) {
    Package p;
    std::string data = read_file(path);
    size_t pos = 9;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string line = data.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.size() < 2 || line[1] != ':') continue;
        std::vector<size_t> commas;
        for (size_t i = 2; i < line.size() && commas.size() < 4; i++)
            if (line[i] == ',') commas.push_back(i);
        char k = line[0];
        if ((k == 'A' || k == 'B' || k == 'n') && commas.size() == 4) {
            std::string name = line.substr(2, commas[0] - 2);
            p.node_versions[name] = line.substr(commas[2] + 1, commas[3] - commas[2] - 1);
            p.node_images[name] = line.substr(commas[3] + 1);
        } else if (k == 'Q' && commas.size() >= 2) {
            p.ctrl_images[line.substr(2, commas[0] - 2)] = line.substr(commas[1] + 1);
        }
    }
    return p;
}

// One kestro_sim process serving a scenario. The first line it prints names
// the line: a pseudo-terminal path or 127.0.0.1:PORT.
class Sim {
   public:
    Sim(const proc::TempDir& dir, std::vector<std::string> args) : dir_(dir.path) {
        trace_ = dir.file("sim_trace.txt");
        dumps_ = dir.file("dumps");
        std::vector<std::string> argv{KESTRO_SIM_PATH, "--trace", trace_, "--dump-dir", dumps_};
        argv.insert(argv.end(), args.begin(), args.end());
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::string err_path = dir.file("sim_stderr.txt");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (e >= 0) dup2(e, 2);
            int n = open("/dev/null", O_RDONLY);
            if (n >= 0) dup2(n, 0);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(out[1]);
        // The first line, within a few seconds.
        int64_t deadline = now_ms() + 10000;
        char c;
        while (now_ms() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(out[0], &c, 1) != 1) break;
            if (c == '\n') break;
            line_ += c;
        }
        close(out[0]);
        if (line_.empty()) ADD_FAILURE() << "kestro_sim printed no line: " << read_file(err_path);
    }

    ~Sim() { stop(); }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    const std::string& line() const { return line_; }
    std::string trace() const { return read_file(trace_); }
    // Waits until the trace holds `needle` at least `times` times (the
    // simulator notices the peer's close a moment after kestro_up ended).
    bool wait_trace(const std::string& needle, size_t times = 1, int timeout_ms = 5000) const {
        int64_t deadline = now_ms() + timeout_ms;
        while (count_of(trace(), needle) < times) {
            if (now_ms() >= deadline) return false;
            usleep(10000);
        }
        return true;
    }
    std::string dump(const std::string& name) const { return read_file(dumps_ + "/" + name); }
    bool has_dump(const std::string& name) const { return file_exists(dumps_ + "/" + name); }
    std::string dump_dir() const { return dumps_; }

    // Waits for the simulator to end by itself; its exit status, or -1.
    int wait_exit(int timeout_ms) {
        int64_t deadline = now_ms() + timeout_ms;
        while (pid_ > 0) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (now_ms() >= deadline) return -1;
            usleep(10000);
        }
        return status_;
    }

    // SIGTERM, then SIGKILL if it does not end; the exit status.
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        if (wait_exit(5000) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            status_ = 128 + SIGKILL;
        }
        return status_;
    }

   private:
    std::string dir_, trace_, dumps_, line_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A helper program running in the background (ser2net), its output in files.
class Daemon {
   public:
    Daemon(const proc::TempDir& dir, const std::string& name, std::vector<std::string> argv)
        : log_(dir.file(name + ".log")) {
        pid_ = fork();
        if (pid_ == 0) {
            int f = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (f >= 0) {
                dup2(f, 1);
                dup2(f, 2);
            }
            int n = open("/dev/null", O_RDONLY);
            if (n >= 0) dup2(n, 0);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
    }
    ~Daemon() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    bool running() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    std::string log() const { return read_file(log_); }

   private:
    std::string log_;
    pid_t pid_ = -1;
};

// kestro_up with the given arguments, run in `cwd`.
inline proc::Result run_up(const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& stdin_data = "", int timeout_s = 180) {
    std::vector<std::string> argv{KESTRO_UP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options o;
    o.cwd = cwd;
    o.stdin_data = stdin_data;
    o.timeout_s = timeout_s;
    o.unset_env = {"KESTRO_ACCESS_CODE_1", "KESTRO_ACCESS_CODE_2"};
    return proc::run(argv, o);
}

// A TCP port on loopback that was free a moment ago.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// True while some process listens on the port (binding it fails). Unlike a
// test connection this does not open a session on the listener.
inline bool port_listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool busy = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(s);
    return busy;
}

// The lines of the trace file that start with `prefix`.
inline std::vector<std::string> trace_lines(const std::string& trace, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : split_lines(trace))
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Each of `want` starts a line of the trace, in this order (other lines may
// stand between them).
inline void expect_in_order(const std::string& trace, const std::vector<std::string>& want) {
    std::vector<std::string> lines = split_lines(trace);
    size_t i = 0;
    for (const std::string& w : want) {
        while (i < lines.size() && lines[i].rfind(w, 0) != 0) i++;
        ASSERT_LT(i, lines.size()) << "missing or out of order: " << w << "\n" << trace;
        i++;
    }
}

}  // namespace e2e
