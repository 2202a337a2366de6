// The program entry: banner, command line, log, package, link, the session,
// and the end of the run.
//
// The run's resources are owned by objects declared in the order that makes
// their destructors release them as documented: the controller is reset (or
// started) while link and log are open, then the link is closed, then the
// log, then the package goes.
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "app/exit_status.h"
#include "app/options.h"
#include "app/program.h"
#include "app/session.h"
#include "app/settings.h"
#include "link/open.h"
#include "package/parser.h"
#include "util/file.h"
#include "util/msg.h"

namespace kestro {

namespace {

const char usage_line[] = "usage: kestro_up [OPTIONS] vXX.dax\n";

// "log_YYMMDDhhmmss.txt" in the current folder, for this second.
bool open_log(LogFile& log) {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char name[64];
    snprintf(name, sizeof name, "log_%02i%02i%02i%02i%02i%02i.txt", lt.tm_year + 1900 - 2000,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    return log.open(name);
}

void report_out_of_memory() {
    // Straight to standard error: no prefix, never in the log.
    fputs("kestro_up: out of memory!\n", stderr);
}

// The run once the options are known; the package and the log belong to the caller.
int run_with(const Options& opts, Package& package) {
    // The access codes are settings; a bad value is refused before anything is sent.
    std::optional<AccessCodes> codes = access_codes_from_env();
    if (!codes) return exit_usage;

    std::string path(opts.package_path);
    msg_info("--- Loading '%s'\n", path.c_str());
    auto bytes = load_file(path.c_str());
    if (!bytes) return exit_status(bytes.error());
    package.bytes = std::move(*bytes);
    msg_info("got %u bytes\n", static_cast<unsigned>(package.bytes.size()));
    if (auto parsed = parse_package(path, package); !parsed) return exit_status(parsed.error());

    auto opened = open_link(opts.link);
    if (!opened) return exit_status(opened.error());
    std::unique_ptr<Link> link = std::move(*opened);

    Session session(*link, package, *codes, opts.mode ? opts.mode->front() : '\0', stdin);
    Outcome outcome;
    try {
        outcome = session.run();
    } catch (const std::bad_alloc&) {
        report_out_of_memory();
        finish_controller(*link, session.end_if_stopped());
        return exit_out_of_memory;
    }
    bool finished = finish_controller(*link, outcome.end);
    if (outcome.error) return exit_status(*outcome.error);
    if (!finished) return exit_status(GatewayError::start_failed);
    return exit_ok;
}

}  // namespace

int run_program(std::span<const char* const> args) {
    msg_info("--- kestro_up build %s\n", build_stamp);
    Package package;
    LogFile log;
    try {
        if (args.empty()) {
            fputs(usage_line, stderr);
            return exit_usage;
        }
        CommandLine cl = parse_command_line(args);
        // What was shown before -l was read stays out of the log.
        if (cl.log_requested && !open_log(log)) return exit_usage;
        switch (cl.end) {
            case CommandLine::End::error:
                msg_error("%s", cl.error.c_str());
                return exit_usage;
            case CommandLine::End::version:
                msg_info("built %s\n", build_stamp);
                return exit_usage;
            case CommandLine::End::usage:
                fputs(usage_line, stderr);
                return exit_usage;
            case CommandLine::End::run:
                break;
        }
        return run_with(cl.options, package);
    } catch (const std::bad_alloc&) {
        report_out_of_memory();
        return exit_out_of_memory;
    }
}

}  // namespace kestro
