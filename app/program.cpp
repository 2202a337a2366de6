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
#include "trust/policy.h"
#include "util/abort.h"
#include "util/file.h"
#include "util/msg.h"
#include "util/stop.h"

namespace kestro {

namespace {

const char usage_line[] = "usage: kestro_up [OPTIONS] vXX.dax\n";

// "log_YYMMDDhhmmss.txt" in the current folder, for this second. A log never
// replaces another: when the name of this second is taken (a second run in
// the same second), the next free one of "log_YYMMDDhhmmss_2.txt", _3, ...
bool open_log(LogFile& log) {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "log_%02i%02i%02i%02i%02i%02i", lt.tm_year + 1900 - 2000,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    for (int n = 1; n <= 1000; n++) {
        char name[96];
        if (n == 1)
            snprintf(name, sizeof name, "%s.txt", stamp);
        else
            snprintf(name, sizeof name, "%s_%d.txt", stamp, n);
        switch (log.create_new(name)) {
            case LogFile::Created::yes:
                msg_info("Log file '%s'\n", name);
                return true;
            case LogFile::Created::failed:
                return false;
            case LogFile::Created::name_taken:
                break;
        }
    }
    msg_error("no free log file name for %s\n", stamp);
    return false;
}

// The end of a run that was stopped by a RunAbort: the message, then the
// clean-up (a stop during it ends the program at once).
int stop_run(const RunAbort& abort, Link* link, ControllerEnd end) {
    begin_cleanup();
    switch (abort.kind) {
        case RunAbort::Kind::interrupted:
            msg_error("interrupted by %s, stopping.\n", signal_name(abort.signal).c_str());
            break;
        case RunAbort::Kind::link_lost:
            msg_error("link lost: %s\n", abort.detail.c_str());
            link = nullptr;  // nothing more can be sent
            break;
        case RunAbort::Kind::keeps_sending:
            msg_error("gateway keeps sending during %s, giving up.\n", abort.detail.c_str());
            break;
    }
    // Never leave the controller in its boot loader when the mode would not.
    if (link && end == ControllerEnd::reset) {
        try {
            finish_controller(*link, end);
        } catch (const RunAbort&) {
            // The link went while resetting: nothing more to do.
        }
    }
    return exit_status(abort);
}

void report_out_of_memory() {
    // Straight to standard error: no prefix, never in the log.
    msg_live_end();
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
    // The signature is checked on the very bytes that are parsed and sent
    // afterwards: nothing can change between the check and the use.
    SignaturePolicy policy = opts.signature;
    add_keys_from_env(policy);
    if (!policy.enabled()) {
        msg_warn("package signature not checked (no trusted key configured)\n");
    } else {
        auto verified = check_signature(policy, path, package.bytes);
        if (!verified) {
            report_signature_error(verified.error());
            return exit_status(verified.error());
        }
        msg_info("package signature verified (key %s), trusted comment: %s\n",
                 key_id_text(verified->key_id).c_str(), verified->trusted_comment.c_str());
    }
    if (auto parsed = parse_package(path, package); !parsed) return exit_status(parsed.error());

    check_stop();

    auto opened = open_link(opts.link);
    check_stop();  // a signal that cut the connect short
    if (!opened) return exit_status(opened.error());
    std::unique_ptr<Link> link = std::move(*opened);

    char mode = opts.mode && !opts.mode->empty() ? opts.mode->front() : '\0';
    Session session(*link, package, *codes, mode, stdin);
    try {
        Outcome outcome = session.run();
        bool finished = finish_controller(*link, outcome.end);
        if (outcome.error) return exit_status(*outcome.error);
        if (!finished) return exit_status(GatewayError::start_failed);
        return exit_ok;
    } catch (const RunAbort& abort) {
        return stop_run(abort, link.get(), session.end_if_stopped());
    } catch (const std::bad_alloc&) {
        report_out_of_memory();
        begin_cleanup();
        finish_controller(*link, session.end_if_stopped());
        return exit_out_of_memory;
    }
}

}  // namespace

int run_program(std::span<const char* const> args) {
    install_stop_handlers();
    // The menu reads single characters: no input is held in a buffer where
    // the wait for the next one could not see it.
    setvbuf(stdin, nullptr, _IONBF, 0);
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
    } catch (const RunAbort& abort) {
        // Stopped before the link was open.
        return stop_run(abort, nullptr, ControllerEnd::nothing);
    } catch (const std::bad_alloc&) {
        report_out_of_memory();
        return exit_out_of_memory;
    }
}

}  // namespace kestro
