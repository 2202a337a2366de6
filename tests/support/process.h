// Running a program as a subprocess and collecting what it printed.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace proc {

// The tests' own policy file: it sets nothing.
inline const std::string test_policy = KESTRO_TEST_POLICY;
// What kestro_up shows for it after its banner (without the line end).
inline const std::string test_policy_line = "Policy file '" + test_policy + "' (KESTRO_CONFIG)";

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The environment of a program a test starts, in the form execve takes it:
// this process's own without any KESTRO_* variable, with KESTRO_CONFIG
// naming test_policy, so that no setting of the host's (its policy file,
// its keys folder, its KESTRO_* variables) decides a test; then `unset`
// removed and `set` added or replaced. Made before the fork.
class Environment {
   public:
    explicit Environment(const EnvVars& set = {}, const std::vector<std::string>& unset = {});
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    char* const* envp() const { return pointers_.data(); }

   private:
    std::vector<std::string> vars_;
    std::vector<char*> pointers_;
};

struct Options {
    std::string cwd;                     // empty: the current one
    EnvVars env;                         // added or replaced (see Environment)
    std::vector<std::string> unset_env;  // removed
    std::string stdin_data;              // written, then closed
    int timeout_s = 120;                 // killed after this
    // The largest file the program may write (RLIMIT_FSIZE), with SIGXFSZ
    // ignored so that a write past it fails with EFBIG; 0: no limit.
    rlim_t file_size_limit = 0;
    // The most address space the program may take (RLIMIT_AS); 0: no limit.
    rlim_t address_space_limit = 0;
    // Standard output on this descriptor (-1: closed) instead of the pipe
    // that Result::out is read from.
    std::optional<int> out_fd;
};

struct Result {
    int status = -1;  // exit status; 128 + signal when killed by a signal
    std::string out;
    std::string err;
};

// Runs argv to its end in the tests' own environment (see Environment).
Result run(const std::vector<std::string>& argv, const Options& opts = {});

// Seconds on the monotonic clock.
double now_s();

// The CPU seconds (user and system) in a resource usage record.
double cpu_seconds(const rusage& usage);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A program running in the background, stopped when this object ends, in
// the tests' own environment (see Environment). Its standard input comes
// from /dev/null; its standard output and error go to
// the given descriptors (duplicated in the child; -1: /dev/null); it runs in
// `cwd` (empty: the current directory).
class Child {
   public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start(const std::vector<std::string>& argv, int out_fd, int err_fd,
               const std::string& cwd = "");
    // Starts argv with its standard error into the file `err_path` and
    // returns the first line it prints on standard output, without the line
    // end; empty when none comes within `timeout_ms`.
    std::string start_for_line(const std::vector<std::string>& argv, const std::string& err_path,
                               int timeout_ms = 10000);
    // The same for the first `count` lines; fewer when no more come within
    // `timeout_ms`.
    std::vector<std::string> start_for_lines(const std::vector<std::string>& argv,
                                             const std::string& err_path, size_t count,
                                             int timeout_ms = 10000);

    bool running();
    pid_t pid() const { return pid_; }
    // Waits for the program to end by itself, however long it takes; its
    // exit status (128 + signal when a signal ended it).
    int wait();
    // Waits for the program to end by itself; its exit status (128 + signal
    // when a signal ended it), or -1 when it still runs after `timeout_ms`.
    int wait_exit(int timeout_ms);
    // SIGTERM, then SIGKILL if it has not ended within 5 s; the exit status.
    int stop();
    // CPU seconds (user and system) the program used, once it has ended and
    // been waited for; -1 before.
    double cpu_s() const;

   private:
    void ended(int wait_status, const rusage& usage);

    pid_t pid_ = -1;
    int status_ = -1;
    double cpu_s_ = -1;
};

// A fresh directory below /tmp, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
};

}  // namespace proc
