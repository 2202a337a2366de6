#include "fleet/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet_report.h"
#include "fleet/inventory.h"
#include "fleet/live.h"
#include "fleet/options.h"
#include "fleet/resume.h"
#include "fleet/rollout.h"
#include "fleet/run_files.h"
#include "package/parser.h"
#include "trust/policy.h"
#include "trust/sha256.h"
#include "trust/site_policy.h"
#include "util/file.h"
#include "util/output.h"
#include "util/stop.h"
#include "util/terminal_text.h"
#include "util/version.h"

extern char** environ;

namespace kestro::fleet {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view prog = "kestro-fleet";
constexpr int exit_fleet_failed = 1;
constexpr int exit_fleet_usage = 2;
constexpr int exit_fleet_refused = 8;
// How long a stopped kestro_up has for its clean abort (cancel the transfer,
// pause, reset the controller) before it is killed.
constexpr int64_t stop_grace_ms = 10'000;
// How often the running gateways' event streams are read for the view.
constexpr int64_t view_tick_ms = 200;

// The files of one run, moved aside together before another run.
constexpr std::string_view run_files[] = {"report.json", "stdout.txt", "stderr.txt",
                                          "events.jsonl"};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // What it holds of an inventory, a policy or a run is shown escaped.
    std::string line = std::string(prog) + ": " + for_terminal(text) + "\n";
    // One write per line; a closed standard error is no reason to stop.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

int usage_error(const std::string& message) {
    say("%s", message.c_str());
    std::string hint = "Try 'kestro-fleet --help'.\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, hint.data(), hint.size());
    return exit_fleet_usage;
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

std::string utc_text(time_t t) {
    tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Seconds from one monotonic_ms() reading to a later one (0 when it is not later).
double seconds_between(int64_t from_ms, int64_t to_ms) {
    return static_cast<double>(std::max<int64_t>(0, to_ms - from_ms)) / 1000;
}

// A descriptor that moves, closed by its last owner.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

   private:
    int fd_ = -1;
};

// A path made absolute against the current folder, without resolving links.
std::string absolute(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

std::string real_path(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    return ec ? absolute(path) : p.string();
}

bool readable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// ---------------------------------------------------------------------------
// The packages: each read, signature-checked and parsed once.

struct PackageVerdict {
    std::optional<std::string> problem;  // after "package 'NAME' "
    std::optional<std::string> refused;  // the signature's refusal
    std::optional<std::string> setup;    // a trusted key that cannot be used
    std::string sha256;
};

// The same policy kestro_up applies to a package: the trusted keys of the
// command line, KESTRO_TRUSTED_KEYS and the host's policy file (--config,
// KESTRO_CONFIG or the default file: its keys, its keys folder and
// require_signature). With any key, a package needs a valid signature by one
// of them; with signatures required and no key, every package is refused.
// The error says why the policy file cannot be used.
Result<SignaturePolicy, std::string> signature_policy(const FleetOptions& options) {
    SignaturePolicy policy;
    policy.key_files = options.trusted_keys;
    add_keys_from_env(policy);
    std::optional<std::string_view> config;
    if (options.config) config = *options.config;
    auto site = load_site_policy(config, PolicyPlaces{});
    if (!site) return fail(std::move(site.error()));
    add_site_policy(policy, *site);
    return policy;
}

PackageVerdict check_package(const std::string& path, const SignaturePolicy& policy) {
    PackageVerdict v;
    auto bytes = load_file(path.c_str(), file_limit::package);
    if (!bytes) {
        const FileFailure& f = bytes.error();
        if (f.kind == FileError::open && f.sys_errno == ENOENT)
            v.problem = "does not exist";
        else if (f.kind == FileError::not_regular)
            v.problem = "is not a regular file";
        else if (f.kind == FileError::open)
            v.problem = "cannot be read: " + f.reason();
        else
            v.problem = "cannot be read: " + f.reason();
        return v;
    }
    if (bytes->empty()) {
        v.problem = "is empty";
        return v;
    }
    if (policy.refuses_all()) {
        v.refused = signatures_required_reason(policy);
        return v;
    }
    if (policy.enabled()) {
        auto verified = check_signature(policy, path, *bytes);
        if (!verified) {
            using Kind = SignatureError::Kind;
            const Kind kind = verified.error().kind;
            if (kind == Kind::no_key_file || kind == Kind::malformed_key ||
                kind == Kind::crypto_unavailable)
                v.setup = verified.error().message();
            else
                v.refused = verified.error().message();
            return v;
        }
    }
    v.sha256 = sha256_hex(*bytes);
    Package package;
    package.bytes = std::move(*bytes);
    if (auto parsed = parse_package_detailed(package); !parsed) {
        const auto lines = problem_lines(path, parsed.error());
        v.problem = "is not a valid package: " + lines[1];
    }
    return v;
}

// ---------------------------------------------------------------------------
// One gateway of the fleet.

struct Run {
    const Gateway* gateway = nullptr;
    std::string folder;
    std::optional<std::string> skip;  // --resume: why it counts as done
    std::string sha256;
    std::vector<std::string> earlier;       // attempt-K folders of this fleet run
    std::optional<int64_t> first_start_ms;  // monotonic_ms() of its first attempt's start
    int64_t end_ms = 0;                     // and of its end
    pid_t pid = -1;
    Fd pidfd;
    Fd events;         // its event stream, read as it grows
    EventLines lines;  // its lines, the last one held until it ends
    GatewayView view;
    std::optional<std::string> hold_note;
};

// Moves an earlier run's files into the next free attempt-K folder; its
// name, or nothing when there was nothing to move.
std::optional<std::string> archive_attempt(const std::string& folder) {
    std::vector<std::string> moved;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const bool log = name.starts_with("log_") && name.ends_with(".txt");
        if (log ||
            std::find(std::begin(run_files), std::end(run_files), name) != std::end(run_files))
            moved.push_back(name);
    }
    if (moved.empty()) return std::nullopt;
    int k = 1;
    while (fs::exists(fs::symlink_status(folder + "/attempt-" + std::to_string(k)))) ++k;
    const std::string name = "attempt-" + std::to_string(k);
    if (::mkdir((folder + "/" + name).c_str(), 0777) != 0) return std::nullopt;
    std::sort(moved.begin(), moved.end());
    for (const std::string& file : moved)
        ::rename((folder + "/" + file).c_str(), (folder + "/" + name + "/" + file).c_str());
    return name;
}

std::vector<std::string> up_arguments(const Gateway& g, const FleetOptions& o,
                                      const std::vector<std::string>& keys,
                                      const std::optional<std::string>& config) {
    std::vector<std::string> args;
    if (g.link == LinkKind::serial) {
        args = {"--serial", "--address", g.address};
    } else if (g.link == LinkKind::telnet) {
        args = {"--telnet", "--address", g.address};
    } else {
        args = {"--telnet", "--address", "rfc2217://" + g.address};
    }
    args.insert(args.end(), {"--mode", std::string(1, mode_name(g.mode).front())});
    if (g.baud) args.insert(args.end(), {"--baud", std::to_string(*g.baud)});
    if (g.flow) args.insert(args.end(), {"--flow", std::string(flow_name(*g.flow))});
    args.insert(args.end(), {"--log", "--json", "report.json", "--events", "events.jsonl"});
    for (const std::string& key : keys) args.insert(args.end(), {"--trusted-key", key});
    if (config) args.insert(args.end(), {"--config", *config});
    if (o.no_downgrade) args.emplace_back("--no-downgrade");
    return args;
}

// A word for a shell, as shlex.quote writes it.
std::string shell_quoted(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789@%+=:,./-_") == std::string::npos)
        return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return quoted + "'";
}

// How many runs at once this machine's limits allow: a run takes a few
// descriptors here (its pidfd, its event stream, its output files while it
// starts) and one process beside the others of this user.
struct MachineLimit {
    uint32_t runs = 1;
    std::string files;
    std::string processes;
};

std::string limit_text(rlim_t value) {
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

// Threads (tasks) on the whole machine, from the scheduler's count in
// /proc/loadavg ("0.20 0.18 0.12 1/80 11206": 80); what both pid_max and the
// per-user process limit count.
int64_t tasks_on_machine() {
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
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat((entry.path() / "task").c_str(), &st) == 0 && st.st_uid == me)
            mine += std::max<int64_t>(1, static_cast<int64_t>(st.st_nlink) - 2);
    }
    return mine;
}

MachineLimit machine_limit(uint64_t wanted) {
    rlimit files{}, procs{};
    getrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NPROC, &procs);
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
    limit = std::min(limit, pid_max - tasks);
    if (procs.rlim_cur != RLIM_INFINITY) {
        // This user's tasks are at most all of them: a bound that needs no
        // walk over /proc, unless it would hold the fleet back.
        const auto allowed = static_cast<int64_t>(procs.rlim_cur);
        int64_t room = allowed - tasks - 1;
        if (room < static_cast<int64_t>(wanted)) room = allowed - my_tasks() - 1;
        limit = std::min(limit, room);
    }
    return {static_cast<uint32_t>(std::max<int64_t>(limit, 1)), limit_text(files.rlim_cur),
            limit_text(procs.rlim_cur)};
}

// The environment of each kestro_up: this one, with the key files of
// KESTRO_TRUSTED_KEYS made absolute (kestro_up runs in its gateway's folder).
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        constexpr std::string_view keys = "KESTRO_TRUSTED_KEYS=";
        if (entry.starts_with(keys)) {
            std::string list = entry.substr(keys.size()), fixed(keys);
            size_t at = 0;
            while (true) {
                const size_t colon = list.find(':', at);
                std::string item =
                    list.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
                if (!item.empty() && item.front() != '/') item = absolute(item);
                fixed += item;
                if (colon == std::string::npos) break;
                fixed += ':';
                at = colon + 1;
            }
            entry = fixed;
        }
        env.push_back(std::move(entry));
    }
    return env;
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
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 255;
}

class Fleet {
   public:
    // std_out: the program's standard output.
    Fleet(const FleetOptions& options, std::string up, std::vector<std::string> keys,
          std::optional<std::string> config, std::string out, std::string inventory,
          Output& std_out)
        : o_(options),
          up_(std::move(up)),
          keys_(std::move(keys)),
          config_(std::move(config)),
          out_(std::move(out)),
          inventory_path_(std::move(inventory)),
          std_out_(std_out) {}

    int run(Fd& signals);

   private:
    int prepare(Fd& signals);
    void spawn(size_t i);
    void reap(size_t i);
    void read_events(Run& r);
    void fleet_event(json event);
    void write_event_line(const std::string& text);
    // How the fleet's own files wait for a reader: as long as kestro_up
    // waits by default, and no longer once a signal asks the fleet to stop.
    WriteWait output_wait() const { return {WriteWait::default_limit_ms, signals_fd_}; }
    void stop(int signal);
    int finish();
    GatewayRun gateway_run(const Run& r, size_t index) const;

    const FleetOptions& o_;
    std::string up_;
    std::vector<std::string> keys_;
    std::optional<std::string> config_;
    std::string out_;
    std::string inventory_path_;
    // The view, the table and "--events -" go to standard output, whose
    // writes are checked; with "--events -" the view and the table go to
    // standard error, whose writes are not.
    Output& std_out_;
    Output std_err_{STDERR_FILENO};

   public:
    Inventory inventory;
    std::vector<Run> runs;
    std::vector<size_t> to_run;  // indexes into runs, in inventory order

   private:
    std::unique_ptr<Rollout> rollout_;
    std::vector<std::string> env_;
    std::vector<char*> envp_;
    Fd devnull_;
    Fd lock_;
    Fd events_out_;                  // the event stream's file, written with a bounded wait
    bool events_to_stdout_ = false;  // --events -: the stream goes out with std_out_
    bool events_failed_ = false;     // the event stream's file was given up
    int signals_fd_ = -1;
    bool events_on() const { return events_to_stdout_ || events_out_; }
    std::unique_ptr<LiveView> view_;
    int64_t start_ms_ = 0;
    // The moment the fleet started, for its report's "started": the one
    // reading of the wall clock. Every duration is a difference of
    // monotonic_ms() readings, which no setting of the wall clock moves.
    time_t started_ = 0;
    uint32_t jobs_ = 1;
    int stop_signal_ = 0;
    std::optional<int64_t> kill_at_;
    sigset_t child_mask_{};
};

void Fleet::fleet_event(json event) {
    json line = json{{"ms", monotonic_ms() - start_ms_}, {"source", "fleet"}};
    line.update(event);
    if (!events_on()) return;
    write_event_line(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// A line that cannot be written (the reader took nothing within the wait
// limit, or went away; a signal came while it was waited for) ends the
// stream: it is said once, and nothing more is written to it.
void Fleet::write_event_line(const std::string& text) {
    if (events_to_stdout_) {
        std_out_.write(text);
        return;
    }
    if (!events_out_) return;
    const int error = write_all(
        events_out_.get(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        output_wait());
    if (error == 0) return;
    FileFailure failure{FileError::write, error, *o_.events};
    failure.limit = static_cast<uint64_t>(output_wait().limit_ms);
    say("the event stream '%s' is no longer written: %s", o_.events->c_str(),
        failure.reason().c_str());
    events_out_.reset();
    events_failed_ = true;
}

void Fleet::spawn(size_t i) {
    Run& r = runs[to_run[i]];
    const Gateway& g = *r.gateway;
    if (rollout_->attempts(i) > 1) {
        if (auto moved = archive_attempt(r.folder)) r.earlier.push_back(*moved);
    } else {
        // Its folder, made when it first starts; an earlier fleet's run in
        // it is kept aside.
        ::mkdir(r.folder.c_str(), 0777);
        archive_attempt(r.folder);
    }
    if (!r.first_start_ms) r.first_start_ms = monotonic_ms();
    const uint32_t attempt = rollout_->attempts(i);
    // kestro_up writes them with ordinary waiting writes.
    auto open_out = [&](const char* name) {
        auto opened = open_output_stream(r.folder + "/" + name);
        if (!opened) return Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        fcntl(opened->fd, F_SETFL, fcntl(opened->fd, F_GETFL) & ~O_NONBLOCK);
        return Fd(opened->release());
    };
    Fd out = open_out("stdout.txt");
    Fd err = open_out("stderr.txt");
    // The stream is made here and kestro_up opens the same file: what it
    // writes is read through this descriptor as it comes.
    r.events = Fd(::open((r.folder + "/events.jsonl").c_str(),
                         O_RDONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    r.lines = EventLines();
    r.view.begin_attempt(attempt, monotonic_ms());

    std::vector<std::string> args = {up_};
    for (std::string& a : up_arguments(g, o_, keys_, config_)) args.push_back(std::move(a));
    args.push_back(g.package);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnAttributes sa;
    posix_spawn_file_actions_adddup2(&sa.actions, devnull_.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, out.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, err.get(), STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&sa.actions, r.folder.c_str());
    // Its own process group: a Ctrl-C at the terminal reaches the fleet
    // alone, and each kestro_up gets exactly one SIGTERM from it.
    posix_spawnattr_setpgroup(&sa.attr, 0);
    posix_spawnattr_setsigmask(&sa.attr, &child_mask_);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    posix_spawnattr_setflags(
        &sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed =
        posix_spawn(&pid, up_.c_str(), &sa.actions, &sa.attr, argv.data(), envp_.data());
    if (failed != 0) {
        std::string text =
            std::string(prog) + ": cannot start " + up_ + ": " + strerror(failed) + "\n";
        [[maybe_unused]] ssize_t n = ::write(err.get(), text.data(), text.size());
        r.events.reset();
        rollout_->not_run(i, failed == ENOENT ? 127 : 126);
        r.end_ms = monotonic_ms();
        fleet_event({{"type", "gateway_end"},
                     {"gateway", g.name},
                     {"exit_status", rollout_->status(i)},
                     {"outcome", "not started: " + std::string(strerror(failed))}});
        if (view_) view_->finished(r.view, g.name, rollout_->status(i), nullptr, monotonic_ms());
        return;
    }
    r.pid = pid;
    r.pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    fleet_event({{"type", "gateway_start"}, {"gateway", g.name}, {"attempt", attempt}});
}

void Fleet::read_events(Run& r) {
    if (!r.events) return;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(r.events.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (EventRead& e : r.lines.feed(std::string_view(buffer, static_cast<size_t>(n)))) {
            if (!e.event && !e.problem.empty()) {
                say("%s: events.jsonl %s", r.gateway->name.c_str(), e.problem.c_str());
                continue;
            }
            if (!e.event) continue;  // a type this fleet does not know
            if (view_) view_->gateway_event(r.view, r.gateway->name, *e.event);
            if (!events_on()) continue;
            json line = json{{"gateway", r.gateway->name}, {"attempt", r.view.attempt}};
            line.update(json::parse(contract::event_line(*e.event)));
            write_event_line(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        }
    }
}

void Fleet::reap(size_t i) {
    Run& r = runs[to_run[i]];
    int wait_status = 0;
    while (::waitpid(r.pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    r.pid = -1;
    r.pidfd.reset();
    read_events(r);
    r.events.reset();
    const int status = exit_code(wait_status);
    const int64_t now = monotonic_ms();
    const Gateway& g = *r.gateway;
    if (rollout_->ended(i, status, now)) {
        const uint32_t next = rollout_->attempts(i) + 1;
        say("%s: link unusable (exit status 7), attempt %u of %u in %u s", g.name.c_str(), next,
            o_.retries + 1, o_.retry_delay_s);
        fleet_event({{"type", "gateway_retry"},
                     {"gateway", g.name},
                     {"attempt", next},
                     {"delay_seconds", o_.retry_delay_s}});
        if (view_) view_->retrying(r.view, g.name, next, o_.retries + 1, o_.retry_delay_s);
        return;
    }
    r.end_ms = monotonic_ms();
    const auto report = read_run_report(r.folder + "/report.json");
    fleet_event({{"type", "gateway_end"},
                 {"gateway", g.name},
                 {"exit_status", status},
                 {"outcome", report ? report->outcome : std::string("no report")}});
    if (view_) view_->finished(r.view, g.name, status, report ? &*report : nullptr, now);
}

void Fleet::stop(int signal) {
    if (stop_signal_) return;
    stop_signal_ = signal;
    const std::string name = signal_name(signal);
    say("%s: stopping; every running kestro_up gets one SIGTERM and up to 10 s to reset its "
        "gateway",
        name.c_str());
    fleet_event({{"type", "fleet_stop"}, {"signal", name}});
    for (const Run& r : runs)
        if (r.pid > 0) ::kill(-r.pid, SIGTERM);
    kill_at_ = monotonic_ms() + stop_grace_ms;
    // A retry not yet made ends as the run would have: stopped by SIGTERM.
    for (size_t i : rollout_->stop(128 + SIGTERM)) {
        Run& r = runs[to_run[i]];
        r.end_ms = monotonic_ms();
        fleet_event({{"type", "gateway_end"},
                     {"gateway", r.gateway->name},
                     {"exit_status", 128 + SIGTERM},
                     {"outcome", "retry cancelled"}});
        // Its result line, from the report of the attempt that lost the link.
        const auto report = read_run_report(r.folder + "/report.json");
        if (view_)
            view_->finished(r.view, r.gateway->name, 128 + SIGTERM, report ? &*report : nullptr,
                            monotonic_ms());
    }
}

int Fleet::run(Fd& signals) {
    signals_fd_ = signals.get();
    sigemptyset(&child_mask_);
    env_ = child_environment();
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    devnull_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    const MachineLimit limit =
        machine_limit(o_.jobs.value_or(static_cast<uint32_t>(to_run.size())));
    jobs_ = o_.jobs.value_or(static_cast<uint32_t>(to_run.size()));
    if (o_.jobs && *o_.jobs > limit.runs)
        say("--jobs %u is more than this machine allows; using %u", *o_.jobs, limit.runs);
    jobs_ = std::min(jobs_, limit.runs);
    jobs_ = std::min<uint32_t>(jobs_, static_cast<uint32_t>(to_run.size()));
    jobs_ = std::max<uint32_t>(jobs_, 1);

    // A signal that came while the inventory was read: nothing runs.
    {
        signalfd_siginfo info{};
        if (::read(signals.get(), &info, sizeof info) == sizeof info) {
            say("%s: stopped before any gateway ran",
                signal_name(static_cast<int>(info.ssi_signo)).c_str());
            return 128 + static_cast<int>(info.ssi_signo);
        }
    }

    std::error_code ec;
    fs::create_directories(out_, ec);
    if (ec) {
        say("cannot make the results folder %s: %s", out_.c_str(), ec.message().c_str());
        return exit_fleet_usage;
    }
    // Every gateway's folder and the fleet's reports go there.
    if (::access(out_.c_str(), W_OK) != 0) {
        say("the results folder %s is not writable: %s", out_.c_str(), strerror(errno));
        return exit_fleet_usage;
    }
    // Only locked, never written; opened without waiting, whatever is there.
    lock_ =
        Fd(::open((out_ + "/.lock").c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!lock_) {
        say("cannot open the lock file %s/.lock: %s", out_.c_str(), strerror(errno));
        return exit_fleet_usage;
    }
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            say("another kestro-fleet is using %s", out_.c_str());
        else
            say("cannot lock %s/.lock: %s", out_.c_str(), strerror(errno));
        return exit_fleet_usage;
    }
    if (o_.events) {
        if (*o_.events == "-") {
            events_to_stdout_ = true;
        } else {
            // Opened without waiting: a FIFO without a reader is refused,
            // never waited for while the signals are held for the loop.
            auto opened = open_output_stream(*o_.events);
            if (!opened) {
                say("cannot write the event stream '%s': %s", o_.events->c_str(),
                    opened.error().reason().c_str());
                return exit_fleet_usage;
            }
            events_out_ = Fd(opened->release());
        }
    }
    const bool view_on_stderr = o_.events == "-";
    view_ =
        std::make_unique<LiveView>(view_on_stderr ? std_err_ : std_out_,
                                   ::isatty(view_on_stderr ? STDERR_FILENO : STDOUT_FILENO) == 1);

    say("%s, %zu to run, %u at a time (limit here %u: open files %s, processes %s); "
        "results in %s",
        counted(static_cast<int64_t>(runs.size()), "gateway", "gateways").c_str(), to_run.size(),
        jobs_, limit.runs, limit.files.c_str(), limit.processes.c_str(), out_.c_str());

    RolloutRules rules;
    rules.jobs = jobs_;
    rules.retries = o_.retries;
    rules.retry_delay_ms = int64_t{o_.retry_delay_s} * 1000;
    rules.canary = o_.canary;
    rules.max_failures = failure_budget(o_, to_run.size());
    rules.per_host = o_.per_host;
    std::vector<RolloutTarget> targets;
    for (size_t i : to_run) targets.push_back({runs[i].gateway->host, runs[i].gateway->serial()});
    rollout_ = std::make_unique<Rollout>(rules, std::move(targets));

    start_ms_ = monotonic_ms();
    started_ = ::time(nullptr);
    fleet_event({{"type", "fleet_start"},
                 {"gateways", runs.size()},
                 {"to_run", to_run.size()},
                 {"jobs", jobs_}});

    Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    while (true) {
        const int64_t now = monotonic_ms();
        Rollout::Due due = rollout_->due(now);
        for (size_t i : due.held) {
            Run& r = runs[to_run[i]];
            std::string why;
            switch (rollout_->hold_reason()) {
                case HoldReason::stopped:
                    why = "the fleet was stopped";
                    break;
                case HoldReason::canary_failed: {
                    const size_t c = rollout_->failed_canary();
                    why = "canary " + runs[to_run[c]].gateway->name + " ended with exit status " +
                          std::to_string(rollout_->status(c));
                    break;
                }
                case HoldReason::budget_spent:
                    why =
                        "failure budget spent: " + std::to_string(rollout_->failures()) + " failed";
                    break;
            }
            r.hold_note = why;
            fleet_event(
                {{"type", "gateway_not_started"}, {"gateway", r.gateway->name}, {"reason", why}});
            if (view_) view_->not_started(r.gateway->name, why);
        }
        for (size_t i : due.start) spawn(i);
        if (rollout_->finished()) break;

        // Sleep until a run ends, a signal comes, a retry is due, the
        // stopped runs' grace ends, or the view wants its next look.
        std::optional<int64_t> wake = rollout_->next_retry();
        if (kill_at_ && (!wake || *kill_at_ < *wake)) wake = kill_at_;
        if (rollout_->running() > 0) {
            const int64_t tick = now + view_tick_ms;
            if (!wake || tick < *wake) wake = tick;
        }
        itimerspec spec{};
        if (wake) {
            const int64_t ms = std::max<int64_t>(*wake - now, 1);
            spec.it_value.tv_sec = ms / 1000;
            spec.it_value.tv_nsec = (ms % 1000) * 1'000'000;
        }
        timerfd_settime(timer.get(), 0, &spec, nullptr);

        std::vector<pollfd> fds = {{signals.get(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
        std::vector<size_t> polled;
        for (size_t i = 0; i < to_run.size(); ++i) {
            const Run& r = runs[to_run[i]];
            if (r.pid > 0 && r.pidfd) {
                fds.push_back({r.pidfd.get(), POLLIN, 0});
                polled.push_back(i);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(signals.get(), &info, sizeof info) == sizeof info)
                stop(static_cast<int>(info.ssi_signo));
        }
        if (fds[1].revents & POLLIN) {
            uint64_t expirations = 0;
            [[maybe_unused]] ssize_t n = ::read(timer.get(), &expirations, sizeof expirations);
        }
        if (kill_at_ && monotonic_ms() >= *kill_at_) {
            for (const Run& r : runs)
                if (r.pid > 0) ::kill(-r.pid, SIGKILL);
            kill_at_.reset();
        }
        for (size_t k = 0; k < polled.size(); ++k)
            if (fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR)) reap(polled[k]);
        for (size_t i = 0; i < to_run.size(); ++i) {
            Run& r = runs[to_run[i]];
            if (r.pid > 0) read_events(r);
        }
        if (view_) view_->redraw(monotonic_ms());
    }
    return finish();
}

GatewayRun Fleet::gateway_run(const Run& r, size_t index) const {
    GatewayRun g;
    g.gateway = r.gateway;
    g.folder = r.folder;
    g.sha256 = r.sha256;
    g.skip = r.skip;
    g.hold_note = r.hold_note;
    g.earlier = r.earlier;
    if (r.skip) return g;
    const auto at = std::find(to_run.begin(), to_run.end(), index);
    const size_t i = static_cast<size_t>(at - to_run.begin());
    if (!rollout_ || rollout_->attempts(i) == 0) {
        ::rmdir(r.folder.c_str());  // made for it, and empty
        return g;
    }
    g.attempts = rollout_->attempts(i);
    g.exit_status = rollout_->status(i);
    const int64_t first_start_ms = r.first_start_ms.value_or(start_ms_);
    g.seconds = seconds_between(first_start_ms, r.end_ms);
    g.start_offset_seconds = seconds_between(start_ms_, first_start_ms);
    return g;
}

int Fleet::finish() {
    const int64_t now_ms = monotonic_ms();
    if (view_) view_->close();
    FleetReport report;
    report.version = version_text;
    report.inventory = absolute(inventory_path_);
    report.started = utc_text(started_);
    report.elapsed_seconds = seconds_between(start_ms_, now_ms);
    report.jobs = jobs_;
    report.retries = o_.retries;
    report.resume = o_.resume;
    for (size_t index = 0; index < runs.size(); ++index)
        report.gateways.push_back(gateway_result(gateway_run(runs[index], index)));
    report.totals = count(report.gateways);
    const FleetTotals& t = report.totals;
    report.outcome = "done";
    if (stop_signal_) {
        report.outcome = "stopped";
        report.exit_status = 128 + stop_signal_;
        report.signal = signal_name(stop_signal_);
    } else if (t.failed != 0 || t.stopped != 0 || t.not_started != 0) {
        report.outcome = "failed";
        report.exit_status = exit_fleet_failed;
    }
    int status = report.exit_status;
    const std::vector<std::string> unwritten = write_fleet_files(out_, report, output_wait());
    (o_.events == "-" ? std_err_ : std_out_).write(table_text(report, out_ + "/fleet.json"));
    for (const std::string& message : unwritten) say("%s", message.c_str());
    if (!unwritten.empty() && status == 0) status = exit_fleet_failed;
    fleet_event({{"type", "fleet_end"},
                 {"exit_status", status},
                 {"outcome", report.outcome},
                 {"totals", totals_json(t)}});
    // A stream given up is a record not kept, as a report not written.
    if (events_failed_ && status == 0) status = exit_fleet_failed;
    return status;
}

}  // namespace

namespace {

// The kestro_up to run: given, else the one beside this program, else on PATH.
std::optional<std::string> find_kestro_up(const FleetOptions& o) {
    if (o.kestro_up) return *o.kestro_up;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path() / "kestro_up";
        if (executable_file(beside.string())) return beside.string();
    }
    if (const char* path = getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            const size_t colon = rest.find(':');
            std::string dir(rest.substr(0, colon));
            if (dir.empty()) dir = ".";
            const std::string candidate = dir + "/kestro_up";
            if (executable_file(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

std::string default_out(const std::string& inventory) {
    std::string base = fs::path(inventory).filename().string();
    if (base.ends_with(".csv")) base.resize(base.size() - 4);
    return base + ".out";
}

int run_fleet(const FleetOptions& o, Fd& signals, Output& std_out) {
    const std::optional<std::string> found_up = find_kestro_up(o);
    if (!found_up) {
        say("kestro_up not found beside kestro-fleet or on PATH; give --kestro-up PATH");
        return exit_fleet_usage;
    }
    if (!executable_file(*found_up)) {
        say("kestro_up '%s' is not an executable file", found_up->c_str());
        return exit_fleet_usage;
    }
    const std::string up = real_path(*found_up);
    std::vector<std::string> keys;
    for (const std::string& k : o.trusted_keys) {
        if (!readable_file(k)) {
            say("trusted key '%s' is not a readable file", k.c_str());
            return exit_fleet_usage;
        }
        keys.push_back(real_path(k));
    }
    std::optional<std::string> config;
    if (o.config) {
        if (!readable_file(*o.config)) {
            say("--config '%s' is not a readable file", o.config->c_str());
            return exit_fleet_usage;
        }
        config = real_path(*o.config);
    }
    const std::string out = absolute(o.out.value_or(default_out(o.inventory)));
    {
        struct stat st {};
        if (::stat(out.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            say("--out '%s' is not a folder", out.c_str());
            return exit_fleet_usage;
        }
    }

    auto text = load_file(o.inventory.c_str(), file_limit::text);
    if (!text) {
        say("%s: %s", o.inventory.c_str(), text.error().reason().c_str());
        return exit_fleet_usage;
    }
    FleetOptions keyed = o;
    keyed.trusted_keys = keys;
    auto trust = signature_policy(keyed);
    if (!trust) {
        say("%s", trust.error().c_str());
        return exit_fleet_usage;
    }
    const SignaturePolicy& policy = *trust;
    std::map<std::string, PackageVerdict> packages;
    auto check = [&](const std::string& path) -> std::optional<std::string> {
        auto it = packages.find(path);
        if (it == packages.end()) it = packages.emplace(path, check_package(path, policy)).first;
        return it->second.problem;
    };
    const std::string folder = fs::path(absolute(o.inventory)).parent_path().string();
    Fleet fleet(o, up, keys, config, out, o.inventory, std_out);
    fleet.inventory = check_inventory(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), folder, check);
    if (!fleet.inventory.problems.empty()) {
        for (const InventoryProblem& p : fleet.inventory.problems) {
            std::string line =
                for_terminal(o.inventory + ":" + std::to_string(p.line) + ": " + p.reason) + "\n";
            [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        }
        say("%s in the inventory; nothing was run",
            counted(static_cast<int64_t>(fleet.inventory.problems.size()), "problem", "problems")
                .c_str());
        return exit_fleet_usage;
    }
    for (const auto& [path, verdict] : packages)
        if (verdict.setup) {
            say("%s", verdict.setup->c_str());
            return exit_fleet_usage;
        }
    bool refused = false;
    for (const auto& [path, verdict] : packages)
        if (verdict.refused) {
            say("%s: %s", path.c_str(), verdict.refused->c_str());
            refused = true;
        }
    if (refused) {
        say("a package's signature was refused; nothing was run");
        return exit_fleet_refused;
    }

    for (const Gateway& g : fleet.inventory.gateways) {
        Run r;
        r.gateway = &g;
        r.folder = out + "/" + g.name;
        r.sha256 = packages[g.package].sha256;
        if (o.resume) {
            if (auto report = read_run_report(r.folder + "/report.json"))
                r.skip = resume_verdict(*report, r.sha256, g.mode);
        }
        fleet.runs.push_back(std::move(r));
    }
    for (size_t i = 0; i < fleet.runs.size(); ++i)
        if (!fleet.runs[i].skip) fleet.to_run.push_back(i);

    if (o.dry_run) {
        std::string text = std::string(prog) + ": " +
                           counted(static_cast<int64_t>(fleet.runs.size()), "gateway", "gateways") +
                           ", " + std::to_string(fleet.to_run.size()) +
                           " to run; results would go to " + out + "\n";
        for (const Run& r : fleet.runs) {
            const Gateway& g = *r.gateway;
            if (r.skip) {
                text += g.name + ": skip (" + *r.skip + ")\n";
                continue;
            }
            std::string command = shell_quoted(up);
            for (const std::string& a : up_arguments(g, o, keys, config))
                command += " " + shell_quoted(a);
            command += " " + shell_quoted(g.package);
            text += g.name + ": in " + shell_quoted(r.folder) + ": " + command + "\n";
        }
        text = for_terminal(text, LineEnds::lf);
        std_out.write(text);
        return 0;
    }
    return fleet.run(signals);
}

// The program, its standard output written to `std_out`.
int run_fleet_program(std::span<const char* const> args, Output& std_out) {
    // Ctrl-C, SIGTERM and SIGHUP are read from a signalfd by the event loop;
    // one that was ignored when the fleet started (a shell's background job)
    // counts too. A closed standard output is an error to a write, not a
    // signal.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, s);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    Fd signals(::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK));

    const FleetCommandLine cl = parse_fleet_command_line(args);
    switch (cl.end) {
        case FleetCommandLine::End::help:
            std_out.write(fleet_help_text());
            return 0;
        case FleetCommandLine::End::version:
            std_out.write(std::string("kestro-fleet ") + version_text + "\n");
            return 0;
        case FleetCommandLine::End::error:
            return usage_error(cl.error);
        case FleetCommandLine::End::run:
            break;
    }
    try {
        return run_fleet(cl.options, signals, std_out);
    } catch (const std::bad_alloc&) {
        say("out of memory");
        return exit_fleet_failed;
    } catch (const std::exception& e) {
        say("%s", e.what());
        return exit_fleet_failed;
    }
}

}  // namespace

int fleet_main(std::span<const char* const> args) {
    // Whatever did not get to standard output fails a fleet that went
    // well; a failed one keeps its status.
    Output std_out(STDOUT_FILENO);
    const int status = run_fleet_program(args, std_out);
    const int failure = std_out.finish();
    if (failure == 0) return status;
    say("%s", output_failure_text(failure).c_str());
    return status == 0 ? exit_fleet_failed : status;
}

}  // namespace kestro::fleet
