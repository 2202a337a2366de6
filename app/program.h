// The program entry.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "link/link.h"
#include "link/open.h"
#include "trust/site_policy.h"
#include "trust/verdict.h"
#include "util/clock.h"
#include "util/report.h"
#include "util/result.h"

namespace kestro {

// What a run of the program talks to: its streams, its clock and how it
// opens its link. The program itself runs with the process's own; tests run
// it whole against a fake link and a virtual clock.
struct ProgramWorld {
    std::FILE* in = stdin;         // the menu's keys
    std::FILE* out = stdout;       // the console's echo (or the event stream, "--events -")
    std::FILE* err = stderr;       // every message
    int out_fd = 1;                // the descriptor of `out`, for the event stream
    Clock* clock = nullptr;        // none: the system clock
    std::optional<bool> terminal;  // none: whether `err` is a terminal
    using Opener = std::function<Result<std::unique_ptr<Link>, LinkError>(const LinkSettings&,
                                                                          Reporter&, Clock&)>;
    Opener open_link;  // none: the serial port or the TCP connection
    // Where the host's policy file and keys folder are when neither --config
    // nor KESTRO_CONFIG names a file.
    PolicyPlaces policy_places;
    // The date signatures' expiry is held against; none: today by the wall clock.
    std::optional<Day> today;
};

// Runs kestro_up with the arguments after the program name; the exit status.
int run_program(std::span<const char* const> args);
int run_program(std::span<const char* const> args, const ProgramWorld& world);

}  // namespace kestro
