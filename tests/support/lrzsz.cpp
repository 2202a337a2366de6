/*
 * Starts lrzsz programs in a forked child whose standard input and output are the pseudo-terminal
 * line, and checks that sx and rx can be found. Before exec, the child can install a seccomp
 * filter that turns terminal flush requests into successes that do nothing.
 */
#include "tests/support/lrzsz.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace lrzsz {

namespace {

bool on_path(const char* name) {
    const char* path = getenv("PATH");
    // With no PATH set, only /usr/bin and /bin are searched.
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // The <= also tries an empty last entry, as after a trailing colon, which gives "/name".
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string file = dirs.substr(at, end - at) + "/" + name;
        if (access(file.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;
#endif

// ioctl(fd, TCFLSH, ...) returns 0 without doing anything; every other call
// goes through. Inherited across exec.
bool ignore_terminal_flushes() {
    // On an unlisted architecture no filter is installed, so spawn exits with 125 when flushes
    // were to be ignored.
    if (kArch == 0) return false;
    // Calls from another architecture are allowed unchecked. Calls other than ioctl jump three
    // steps ahead, to the final allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        // The request number: the low half of the second argument.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCFLSH, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),  // "errno 0": success, skipped
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // PR_SET_NO_NEW_PRIVS must come first, or an unprivileged process may not install the filter.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

bool installed() {
    return on_path("rx") && on_path("sx");
}

pid_t spawn(const std::vector<std::string>& argv, int line, const std::string& cwd,
            const std::string& err_path, bool ignore_flushes) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || dup2(line, 0) < 0 || dup2(line, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // This runs after the dup2 calls, so only descriptors 0 to 2 survive into the program, and the
    // original line and error descriptors are closed.
    closefrom(3);
    if (ignore_flushes && !ignore_terminal_flushes()) _exit(125);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace lrzsz
