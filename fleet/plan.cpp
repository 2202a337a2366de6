/*
 * Prepares a fleet run before anything starts. It finds and checks kestro_up, the trusted keys and
 * the policy file, picks and locks the results folder, and reads the inventory, checking each
 * package once. It then builds the environment for each kestro_up, moves an earlier attempt's
 * files aside, sizes the concurrency and builds the rollout. The dry run plays that rollout
 * without starting anything. Every problem is said with say() and returned as one of the
 * exit_fleet_* statuses, so the caller only passes the status on.
 */
#include "fleet/plan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "fleet/fleet_model.h"
#include "fleet/loop.h"
#include "fleet/say.h"
#include "util/file.h"
#include "util/terminal_text.h"
#include "util/text_split.h"

// The process environment, copied entry by entry by child_environment.
extern char** environ;

namespace kestro::fleet {

namespace fs = std::filesystem;

namespace {

// The files of one run, moved aside together before another run.
constexpr std::string_view run_files[] = {"report.json", "stdout.txt", "stderr.txt",
                                          "events.jsonl"};

// fs::canonical resolves links but fails on a path that does not exist; then the path is only made
// absolute and normalised.
std::string real_path(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    return ec ? absolute(path) : p.string();
}

// stat follows links, so a link to a regular file passes; access checks with the real user's
// rights.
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

// The kestro_up to run: given, else the one beside this program, else on PATH.
std::optional<std::string> find_kestro_up(const FleetOptions& o) {
    // A path given with --kestro-up is returned unchecked here; command_settings checks it like
    // any other.
    if (o.kestro_up) return *o.kestro_up;
    std::error_code ec;
    // On failure, for example where /proc is not mounted, the search goes straight to PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path() / "kestro_up";
        if (executable_file(beside.string())) return beside.string();
    }
    if (const char* path = getenv("PATH")) {
        for (std::string_view dir : split(path, ':')) {
            // An empty PATH entry means the current folder: with PATH=/bin::/usr/bin the second
            // candidate is ./kestro_up.
            const std::string candidate = std::string(dir.empty() ? "." : dir) + "/kestro_up";
            if (executable_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

// For /x/sites.csv this gives sites.out, and for hosts it gives hosts.out. The result is relative,
// so results_folder places it in the current folder.
std::string default_out(const std::string& inventory) {
    std::string base = fs::path(inventory).filename().string();
    if (base.ends_with(".csv")) base.resize(base.size() - 4);
    return base + ".out";
}

// The packages' verdicts that keep every gateway from running: a trusted
// key that cannot be used, a refused signature. 0, or the exit status.
int package_refusals(const std::map<std::string, PackageVerdict>& packages) {
    // A setup problem outranks refusals: the first one found stops the check with exit_fleet_usage
    // (2), while all refusals are said before exit_fleet_refused (8).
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
    if (!refused) return 0;
    say("a package's signature was refused; nothing was run");
    return exit_fleet_refused;
}

}  // namespace

// lexically_normal drops . and .. by text alone, without touching links. On error the path is
// returned as given.
std::string absolute(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

Result<std::string, int> results_folder(const FleetOptions& o) {
    std::string out = absolute(o.out.value_or(default_out(o.inventory)));
    // Only a path that exists and is not a folder fails here; a missing path passes, because
    // lock_results creates it.
    if (struct stat st{}; ::stat(out.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        say("--out '%s' is not a folder", out.c_str());
        return fail(exit_fleet_usage);
    }
    return out;
}

Result<OwnedFd, int> lock_results(const std::string& out) {
    std::error_code ec;
    // create_directories does not fail when the folder already exists.
    fs::create_directories(out, ec);
    if (ec) {
        say("cannot make the results folder %s: %s", out.c_str(), ec.message().c_str());
        return fail(exit_fleet_usage);
    }
    // Every gateway's folder and the fleet's reports go there.
    if (::access(out.c_str(), W_OK) != 0) {
        say("the results folder %s is not writable: %s", out.c_str(), strerror(errno));
        return fail(exit_fleet_usage);
    }
    // Only locked, never written; opened without waiting, whatever is there.
    OwnedFd lock(
        ::open((out + "/.lock").c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (lock.fd < 0) {
        say("cannot open the lock file %s/.lock: %s", out.c_str(), strerror(errno));
        return fail(exit_fleet_usage);
    }
    // LOCK_NB makes a second kestro-fleet on the same folder fail at once with EWOULDBLOCK instead
    // of waiting. The lock lasts as long as the descriptor stays open, and O_CLOEXEC keeps
    // kestro_up children from holding it past the fleet.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            say("another kestro-fleet is using %s", out.c_str());
        else
            say("cannot lock %s/.lock: %s", out.c_str(), strerror(errno));
        return fail(exit_fleet_usage);
    }
    return lock;
}

Result<CommandSettings, int> command_settings(const FleetOptions& o) {
    // Checked again because a --kestro-up path comes back from find_kestro_up unchecked.
    const std::optional<std::string> found_up = find_kestro_up(o);
    if (!found_up) {
        say("kestro_up not found beside kestro-fleet or on PATH; give --kestro-up PATH");
        return fail(exit_fleet_usage);
    }
    if (!executable_file(*found_up)) {
        say("kestro_up '%s' is not an executable file", found_up->c_str());
        return fail(exit_fleet_usage);
    }
    CommandSettings settings;
    // Resolved to a full path because each kestro_up runs in its gateway's folder, where a
    // relative path would no longer point to the same file.
    settings.up = real_path(*found_up);
    for (const std::string& k : o.trusted_keys) {
        if (!readable_file(k)) {
            say("trusted key '%s' is not a readable file", k.c_str());
            return fail(exit_fleet_usage);
        }
        settings.keys.push_back(real_path(k));
    }
    if (o.config) {
        if (!readable_file(*o.config)) {
            say("--config '%s' is not a readable file", o.config->c_str());
            return fail(exit_fleet_usage);
        }
        settings.config = real_path(*o.config);
    }
    settings.no_downgrade = o.no_downgrade;
    return settings;
}

int read_inventory(const FleetOptions& o, const CommandSettings& settings, Inventory& inventory,
                   std::map<std::string, PackageVerdict>& packages) {
    auto text = load_file(o.inventory.c_str(), file_limit::text);
    if (!text) {
        say("%s: %s", o.inventory.c_str(), text.error().reason().c_str());
        return exit_fleet_usage;
    }
    // The signature policy is built from the same resolved key paths the commands will use.
    FleetOptions keyed = o;
    keyed.trusted_keys = settings.keys;
    auto trust = signature_policy(keyed);
    if (!trust) {
        say("%s", trust.error().c_str());
        return exit_fleet_usage;
    }
    const SignaturePolicy& policy = *trust;
    // Each package path is checked once, however many gateways name it, and its verdict is kept in
    // `packages` for package_refusals.
    auto check = [&](const std::string& path) -> std::optional<std::string> {
        auto it = packages.find(path);
        if (it == packages.end()) it = packages.emplace(path, check_package(path, policy)).first;
        return it->second.problem;
    };
    // The folder holding the inventory, made absolute, is handed to check_inventory along with the
    // text.
    const std::string folder = fs::path(absolute(o.inventory)).parent_path().string();
    inventory = check_inventory(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), folder, check);
    if (!inventory.problems.empty()) {
        for (const InventoryProblem& p : inventory.problems) {
            // Each problem goes to stderr as inventory:line: reason, passed through for_terminal
            // before it is written.
            std::string line =
                for_terminal(o.inventory + ":" + std::to_string(p.line) + ": " + p.reason) + "\n";
            [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        }
        say("%s in the inventory; nothing was run",
            counted(static_cast<int64_t>(inventory.problems.size()), "problem", "problems")
                .c_str());
        return exit_fleet_usage;
    }
    // Reached only with no inventory problems; the package verdicts then decide between 0 and an
    // exit status.
    return package_refusals(packages);
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        constexpr std::string_view keys = "KESTRO_TRUSTED_KEYS=";
        // For example, KESTRO_TRUSTED_KEYS=a.pub:/etc/k.pub becomes /cwd/a.pub:/etc/k.pub. Empty
        // items stay empty, so the separators are kept.
        if (entry.starts_with(keys)) {
            std::string fixed(keys);
            const char* separator = "";
            for (std::string_view part : split(std::string_view(entry).substr(keys.size()), ':')) {
                std::string item(part);
                if (!item.empty() && item.front() != '/') item = absolute(item);
                fixed += separator + item;
                separator = ":";
            }
            entry = fixed;
        }
        env.push_back(std::move(entry));
    }
    return env;
}

std::optional<std::string> archive_attempt(const std::string& folder) {
    std::vector<std::string> moved;
    std::error_code ec;
    // With the error code set, a missing folder yields no entries, so nothing is moved and nothing
    // is returned.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const bool log = name.starts_with("log_") && name.ends_with(".txt");
        if (log ||
            std::find(std::begin(run_files), std::end(run_files), name) != std::end(run_files))
            moved.push_back(name);
    }
    if (moved.empty()) return std::nullopt;
    // Takes the first K whose name is not yet taken; symlink_status also counts a dangling link.
    // With attempt-1 and attempt-2 present, this gives attempt-3.
    int k = 1;
    while (fs::exists(fs::symlink_status(folder + "/attempt-" + std::to_string(k)))) ++k;
    const std::string name = "attempt-" + std::to_string(k);
    // If the folder cannot be made, nothing is returned and the files stay where they are.
    if (::mkdir((folder + "/" + name).c_str(), 0777) != 0) return std::nullopt;
    // Sorted so the files are moved in a fixed order.
    std::sort(moved.begin(), moved.end());
    for (const std::string& file : moved)
        ::rename((folder + "/" + file).c_str(), (folder + "/" + name + "/" + file).c_str());
    return name;
}

uint32_t fleet_jobs(const FleetOptions& o, size_t to_run, const MachineLimit& limit) {
    const auto all = static_cast<uint32_t>(to_run);
    if (o.jobs && *o.jobs > limit.runs)
        say("--jobs %u is more than this machine allows; using %u", *o.jobs, limit.runs);
    // With 10 to run, --jobs unset and a limit of 4, this gives min(10,4,10)=4. With nothing to
    // run, or with --jobs 0, the minimum is 0 and max raises it to 1.
    return std::max<uint32_t>(std::min({o.jobs.value_or(all), limit.runs, all}), 1);
}

Rollout fleet_rollout(const FleetOptions& o, std::span<const Run> runs,
                      std::span<const size_t> to_run, uint32_t jobs) {
    RolloutRules rules;
    rules.jobs = jobs;
    rules.retries = o.retries;
    // The seconds are widened to int64_t before multiplying by 1000.
    rules.retry_delay_ms = int64_t{o.retry_delay_s} * 1000;
    rules.canary = o.canary;
    rules.max_failures = failure_budget(o, to_run.size());
    rules.per_host = o.per_host;
    std::vector<RolloutTarget> targets;
    // Targets follow to_run's order, so target k is runs[to_run[k]].
    for (size_t i : to_run) targets.push_back({runs[i].gateway->host, runs[i].gateway->serial()});
    return Rollout(rules, std::move(targets));
}

int dry_run(const FleetOptions& o, const std::string& out, std::span<const Run> runs,
            std::span<const size_t> to_run, std::span<const GatewayCommand> commands,
            Output& std_out) {
    const auto all = static_cast<uint32_t>(to_run.size());
    // Everything runs at once, at least 1, whatever --jobs says; the dry supervisor starts nothing
    // and every run succeeds.
    Rollout rollout = fleet_rollout(o, runs, to_run, std::max<uint32_t>(all, 1));
    DryRunSupervisor dry;
    SystemClock clock;
    LoopObserver quiet;
    FleetLoop(rollout, commands, dry, clock, quiet).run();

    std::string text =
        "kestro-fleet: " + counted(static_cast<int64_t>(runs.size()), "gateway", "gateways") +
        ", " + std::to_string(to_run.size()) + " to run; results would go to " + out + "\n";
    // Advances only past runs that are not skipped, so it lines up with to_run when to_run lists
    // exactly those runs in inventory order. A run with no recorded command gets no line.
    size_t i = 0;  // into to_run
    for (const Run& r : runs) {
        if (r.skip) {
            text += r.gateway->name + ": skip (" + *r.skip + ")\n";
        } else if (const std::string* command = dry.command(i++)) {
            text += r.gateway->name + ": " + *command + "\n";
        }
    }
    // The whole listing goes through for_terminal once, with plain LF line ends.
    std_out.write(for_terminal(text, LineEnds::lf));
    return 0;
}

}  // namespace kestro::fleet
