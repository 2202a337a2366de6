// The program entry: banner, command line, log, package, link, the session,
// and the end of the run.
//
// The run's resources are owned by objects declared in the order that makes
// their destructors release them as documented: the controller is reset (or
// started) while link and log are open, then the link is closed, then the
// log, then the package goes.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "app/exit_status.h"
#include "app/options.h"
#include "app/program.h"
#include "app/run_report.h"
#include "app/session.h"
#include "app/settings.h"
#include "link/open.h"
#include "package/parser.h"
#include "trust/policy.h"
#include "trust/sha256.h"
#include "util/abort.h"
#include "util/file.h"
#include "util/msg.h"
#include "util/stop.h"

namespace kestro {

namespace {

const char usage_line[] = "usage: kestro_up [OPTIONS] vXX.dax\n";
const char try_help_line[] = "Try 'kestro_up --help'.\n";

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

// A package that could not be loaded: the system's reason first, in perror's
// form (on the console only, never in the log), then the message.
void report_load_failure(const FileFailure& failure) {
    if (failure.sys_errno != 0) {
        errno = failure.sys_errno;
        report_errno(failure.path.c_str());
    }
    msg_error("%s\n", failure.message().c_str());
}

void report_out_of_memory() {
    // Straight to standard error: no prefix, never in the log.
    msg_live_end();
    fputs("kestro_up: out of memory!\n", stderr);
}

// The run once the options are known; the package, the log and the record
// belong to the caller.
int run_with(const Options& opts, Package& package, RunRecord& record) {
    // The access codes are settings; a bad value is refused before anything is sent.
    std::optional<AccessCodes> codes = access_codes_from_env();
    if (!codes) return exit_usage;

    std::string path(opts.package_path);
    msg_info("--- Loading '%s'\n", path.c_str());
    auto bytes = load_file(path.c_str());
    if (!bytes) {
        report_load_failure(bytes.error());
        return exit_status(bytes.error().kind);
    }
    package.bytes = std::move(*bytes);
    msg_info("got %u bytes\n", static_cast<unsigned>(package.bytes.size()));
    record.package_size = package.bytes.size();
    if (opts.json) record.package_sha256 = sha256_hex(package.bytes);
    // The signature is checked on the very bytes that are parsed and sent
    // afterwards: nothing can change between the check and the use.
    SignaturePolicy policy = opts.signature;
    add_keys_from_env(policy);
    if (!policy.enabled()) {
        msg_warn("package signature not checked (no trusted key configured)\n");
        record.signature = SignatureState::not_checked;
    } else {
        auto verified = check_signature(policy, path, package.bytes);
        if (!verified) {
            msg_error("%s\n", verified.error().message().c_str());
            record.signature = SignatureState::refused;
            record.signature_reason = verified.error().reason;
            return exit_status(verified.error());
        }
        record.signature = SignatureState::verified;
        record.signature_key_id = key_id_text(verified->key_id);
        record.trusted_comment = verified->trusted_comment;
        msg_info("package signature verified (key %s), trusted comment: %s\n",
                 record.signature_key_id.c_str(), verified->trusted_comment.c_str());
    }
    if (auto parsed = parse_package_detailed(package); !parsed) {
        for (const std::string& line : problem_lines(path, parsed.error()))
            msg_error("%s\n", line.c_str());
        return exit_status(parsed.error().kind);
    }

    check_stop();

    auto opened = open_link(opts.link);
    check_stop();  // a signal that cut the connect short
    if (!opened) return exit_status(opened.error());
    std::unique_ptr<Link> link = std::move(*opened);

    Session session(*link, package, *codes, record.mode, stdin);
    int status = exit_ok;
    try {
        Outcome outcome = session.run();
        bool finished = finish_controller(*link, outcome.end);
        if (outcome.error)
            status = exit_status(*outcome.error);
        else if (!finished)
            status = exit_status(GatewayError::start_failed);
    } catch (const RunAbort& abort) {
        status = stop_run(abort, link.get(), session.end_if_stopped());
    } catch (const std::bad_alloc&) {
        report_out_of_memory();
        begin_cleanup();
        finish_controller(*link, session.end_if_stopped());
        status = exit_out_of_memory;
    }
    record_session(record, session);
    return status;
}

// The summary and the report of a run that got past its command line.
void close_run(RunRecord& record, const Options& opts, int status) {
    finish_record(record, status);
    show_summary(record);
    if (opts.json) write_report(record, std::string(*opts.json));
}

}  // namespace

int run_program(std::span<const char* const> args) {
    install_stop_handlers();
    // The menu reads single characters: no input is held in a buffer where
    // the wait for the next one could not see it.
    setvbuf(stdin, nullptr, _IONBF, 0);
    CommandLine cl = parse_command_line(args);
    // Help and version are answers, not runs: on standard output, alone.
    if (cl.end == CommandLine::End::help) {
        fputs(help_text().c_str(), stdout);
        return exit_ok;
    }
    if (cl.end == CommandLine::End::version) {
        fputs(version_lines().c_str(), stdout);
        return exit_ok;
    }
    if (cl.options.quiet) set_msg_level(1);
    msg_info("--- kestro_up build %s\n", build_stamp);
    Package package;
    LogFile log;
    try {
        // What was shown before -l was read stays out of the log.
        if (cl.log_requested && !open_log(log)) return exit_usage;
        switch (cl.end) {
            case CommandLine::End::error:
                msg_error("%s", cl.error.c_str());
                return exit_usage;
            case CommandLine::End::build_stamp:
                msg_info("built %s\n", build_stamp);
                return exit_usage;
            case CommandLine::End::usage:
                fputs(usage_line, stderr);
                fputs(try_help_line, stderr);
                return exit_usage;
            case CommandLine::End::help:
            case CommandLine::End::version:
            case CommandLine::End::run:
                break;
        }
    } catch (const RunAbort& abort) {
        // Stopped before a run began.
        return stop_run(abort, nullptr, ControllerEnd::nothing);
    } catch (const std::bad_alloc&) {
        report_out_of_memory();
        return exit_out_of_memory;
    }

    msg_forget_last_error();
    const char mode = cl.options.mode && !cl.options.mode->empty() ? cl.options.mode->front() : 'u';
    RunRecord record = start_record(mode, cl.options.link);
    record.package_path = std::string(cl.options.package_path);
    int status;
    try {
        status = run_with(cl.options, package, record);
    } catch (const RunAbort& abort) {
        // Stopped before the link was open.
        status = stop_run(abort, nullptr, ControllerEnd::nothing);
    } catch (const std::bad_alloc&) {
        report_out_of_memory();
        status = exit_out_of_memory;
    }
    try {
        close_run(record, cl.options, status);
    } catch (const RunAbort&) {
        // A second stop during the summary: the status stands.
    } catch (const std::bad_alloc&) {
        report_out_of_memory();
    }
    return status;
}

}  // namespace kestro
