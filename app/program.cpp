// The program entry: banner, command line, log, package, link, the session,
// and the end of the run.
//
// The run's resources are owned by objects declared in the order that makes
// their destructors release them as documented: the controller is reset (or
// started) while link and log are open, then the link is closed, then the
// log, then the package goes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "app/console.h"
#include "app/event_stream.h"
#include "app/exit_status.h"
#include "app/options.h"
#include "app/policy_settings.h"
#include "app/program.h"
#include "app/run_report.h"
#include "app/session.h"
#include "app/settings.h"
#include "gateway/report.h"
#include "link/open.h"
#include "link/serial.h"
#include "package/parser.h"
#include "trust/policy.h"
#include "trust/sha256.h"
#include "trust/site_policy.h"
#include "trust/verdict.h"
#include "util/abort.h"
#include "util/error_text.h"
#include "util/file.h"
#include "util/output.h"
#include "util/stop.h"

namespace kestro {

namespace {

const char usage_line[] = "usage: kestro_up [OPTIONS] vXX.dax\n";
const char try_help_line[] = "Try 'kestro_up --help'.\n";

// Every event of a run goes to each of its renderings in turn: the event
// stream first (a program watching the run sees an event no later than the
// operator), the run report, then the console and the log.
class RunOutput final : public Reporter {
   public:
    RunOutput(Console& console, RunReport& record, EventStream* events)
        : console_(console), record_(record), events_(events) {}
    void report(const Event& e) override {
        if (events_) events_->report(e);
        record_.report(e);
        console_.report(e);
    }
    bool shows_live() const override { return console_.shows_live(); }

   private:
    Console& console_;
    RunReport& record_;
    EventStream* events_;
};

// "log_YYMMDDhhmmss.txt" in the current folder, for this second. A log never
// replaces another: when the name of this second is taken (a second run in
// the same second), the next free one of "log_YYMMDDhhmmss_2.txt", _3, ...
bool open_log(Console& console) {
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
        switch (console.create_log(name)) {
            case Console::Created::yes:
                console.info("Log file '%s'\n", name);
                return true;
            case Console::Created::failed:
                return false;
            case Console::Created::name_taken:
                break;
        }
    }
    console.error(ErrorKind::log, "no free log file name for %s\n", stamp);
    return false;
}

// A failure to make the run report or the event stream, before the run:
// the system's reason in perror's form, then the message; without one, the
// message with what was wrong.
void report_output_failure(Console& console, const FileFailure& failure, const char* what) {
    if (failure.sys_errno != 0) {
        console.system_error(failure.path, failure.sys_errno);
        console.error(ErrorKind::report, "%s '%s'!\n", what, failure.path.c_str());
    } else {
        console.error(ErrorKind::report, "%s '%s': %s\n", what, failure.path.c_str(),
                      failure.reason().c_str());
    }
}

// The descriptor of the event stream: standard output for "-", else the
// file, created or emptied (util/file.h says how each kind of file is
// written). -1 after the reason was shown.
int open_event_stream(std::string_view name, int out_fd, Console& console) {
    if (name == "-") return out_fd;
    auto opened = open_output_stream(std::string(name));
    if (!opened) {
        report_output_failure(console, opened.error(), "opening event stream");
        return -1;
    }
    return opened->release();
}

// How a run ended: its exit status and the cause of the failure that
// decided it (none on success).
struct RunEnd {
    int status = exit_ok;
    Cause cause = Cause::none;
};

// The cause a stop stands for.
Cause abort_cause(const RunAbort& abort) {
    switch (abort.kind) {
        case RunAbort::Kind::interrupted:
            return Cause::interrupted;
        case RunAbort::Kind::link_lost:
            return Cause::link_lost;
        case RunAbort::Kind::keeps_sending:
            return Cause::link_unusable;
    }
    return Cause::interrupted;
}

// The end of a run that was stopped by a RunAbort: the message, then the
// clean-up (a stop during it ends the program at once).
RunEnd stop_run(const RunAbort& abort, Reporter& out, Link* link, ControllerEnd end) {
    begin_cleanup();
    const Cause cause = abort_cause(abort);
    switch (abort.kind) {
        case RunAbort::Kind::interrupted:
            out.error(ErrorKind::interrupted, cause, "interrupted by %s, stopping.\n",
                      signal_name(abort.signal).c_str());
            break;
        case RunAbort::Kind::link_lost:
            out.error(ErrorKind::link, cause, "link lost: %s\n", abort.detail.c_str());
            link = nullptr;  // nothing more can be sent
            break;
        case RunAbort::Kind::keeps_sending:
            out.error(ErrorKind::link, cause, "gateway keeps sending during %s, giving up.\n",
                      abort.detail.c_str());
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
    return {exit_status(abort), cause};
}

// A package that could not be loaded: the system's reason first, in perror's
// form (on the console only, never in the log), then the message.
void report_load_failure(Reporter& out, const FileFailure& failure) {
    if (failure.sys_errno != 0) out.system_error(failure.path, failure.sys_errno);
    out.error(ErrorKind::file, "%s\n", failure.message().c_str());
}

// What the signatures showed, as lines and the signature event; non-zero
// when the package is refused.
int report_signatures(const SignatureVerdict& verdict, Reporter& out) {
    for (const SignatureCheck& c : verdict.signatures) {
        const std::string key = c.key_id ? key_id_text(*c.key_id) : std::string("?");
        if (c.counted)
            out.info("package signature verified (key %s), trusted comment: %s\n", key.c_str(),
                     c.trusted_comment->c_str());
        else if (verdict.state == SignatureVerdict::State::verified)
            out.info("package signature '%s' does not count: %s\n", c.file.c_str(),
                     c.reason.c_str());
    }
    for (const std::string& warning : verdict.warnings)
        out.warn(ErrorKind::signature, "%s\n", warning.c_str());
    const SignatureCheck* deciding = verdict.deciding();
    const std::string key_id =
        deciding && deciding->key_id ? key_id_text(*deciding->key_id) : std::string();
    // Every signature read, for the event stream and the run report.
    std::vector<std::string> texts;  // key ids and dates, two per signature
    texts.reserve(2 * verdict.signatures.size());
    std::vector<event::SignatureEntry> entries;
    for (const SignatureCheck& c : verdict.signatures) {
        texts.push_back(c.key_id ? key_id_text(*c.key_id) : std::string());
        const std::string& id = texts.back();
        texts.push_back(c.expires ? day_text(*c.expires) : std::string());
        entries.push_back(
            {c.file, id,
             c.trusted_comment ? std::string_view(*c.trusted_comment) : std::string_view(),
             texts.back(), c.counted, c.reason});
    }
    event::Signature ev;
    ev.signatures = entries;
    if (deciding && deciding->key_id) ev.key_id = key_id;
    if (deciding && deciding->trusted_comment) ev.trusted_comment = *deciding->trusted_comment;
    if (verdict.state == SignatureVerdict::State::refused) {
        // A file that could not be read: the system's reason in perror's form first.
        for (const SignatureCheck& c : verdict.signatures)
            if (c.sys_errno != 0) out.system_error(c.file, c.sys_errno);
        out.error(ErrorKind::signature, "package signature: %s\n", verdict.reason.c_str());
        ev.state = event::Signature::State::refused;
        ev.reason = verdict.reason;
        out.report(ev);
        return 1;
    }
    ev.state = event::Signature::State::verified;
    out.report(ev);
    if (verdict.required > 1)
        out.info("%d of %zu package signatures counted, %d required\n", verdict.counted,
                 verdict.signatures.size(), verdict.required);
    return 0;
}

// The run once the options are known and the trusted keys read; the
// package belongs to the caller.
RunEnd run_with(const Options& opts, std::span<const PublicKey> keys, const ProgramWorld& world,
                Package& package, Reporter& out, Console& console, Clock& clock,
                std::optional<event::Counts>& nodes) {
    // The access codes are settings; a bad value is refused before anything is sent.
    std::optional<AccessCodes> codes = access_codes_from_env(out);
    if (!codes) return {exit_usage, Cause::usage_error};

    std::string path(opts.package_path);
    out.info("--- Loading '%s'\n", path.c_str());
    auto bytes = load_file(path.c_str(), file_limit::package);
    if (bytes && bytes->empty()) bytes = fail(FileFailure{FileError::read, 0, path, 0});
    if (!bytes) {
        report_load_failure(out, bytes.error());
        return {exit_status(bytes.error().kind), Cause::file_error};
    }
    package.bytes = std::move(*bytes);
    out.info("got %zu bytes\n", package.bytes.size());
    {
        std::optional<std::string> digest;
        if (opts.json) digest = sha256_hex(package.bytes);
        event::Package loaded{package.bytes.size(), std::nullopt};
        if (digest) loaded.sha256 = *digest;
        out.report(loaded);
    }
    // The signature is checked on the very bytes that are parsed and sent
    // afterwards: nothing can change between the check and the use.
    const SignaturePolicy& policy = opts.signature;
    if (!policy.enabled() && !policy.refuses_all()) {
        out.warn(ErrorKind::signature,
                 "package signature not checked (no trusted key configured)\n");
        out.info(
            "without a signature, a damaged or altered package cannot be told from a good "
            "one\n");
        out.report(event::Signature{});
    } else {
        const SignatureVerdict verdict =
            check_signatures(keys, policy, signature_files(policy, path), package.bytes,
                             world.today.value_or(today_utc()));
        if (report_signatures(verdict, out) != 0)
            return {exit_signature_refused, Cause::signature_refused};
    }
    if (auto parsed = parse_package_detailed(package); !parsed) {
        for (const std::string& line : problem_lines(path, parsed.error()))
            out.error(ErrorKind::package, "%s\n", line.c_str());
        return {exit_status(parsed.error().kind), Cause::package_invalid};
    }
    // Every mode but the reset boots the controller with one of the
    // package's images: without one the run could only try the gateway's
    // boot loader and give up.
    if (opts.mode != RunMode::reset && package.controllers.empty()) {
        out.error(ErrorKind::package, "'%s' has no controller image\n", path.c_str());
        return {exit_status(PackageError::no_controller), Cause::package_invalid};
    }
    // The site's version floors hold in every mode, whatever the downgrade rule.
    bool below_floor = false;
    for (const FloorCheck& floor : check_floors(package, policy.floors)) {
        if (floor.met) continue;
        out.error(ErrorKind::downgrade, "%s (minimum_versions)\n", floor.reason.c_str());
        below_floor = true;
    }
    if (below_floor) return {exit_signature_refused, Cause::downgrade_refused};

    check_stop();

    auto opened =
        world.open_link ? world.open_link(opts.link, out, clock) : open_link(opts.link, out, clock);
    check_stop();  // a signal that cut the connect short
    if (!opened) return {exit_status(opened.error()), Cause::link_unusable};
    std::unique_ptr<Link> link = std::move(*opened);

    Session session(*link, package, *codes, opts.mode, world.in,
                    opts.downgrade.value_or(DowngradeRule::allow));
    RunEnd end;
    try {
        Outcome outcome = session.run();
        bool finished = finish_controller(*link, outcome.end);
        if (outcome.error)
            end = {exit_status(*outcome.error), outcome.cause};
        else if (!finished)
            end = {exit_status(GatewayError::start_failed), cause_of(GatewayError::start_failed)};
    } catch (const RunAbort& abort) {
        end = stop_run(abort, out, link.get(), session.end_if_stopped());
    } catch (const std::bad_alloc&) {
        console.out_of_memory();
        begin_cleanup();
        finish_controller(*link, session.end_if_stopped());
        end = {exit_out_of_memory, Cause::out_of_memory};
    }
    if (session.inventory_read()) {
        report_outcomes(out, session.inventory());
        nodes = count_outcomes(session.inventory());
    }
    return end;
}

// The link as the run report names it.
std::string_view link_kind_name(LinkKind kind) {
    switch (kind) {
        case LinkKind::telnet:
            return "telnet";
        case LinkKind::rfc2217:
            return "rfc2217";
        default:
            return "serial";
    }
}

// The start of a run that got past its command line. "started" names the
// moment on the wall clock; the run's times count on the monotonic clock.
void report_start(const Options& opts, std::string_view policy_file, Reporter& out) {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char started[32];
    strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string_view address;
    if (opts.link.name)
        address = *opts.link.name;
    else if (opts.link.kind == LinkKind::serial)
        address = SerialLink::default_path;
    std::optional<event::LineUsed> line;
    if (opts.link.kind != LinkKind::telnet)
        line = event::LineUsed{opts.link.line.baud, flow_name(opts.link.line.flow)};
    out.report(event::Start{mode_name(opts.mode), opts.package_path, link_kind_name(opts.link.kind),
                            address, started, line, policy_file});
}

// The host's policy file, the command line and the environment together,
// then the run. A setting that cannot be used (the policy file, a [serial]
// value, a trusted key file) ends the run before the package is read.
RunEnd run_settled(CommandLine& cl, const ProgramWorld& world, Package& package, Reporter& out,
                   Console& console, Clock& clock, std::optional<event::Counts>& nodes) {
    const Options& opts = cl.options;
    auto site = load_site_policy(opts.config, world.policy_places);
    // The start names the line settings the run uses: the policy's first.
    std::string refused;
    if (!site)
        refused = site.error();
    else
        apply_site_policy(cl, *site);
    report_start(opts, site && site->found ? std::string_view(site->path) : std::string_view(),
                 out);
    // Which file set the site's rules; an absent default file changes nothing.
    if (site && site->found)
        out.info("Policy file '%s' (%s)\n", site->path.c_str(),
                 std::string(policy_source_name(site->source)).c_str());
    if (!refused.empty()) {
        out.error(ErrorKind::usage, "%s\n", refused.c_str());
        return {exit_usage, Cause::usage_error};
    }
    // What the command line and the policy adjusted, once the run is under
    // way (in the log, the report and the event stream too).
    for (const std::string& warning : cl.warnings)
        out.warn(ErrorKind::usage, "%s", warning.c_str());
    // A trusted key that cannot be read or is no key is a setting to
    // correct, not a refused package.
    auto keys = read_trusted_keys(opts.signature);
    if (!keys) {
        if (keys.error().sys_errno != 0)
            out.system_error(keys.error().file, keys.error().sys_errno);
        out.error(ErrorKind::usage, "trusted key: %s\n", keys.error().reason.c_str());
        return {exit_usage, Cause::usage_error};
    }
    return run_with(opts, *keys, world, package, out, console, clock, nodes);
}

}  // namespace

int run_program(std::span<const char* const> args) {
    install_stop_handlers();
    // The menu reads single characters: no input is held in a buffer where
    // the wait for the next one could not see it.
    setvbuf(stdin, nullptr, _IONBF, 0);
    return run_program(args, ProgramWorld{});
}

int run_program(std::span<const char* const> args, const ProgramWorld& world) {
    CommandLine cl = parse_command_line(args);
    // Help and version are answers, not runs: on standard output, alone.
    if (cl.end == CommandLine::End::help || cl.end == CommandLine::End::version) {
        Output answer(world.out);
        answer.write(cl.end == CommandLine::End::help ? help_text() : version_lines());
        const int failure = answer.finish();
        if (failure == 0) return exit_ok;
        Console console(world.err, world.err, world.terminal);
        console.error(ErrorKind::report, "%s\n", output_failure_text(failure).c_str());
        return exit_record_failed;
    }
    const Options& opts = cl.options;
    // With the event stream on standard output, nothing else goes there.
    const bool events_on_stdout =
        cl.end == CommandLine::End::run && opts.events && *opts.events == "-";
    Console console(world.err, events_on_stdout ? world.err : world.out, world.terminal);
    if (opts.quiet) console.set_level(1);
    SystemClock system_clock;
    Clock& clock = world.clock ? *world.clock : system_clock;
    const int32_t started_ms = clock.now_ms();
    console.info("--- kestro_up build %s\n", build_stamp);
    Package package;
    std::optional<PendingFile> report_file;
    std::unique_ptr<EventStream> events;
    try {
        // What was shown before -l was read stays out of the log.
        if (cl.log_requested && !open_log(console)) return exit_usage;
        switch (cl.end) {
            case CommandLine::End::error:
                console.error(ErrorKind::usage, "%s", cl.error.c_str());
                return exit_usage;
            case CommandLine::End::build_stamp:
                console.info("built %s\n", build_stamp);
                return exit_usage;
            case CommandLine::End::usage:
                fputs(usage_line, world.err);
                fputs(try_help_line, world.err);
                return exit_usage;
            case CommandLine::End::help:
            case CommandLine::End::version:
            case CommandLine::End::run:
                break;
        }
        // Both records of the run are made before anything is sent: a run
        // whose record could not be kept is not begun.
        if (opts.json) {
            auto created = PendingFile::create(std::string(*opts.json));
            if (!created) {
                report_output_failure(console, created.error(), "creating the run report");
                return exit_usage;
            }
            report_file.emplace(std::move(*created));
        }
        if (opts.events) {
            int fd = open_event_stream(*opts.events, world.out_fd, console);
            if (fd < 0) return exit_usage;
            // The stream waits for a slow reader by the wait limit in force,
            // which the site's policy may still set.
            events = std::make_unique<EventStream>(fd, fd != world.out_fd, clock, started_ms,
                                                   opts.link.wait_limits.deadline_ms);
        }
    } catch (const RunAbort& abort) {
        // Stopped before a run began.
        return stop_run(abort, console, nullptr, ControllerEnd::nothing).status;
    } catch (const std::bad_alloc&) {
        console.out_of_memory();
        return exit_out_of_memory;
    }

    RunReport record;
    RunOutput out(console, record, events.get());
    std::optional<event::Counts> nodes;  // once an inventory was read
    RunEnd end;
    try {
        end = run_settled(cl, world, package, out, console, clock, nodes);
    } catch (const RunAbort& abort) {
        // Stopped before the link was open.
        end = stop_run(abort, out, nullptr, ControllerEnd::nothing);
    } catch (const std::bad_alloc&) {
        console.out_of_memory();
        end = {exit_out_of_memory, Cause::out_of_memory};
    }
    // A log, a report or an event stream that could not be written in full
    // fails a run that went well; the run itself went on as far as it would
    // have without them. A failed run keeps its own status and cause.
    auto failed_record = [](RunEnd run) {
        return run.status == exit_ok ? RunEnd{exit_record_failed, Cause::record_failed} : run;
    };
    auto with_log = [&](RunEnd run) { return console.log_failed() ? failed_record(run) : run; };
    // Standard output: what the echo left in its buffer goes out now, and
    // whether all of it got there counts before the report and the summary
    // say how the run ended. With the event stream there, the stream's own
    // check below covers it.
    auto with_output = [&](RunEnd run) {
        const int failure = events_on_stdout ? 0 : console.finish_output();
        if (failure == 0) return run;
        out.error(ErrorKind::report, "%s\n", output_failure_text(failure).c_str());
        return failed_record(run);
    };
    // The stream's error, once: it writes nothing after its first failed write.
    bool stream_failure_told = false;
    auto with_stream = [&](RunEnd run) {
        if (!events || events->failed() == 0) return run;
        if (!stream_failure_told) {
            stream_failure_told = true;
            FileFailure failure{FileError::write, events->failed(), std::string(*opts.events)};
            failure.limit = static_cast<uint64_t>(opts.link.wait_limits.deadline_ms);
            out.error(ErrorKind::report, "writing the event stream '%s': %s\n",
                      failure.path.c_str(), failure.reason().c_str());
        }
        return failed_record(run);
    };
    try {
        end = with_stream(with_log(with_output(end)));
        // The report is written before the last event, so that the last
        // event can say whether it was.
        const auto elapsed = clock.elapsed_ms(started_ms);
        if (report_file) {
            record.report(event::End{end.status, nodes, elapsed, end.cause});
            if (!write_report(record.record(), *report_file,
                              WriteWait{opts.link.wait_limits.deadline_ms}, out))
                end = failed_record(end);
            report_file.reset();
        }
        out.report(event::End{end.status, nodes, elapsed, end.cause});
        // The last line may be the one the stream could not take.
        end = with_stream(end);
    } catch (const RunAbort& abort) {
        // A stop while the report or the stream waited for a slow reader.
        end = stop_run(abort, out, nullptr, ControllerEnd::nothing);
    } catch (const std::bad_alloc&) {
        console.out_of_memory();
    }
    // The summary is the log's last line: whether it and the close reached
    // the file counts too.
    console.close_log();
    return with_log(end).status;
}

}  // namespace kestro
