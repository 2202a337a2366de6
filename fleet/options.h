// kestro-fleet's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro::fleet {

struct FleetOptions {
    std::optional<uint32_t> jobs;
    std::optional<std::string> out;
    uint32_t retries = 0;
    uint32_t retry_delay_s = 10;
    bool resume = false;
    bool dry_run = false;
    std::optional<std::string> kestro_up;
    std::vector<std::string> trusted_keys;
    std::optional<std::string> config;
    bool no_downgrade = false;
    uint32_t canary = 0;
    // --max-failures: a number, or a share of the gateways to run.
    std::optional<uint32_t> max_failures;
    std::optional<uint32_t> max_failures_percent;
    uint32_t per_host = 0;
    std::optional<std::string> events;  // a file, or "-"
    std::string inventory;
};

struct FleetCommandLine {
    enum class End { run, help, version, error } end = End::run;
    FleetOptions options;
    std::string error;  // without the program's name
};

FleetCommandLine parse_fleet_command_line(std::span<const char* const> args);

// Failures allowed before the fleet holds back: N, or P % of `gateways`
// rounded up.
std::optional<uint32_t> failure_budget(const FleetOptions& options, size_t gateways);

std::string fleet_help_text();

}  // namespace kestro::fleet
