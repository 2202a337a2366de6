// A fleet before anything runs: kestro_up and the files every command
// names, checked; the inventory and its packages read and checked; each
// gateway's run with its folder and command; and the dry run, which shows
// them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fleet/inventory.h"
#include "fleet/live.h"
#include "fleet/options.h"
#include "fleet/package_check.h"
#include "fleet/rollout.h"
#include "fleet/run_files.h"
#include "fleet/supervisor.h"
#include "util/fd.h"
#include "util/output.h"
#include "util/result.h"

namespace kestro::fleet {

inline constexpr int exit_fleet_failed = 1;
inline constexpr int exit_fleet_usage = 2;
inline constexpr int exit_fleet_refused = 8;

// One gateway of the fleet.
struct Run {
    const Gateway* gateway = nullptr;
    std::string folder;
    std::optional<std::string> skip;  // --resume: why it counts as done
    std::string sha256;
    std::vector<std::string> earlier;       // attempt-K folders of this fleet run
    std::optional<int64_t> first_start_ms;  // the clock's time of its first attempt's start
    int64_t end_ms = 0;                     // and of its end
    OwnedFd events{-1};                     // its event stream, read as it grows
    EventLines lines;                       // its lines, the last one held until it ends
    GatewayView view;
    std::optional<std::string> hold_note;
};

// A path made absolute against the current folder, without resolving links.
std::string absolute(const std::string& path);

// The results folder: --out, else the inventory's name with ".out" for
// ".csv", beside where the fleet is started; absolute. On a problem (it is
// no folder), said, the exit status.
Result<std::string, int> results_folder(const FleetOptions& o);

// The results folder made and locked for this fleet: the lock, held while
// it is open. On a problem, said, the exit status.
Result<OwnedFd, int> lock_results(const std::string& out);

// kestro_up (--kestro-up, else the one beside this program, else on PATH),
// the trusted keys and the policy file, checked and made absolute. On a
// problem, said, the exit status.
Result<CommandSettings, int> command_settings(const FleetOptions& o);

// Reads the inventory into `inventory` and checks it and every package it
// names (`packages`: each one's verdict). 0, or the exit status of why
// nothing runs, said.
int read_inventory(const FleetOptions& o, const CommandSettings& settings, Inventory& inventory,
                   std::map<std::string, PackageVerdict>& packages);

// The environment of each kestro_up: this one, with the key files of
// KESTRO_TRUSTED_KEYS made absolute (kestro_up runs in its gateway's folder).
std::vector<std::string> child_environment();

// Moves an earlier run's files into the next free attempt-K folder; its
// name, or nothing when there was nothing to move.
std::optional<std::string> archive_attempt(const std::string& folder);

// How many run at once: --jobs (all `to_run` by default) within `limit`,
// said when --jobs asks for more.
uint32_t fleet_jobs(const FleetOptions& o, size_t to_run, const MachineLimit& limit);

// The rollout of the runs of `to_run` by the options' rules, `jobs` at a time.
Rollout fleet_rollout(const FleetOptions& o, std::span<const Run> runs,
                      std::span<const size_t> to_run, uint32_t jobs);

// What the fleet would run, in inventory order: the rollout played through
// by a supervisor that starts nothing, every run a success. `out`: the
// results folder; `commands`: those of `to_run`, in its order.
int dry_run(const FleetOptions& o, const std::string& out, std::span<const Run> runs,
            std::span<const size_t> to_run, std::span<const GatewayCommand> commands,
            Output& std_out);

}  // namespace kestro::fleet
