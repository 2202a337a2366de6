// The runs of a fleet: each gateway's kestro_up command, and a supervisor
// that starts runs, says when they end and passes a stop on to them.
//
// Every supervisor starts a run from the same command, built by one
// function (gateway_command): the processes' supervisor runs it, the dry
// run's writes it down, and a test's fake plays a script instead.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/inventory.h"
#include "util/clock.h"
#include "util/fd.h"

namespace kestro::fleet {

// What every gateway's command shares; paths absolute, for each run goes in
// a folder of its own.
struct CommandSettings {
    std::string up;                     // kestro_up
    std::vector<std::string> keys;      // --trusted-key files
    std::optional<std::string> config;  // --config
    bool no_downgrade = false;
};

// One gateway's kestro_up: its arguments, kestro_up's path first and the
// package last, and the folder it runs in.
struct GatewayCommand {
    std::vector<std::string> argv;
    std::string folder;
};

GatewayCommand gateway_command(const Gateway& g, const CommandSettings& settings,
                               std::string folder);

// The command as a shell would take it: "in FOLDER: WORDS", each word
// quoted as shlex.quote quotes it.
std::string shell_text(const GatewayCommand& command);

// A run that ended: its exit status, or 128 + the signal that ended it.
struct RunEnd {
    size_t run = 0;
    int status = 0;
};

// What a wait brought: the signals that came, and the runs that ended (in
// the order of their indexes).
struct Wake {
    std::vector<int> signals;
    std::vector<RunEnd> ended;
};

class Supervisor {
   public:
    virtual ~Supervisor() = default;
    // Starts run `run` (an index the caller chooses). 0, or the errno that
    // kept it from starting: then it never ran, and never ends.
    virtual int start(size_t run, const GatewayCommand& command) = 0;
    // Waits until a run ends, a signal comes, or the clock reaches
    // `until_ms` (without one: for as long as it takes). Nothing when the
    // wait itself failed.
    virtual std::optional<Wake> wait(std::optional<int64_t> until_ms) = 0;
    // Sends `signal` to every run that has not ended, each to its process
    // group.
    virtual void signal_all(int signal) = 0;
};

// The processes: each kestro_up spawned in its own process group with its
// output in stdout.txt and stderr.txt of its folder, watched through a
// pidfd; the signals that stop the fleet read from a signalfd; the waits
// timed by a timerfd.
class ProcessSupervisor final : public Supervisor {
   public:
    // `signal_fd`: the signalfd of the signals that stop the fleet (kept by
    // the caller), or -1. `env`: each run's environment.
    ProcessSupervisor(Clock& clock, int signal_fd, std::vector<std::string> env);

    int start(size_t run, const GatewayCommand& command) override;
    std::optional<Wake> wait(std::optional<int64_t> until_ms) override;
    void signal_all(int signal) override;

   private:
    struct Child {
        size_t run = 0;
        pid_t pid = -1;
        OwnedFd pidfd{-1};
    };
    void arm_timer(std::optional<int64_t> until_ms);
    RunEnd reap(Child& child);

    Clock& clock_;
    int signal_fd_;
    std::vector<std::string> env_;
    std::vector<char*> envp_;
    OwnedFd devnull_;
    OwnedFd timer_;
    std::vector<Child> children_;
};

// Starts nothing: it writes each run's command down (shell_text), and every
// run ends at once, with exit status 0.
class DryRunSupervisor final : public Supervisor {
   public:
    int start(size_t run, const GatewayCommand& command) override;
    std::optional<Wake> wait(std::optional<int64_t> until_ms) override;
    void signal_all(int) override {}

    // The command of `run`, or nothing when it was never started.
    const std::string* command(size_t run) const;

   private:
    std::vector<std::optional<std::string>> commands_;
    std::vector<size_t> started_;
};

// How many runs at once this machine's limits allow: a run takes a few
// descriptors here (its pidfd, its event stream, its output files while it
// starts) and one process beside the others of this user.
struct MachineLimit {
    uint32_t runs = 1;
    std::string files;
    std::string processes;
};

// The limit when `wanted` runs go at once.
MachineLimit machine_limit(uint64_t wanted);

}  // namespace kestro::fleet
