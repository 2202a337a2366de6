#include "fleet/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet_report.h"
#include "fleet/loop.h"
#include "fleet/plan.h"
#include "fleet/resume.h"
#include "fleet/run_files.h"
#include "fleet/say.h"
#include "util/clock.h"
#include "util/file.h"
#include "util/stop.h"
#include "util/terminal_text.h"
#include "util/version.h"

namespace kestro::fleet {
namespace {

using json = nlohmann::ordered_json;

// How often the running gateways' event streams are read for the view.
constexpr int64_t view_tick_ms = 200;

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

class Fleet final : public LoopObserver {
   public:
    // std_out: the program's standard output.
    Fleet(const FleetOptions& options, std::string out, std::string inventory, Output& std_out)
        : o_(options),
          out_(std::move(out)),
          inventory_path_(std::move(inventory)),
          std_out_(std_out) {}

    // Runs the gateways of to_run, each by its command (in the same order).
    int run(OwnedFd& signals, std::span<const GatewayCommand> commands);

   private:
    // What the loop tells; `i` indexes to_run.
    void starting(size_t i, uint32_t attempt, int64_t now_ms) override;
    void started(size_t i, uint32_t attempt, int64_t now_ms) override;
    void start_failed(size_t i, int status, int error, int64_t now_ms) override;
    void held(size_t i, const Hold& why) override;
    void ended(size_t i, int status, bool retry, int64_t now_ms) override;
    void retry_cancelled(size_t i, int status, int64_t now_ms) override;
    void stopping(int signal, int64_t now_ms) override;
    void tick(int64_t now_ms) override;

    void gateway_end(Run& r, int status, const std::string& outcome,
                     const contract::RunRecord* report, int64_t now_ms);
    int open_outputs();
    void read_events(Run& r);
    void fleet_event(json event);
    void write_event_line(const std::string& text);
    // How the fleet's own files wait for a reader: as long as kestro_up
    // waits by default, and no longer once a signal asks the fleet to stop.
    WriteWait output_wait() const { return {WriteWait::default_limit_ms, signals_fd_}; }
    int finish();
    GatewayRun gateway_run(const Run& r, size_t index) const;

    const FleetOptions& o_;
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
    OwnedFd lock_{-1};
    OwnedFd events_out_{-1};         // the event stream's file, written with a bounded wait
    bool events_to_stdout_ = false;  // --events -: the stream goes out with std_out_
    bool events_failed_ = false;     // the event stream's file was given up
    int signals_fd_ = -1;
    bool events_on() const { return events_to_stdout_ || events_out_.fd >= 0; }
    std::unique_ptr<LiveView> view_;
    int64_t start_ms_ = 0;
    // The moment the fleet started, for its report's "started": the one
    // reading of the wall clock. Every duration is a difference of
    // monotonic_ms() readings, which no setting of the wall clock moves.
    time_t started_ = 0;
    uint32_t jobs_ = 1;
    MachineLimit limit_;
    int stop_signal_ = 0;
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
    if (events_out_.fd < 0) return;
    const int error = write_all(
        events_out_.fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        output_wait());
    if (error == 0) return;
    FileFailure failure{FileError::write, error, *o_.events};
    failure.limit = static_cast<uint64_t>(output_wait().limit_ms);
    say("the event stream '%s' is no longer written: %s", o_.events->c_str(),
        failure.reason().c_str());
    events_out_ = OwnedFd(-1);
    events_failed_ = true;
}

void Fleet::starting(size_t i, uint32_t attempt, int64_t now_ms) {
    Run& r = runs[to_run[i]];
    if (attempt > 1) {
        if (auto moved = archive_attempt(r.folder)) r.earlier.push_back(*moved);
    } else {
        // Its folder, made when it first starts; an earlier fleet's run in
        // it is kept aside.
        ::mkdir(r.folder.c_str(), 0777);
        archive_attempt(r.folder);
    }
    if (!r.first_start_ms) r.first_start_ms = now_ms;
    // The stream is made here and kestro_up opens the same file: what it
    // writes is read through this descriptor as it comes.
    r.events = OwnedFd(::open((r.folder + "/events.jsonl").c_str(),
                              O_RDONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    r.lines = EventLines();
    r.view.begin_attempt(attempt, now_ms);
}

void Fleet::started(size_t i, uint32_t attempt, int64_t) {
    fleet_event({{"type", "gateway_start"},
                 {"gateway", runs[to_run[i]].gateway->name},
                 {"attempt", attempt}});
}

// A run's last attempt ended: `outcome` for the event, `report` (when there
// is one) for its result line.
void Fleet::gateway_end(Run& r, int status, const std::string& outcome,
                        const contract::RunRecord* report, int64_t now_ms) {
    r.end_ms = now_ms;
    fleet_event({{"type", "gateway_end"},
                 {"gateway", r.gateway->name},
                 {"exit_status", status},
                 {"outcome", outcome}});
    if (view_) view_->finished(r.view, r.gateway->name, status, report, now_ms);
}

void Fleet::start_failed(size_t i, int status, int error, int64_t now_ms) {
    Run& r = runs[to_run[i]];
    r.events = OwnedFd(-1);
    gateway_end(r, status, "not started: " + std::string(strerror(error)), nullptr, now_ms);
}

void Fleet::held(size_t i, const Hold& hold) {
    Run& r = runs[to_run[i]];
    const std::string why = hold_text(hold, runs[to_run[hold.canary]].gateway->name);
    r.hold_note = why;
    fleet_event({{"type", "gateway_not_started"}, {"gateway", r.gateway->name}, {"reason", why}});
    if (view_) view_->not_started(r.gateway->name, why);
}

void Fleet::read_events(Run& r) {
    if (r.events.fd < 0) return;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(r.events.fd, buffer, sizeof buffer);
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

void Fleet::ended(size_t i, int status, bool retry, int64_t now_ms) {
    Run& r = runs[to_run[i]];
    read_events(r);
    r.events = OwnedFd(-1);
    const Gateway& g = *r.gateway;
    if (retry) {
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
    const auto report = read_run_report(r.folder + "/report.json");
    gateway_end(r, status, report ? report->outcome : std::string("no report"),
                report ? &*report : nullptr, now_ms);
}

// A retry not yet made ends as the run would have: stopped by SIGTERM.
void Fleet::retry_cancelled(size_t i, int status, int64_t now_ms) {
    // Its result line, from the report of the attempt that lost the link.
    const auto report = read_run_report(runs[to_run[i]].folder + "/report.json");
    gateway_end(runs[to_run[i]], status, "retry cancelled", report ? &*report : nullptr, now_ms);
}

void Fleet::stopping(int signal, int64_t) {
    stop_signal_ = signal;
    const std::string name = signal_name(signal);
    say("%s: stopping; every running kestro_up gets one SIGTERM and up to 10 s to reset its "
        "gateway",
        name.c_str());
    fleet_event({{"type", "fleet_stop"}, {"signal", name}});
}

void Fleet::tick(int64_t now_ms) {
    for (size_t i : to_run) read_events(runs[i]);
    if (view_) view_->redraw(now_ms);
}

// The results folder, locked for this fleet; the event stream and the
// view; 0, or the exit status of why the fleet cannot run.
int Fleet::open_outputs() {
    auto locked = lock_results(out_);
    if (!locked) return locked.error();
    lock_ = std::move(*locked);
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
            events_out_ = std::move(*opened);
        }
    }
    const bool view_on_stderr = o_.events == "-";
    view_ =
        std::make_unique<LiveView>(view_on_stderr ? std_err_ : std_out_,
                                   ::isatty(view_on_stderr ? STDERR_FILENO : STDOUT_FILENO) == 1);
    return 0;
}

int Fleet::run(OwnedFd& signals, std::span<const GatewayCommand> commands) {
    signals_fd_ = signals.fd;
    limit_ = machine_limit(o_.jobs.value_or(static_cast<uint32_t>(to_run.size())));
    jobs_ = fleet_jobs(o_, to_run.size(), limit_);
    // A signal that came while the inventory was read: nothing runs.
    if (signalfd_siginfo info{}; ::read(signals.fd, &info, sizeof info) == sizeof info) {
        say("%s: stopped before any gateway ran",
            signal_name(static_cast<int>(info.ssi_signo)).c_str());
        return 128 + static_cast<int>(info.ssi_signo);
    }
    if (const int status = open_outputs(); status != 0) return status;
    say("%s, %zu to run, %u at a time (limit here %u: open files %s, processes %s); "
        "results in %s",
        counted(static_cast<int64_t>(runs.size()), "gateway", "gateways").c_str(), to_run.size(),
        jobs_, limit_.runs, limit_.files.c_str(), limit_.processes.c_str(), out_.c_str());
    rollout_ = std::make_unique<Rollout>(fleet_rollout(o_, runs, to_run, jobs_));

    SystemClock clock;
    start_ms_ = monotonic_ms();
    started_ = ::time(nullptr);
    fleet_event({{"type", "fleet_start"},
                 {"gateways", runs.size()},
                 {"to_run", to_run.size()},
                 {"jobs", jobs_}});
    ProcessSupervisor processes(clock, signals.fd, child_environment());
    LoopTimes times;
    times.tick_ms = view_tick_ms;
    FleetLoop(*rollout_, commands, processes, clock, *this, times).run();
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

// Each gateway's run in its folder of `out`; with --resume, the ones an
// earlier fleet left done are skipped.
void plan_runs(const FleetOptions& o, const std::string& out,
               std::map<std::string, PackageVerdict>& packages, Fleet& fleet) {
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
}

int run_fleet(const FleetOptions& o, OwnedFd& signals, Output& std_out) {
    const auto settings = command_settings(o);
    if (!settings) return settings.error();
    const auto folder = results_folder(o);
    if (!folder) return folder.error();
    const std::string& out = *folder;
    std::map<std::string, PackageVerdict> packages;
    Fleet fleet(o, out, o.inventory, std_out);
    if (const int status = read_inventory(o, *settings, fleet.inventory, packages); status != 0)
        return status;
    plan_runs(o, out, packages, fleet);
    std::vector<GatewayCommand> commands;
    for (size_t i : fleet.to_run)
        commands.push_back(
            gateway_command(*fleet.runs[i].gateway, *settings, fleet.runs[i].folder));
    if (o.dry_run) return dry_run(o, out, fleet.runs, fleet.to_run, commands, std_out);
    return fleet.run(signals, commands);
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
    OwnedFd signals(::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK));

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
