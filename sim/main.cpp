// kestro_sim: a virtual gateway for kestro_up. It serves a gateway console
// on a pseudo-terminal (the serial link) or on a TCP port on loopback (the
// telnet link), and behaves as the scenario file says; one process can serve
// several gateways, each on its own line, from one event loop.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/gateway.h"
#include "sim/line.h"
#include "sim/scenario.h"
#include "sim/trace.h"
#include "util/command_line.h"
#include "util/output.h"
#include "util/version.h"

namespace {

const char kUsage[] =
    "usage: kestro_sim [OPTIONS] [SCENARIO]\n"
    "\n"
    "A virtual gateway for kestro_up. It serves one gateway console on a new\n"
    "pseudo-terminal (the serial link; its path is printed as the first line of\n"
    "standard output) or on a TCP port on loopback (the telnet link; the first\n"
    "line is 127.0.0.1:PORT, or [::1]:PORT on IPv6). SCENARIO is a text file\n"
    "that says what the gateway answers (see sim/README.md); without one the\n"
    "gateway has no nodes.\n"
    "\n"
    "Line:\n"
    "  --pty                 serve on a pseudo-terminal (the default)\n"
    "  --port N              serve on TCP 127.0.0.1:N; 0 picks a free port\n"
    "  --listen ADDR         serve on TCP at ADDR instead of 127.0.0.1: a loopback\n"
    "                        address (::1) or a name for one (localhost, which\n"
    "                        takes its first address); without --port on port 0\n"
    "  --raw-input           take serial input as it comes, without un-doubling\n"
    "                        0xFF (behind a bridge such as ser2net that already did)\n"
    "  --runs N              serve N runs (connections), then exit; 0 = until\n"
    "                        SIGTERM (default 1)\n"
    "  --background          once the lines are open and named, serve them from a\n"
    "                        process of its own and return at once (status 0), so\n"
    "                        that the next command finds the line ready; its\n"
    "                        standard output goes to /dev/null\n"
    "  --pace                pace both directions at 115200 baud (10 bits a byte)\n"
    "  --baud N              pace at N baud\n"
    "  --turnaround MS       wait MS milliseconds (fractions allowed) before each\n"
    "                        XMODEM answer\n"
    "\n"
    "Several gateways in one process (each its own device, line and runs):\n"
    "  --gateways N          serve N gateways, all with SCENARIO\n"
    "  --gateway SCENARIO    serve one gateway with this scenario; repeat it for\n"
    "                        each gateway (instead of --gateways and SCENARIO)\n"
    "                        One line per gateway is printed, in order. With\n"
    "                        --port N they listen on N, N+1, ...; with --port 0\n"
    "                        each on a free port; without --port each on its own\n"
    "                        pseudo-terminal. Gateway K (from 1) writes its trace\n"
    "                        to FILE.K and its images to DIR.K.\n"
    "\n"
    "Output:\n"
    "  --dump-dir DIR        write every image received to DIR (ctrl_N.bin,\n"
    "                        NAME_N.bin)\n"
    "  --trace FILE          write one line per device event to FILE\n"
    "  -v, --verbose         show the events on standard error, with times\n"
    "\n"
    "Scenario settings (they override the scenario file):\n"
    "  --package FILE        the update package whose images the device knows\n"
    "  --protocol V          protocol version 0, 1, 2, another number, or silent\n"
    "  --noise PCT           damage PCT percent of the XMODEM blocks received\n"
    "  --garbage PCT         answer PCT percent of the blocks with a garbage byte\n"
    "  --seed N              seed of the fault choices (default 1)\n"
    "  --cancel-at N         answer block N with CAN CAN (once)\n"
    "  --drop-after N        close the line after N more bytes (once)\n"
    "  --silence-after N     stop answering after N more bytes (once)\n"
    "  --fault-in WHERE      where the faults above count: any (the default:\n"
    "                        every transfer, bytes from the start of a run), ctrl,\n"
    "                        node, or a node name (bytes of those transfers)\n"
    "  --silent-boot         the boot loader never answers 'v'\n"
    "  --no-end-mark         no \"z\\n\" after a node image\n"
    "  --flood WHERE         from WHERE on, send \"flood\" over and over, as fast as\n"
    "                        the line takes it (once, for the rest of that run)\n"
    "  --trickle WHERE[,MS]  from WHERE on, send one byte every MS milliseconds\n"
    "                        (default 100)\n"
    "  --iac-flood WHERE     from WHERE on, send telnet NOP commands (IAC 0xF1); on\n"
    "                        a pseudo-terminal 0xFF bytes\n"
    "                        WHERE: console (after the first access code), boot\n"
    "                        (after the boot loader's answer to 'v'), or ctrl, node\n"
    "                        or a node name, with :N for after N blocks of those\n"
    "                        transfers (default 0: at the start of the first)\n"
    "  --endless-console     after its greeting the console prints numbered lines\n"
    "                        without end (every run)\n"
    "  --set KEY=VALUE       any scenario setting, as in the file\n"
    "  -h, --help            show this text\n"
    "  --version             show the version\n"
    "\n"
    "It ends on SIGTERM or SIGINT, or once every gateway has served its runs\n"
    "or lost its pseudo-terminal to a dropped line. Exit status 0, 1 for a\n"
    "usage or scenario error, 2 when a line could not be set up, 3 when standard\n"
    "output could not be written (the gateways are served all the same).\n";

// Standard output (the lines' names, --help, --version) that could not be
// written in full, where the status would have been 0.
constexpr int kExitOutput = 3;

// Gateways in one process at most (each holds two or three descriptors).
constexpr long kMaxGateways = 4096;
// The loop stops sleeping a little before an exact time (a paced answer, a
// device timer) and watches the clock for the rest: waking from a sleep comes
// late, by tens of microseconds on an idle host and by hundreds on a busy
// one. The margin is about as long as the loop's recent wake-ups came late,
// and at most this; a paced update has about a hundred exact times.
constexpr int64_t kMaxMarginNs = 150000;

struct wake_margin {
    int64_t late_ns = 50000;  // a running average of how late wake-ups came
    int64_t ns() const { return std::min(late_ns, kMaxMarginNs); }
    // One wake-up at the end of a sleep, `late` after the time asked for.
    void woke(int64_t late) {
        late_ns += (std::clamp<int64_t>(late, 0, 2 * kMaxMarginNs) - late_ns) / 8;
    }
};

struct options {
    std::string scenario;
    bool tcp = false;
    int port = 0;
    std::string listen = "127.0.0.1";
    bool raw_input = false;
    long runs = 1;
    bool background = false;
    std::string dump_dir;
    std::string trace;
    bool verbose = false;
    std::vector<std::string> settings;           // scenario lines applied after the file
    long gateways = 0;                           // --gateways N; 0: not given
    std::vector<std::string> gateway_scenarios;  // --gateway SCENARIO, in order
};

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "kestro_sim: %s\n(kestro_sim --help shows the options)\n", msg.c_str());
    return 1;
}

enum opt_id {
    opt_help,
    opt_version,
    opt_background,
    opt_pty,
    opt_port,
    opt_listen,
    opt_raw_input,
    opt_runs,
    opt_dump_dir,
    opt_trace,
    opt_verbose,
    opt_gateways,
    opt_gateway,
    opt_package,
    opt_set,
    opt_line,                     // a fixed scenario line: kLineOptions[id - opt_line]
    opt_setting = opt_line + 16,  // KEY = "VALUE": kSettingOptions[id - opt_setting]
};

// The options that stand for one scenario line.
constexpr struct {
    std::string_view name;
    const char* line;
} kLineOptions[] = {
    {"pace", "baud = 115200"},
    {"endless-console", "endless_console = yes"},
    {"silent-boot", "boot = silent"},
    {"no-end-mark", "end_mark = no"},
};

// The options that set one scenario setting to their value.
constexpr struct {
    std::string_view name;
    const char* key;
} kSettingOptions[] = {
    {"baud", "baud"},
    {"turnaround", "turnaround_ms"},
    {"protocol", "protocol"},
    {"noise", "noise"},
    {"garbage", "garbage"},
    {"seed", "seed"},
    {"cancel-at", "cancel_at"},
    {"drop-after", "drop_after"},
    {"silence-after", "silence_after"},
    {"fault-in", "fault_in"},
    {"flood", "flood"},
    {"trickle", "trickle"},
    {"iac-flood", "iac_flood"},
};

// Every option, by its whole name; a value is the next argument.
std::vector<kestro::OptionSpec> option_table() {
    std::vector<kestro::OptionSpec> table = {
        {opt_help, 'h', "help"},
        {opt_version, 0, "version"},
        {opt_background, 0, "background"},
        {opt_pty, 0, "pty"},
        {opt_port, 0, "port", true},
        {opt_listen, 0, "listen", true},
        {opt_raw_input, 0, "raw-input"},
        {opt_runs, 0, "runs", true},
        {opt_dump_dir, 0, "dump-dir", true},
        {opt_trace, 0, "trace", true},
        {opt_verbose, 'v', "verbose"},
        {opt_gateways, 0, "gateways", true},
        {opt_gateway, 0, "gateway", true},
        {opt_package, 0, "package", true},
        {opt_set, 0, "set", true},
    };
    static_assert(std::size(kLineOptions) <= opt_setting - opt_line);
    for (size_t i = 0; i < std::size(kLineOptions); i++)
        table.push_back({opt_line + static_cast<int>(i), 0, kLineOptions[i].name});
    for (size_t i = 0; i < std::size(kSettingOptions); i++)
        table.push_back({opt_setting + static_cast<int>(i), 0, kSettingOptions[i].name, true});
    return table;
}

// A number as strtol reads it from all of `text` (an empty text is 0), or -1.
long number(const std::string& text) {
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' ? n : -1;
}

// Returns -1 to go on, or the exit status. --help and --version are
// written to `std_out`.
int parse_args(int argc, char** argv, options* o, kestro::Output& std_out) {
    using kestro::ArgumentItem;
    const std::vector<kestro::OptionSpec> table = option_table();
    kestro::CommandLineReader reader(
        std::span<const char* const>(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)), table,
        {.dash_is_operand = false});
    while (const std::optional<ArgumentItem> item = reader.next()) {
        const std::string a(item->name);
        switch (item->kind) {
            case ArgumentItem::Kind::operand:
                if (!o->scenario.empty())
                    return usage_error("more than one scenario file: '" + a + "'");
                o->scenario = a;
                continue;
            case ArgumentItem::Kind::end_of_options:
            case ArgumentItem::Kind::unknown:
            case ArgumentItem::Kind::unexpected_value:
                return usage_error("unknown option '" + a + "'");
            case ArgumentItem::Kind::missing_value:
                return usage_error("option '" + a + "' needs a valid value");
            case ArgumentItem::Kind::option:
                break;
        }
        std::string v(item->value);
        bool ok = true;
        const int id = item->option->id;
        switch (id) {
            case opt_help:
                std_out.write(kUsage);
                return 0;
            case opt_version:
                std_out.write(std::string("kestro_sim ") + kestro::version_text + "\n");
                return 0;
            case opt_background:
                o->background = true;
                break;
            case opt_pty:
                o->tcp = false;
                break;
            case opt_port: {
                long p = number(v);
                ok = p >= 0 && p <= 65535;
                o->tcp = true;
                o->port = static_cast<int>(p);
                break;
            }
            case opt_listen:
                o->listen = v;
                o->tcp = true;
                break;
            case opt_raw_input:
                o->raw_input = true;
                break;
            case opt_runs:
                o->runs = number(v);
                ok = o->runs >= 0;
                break;
            case opt_dump_dir:
                o->dump_dir = v;
                break;
            case opt_trace:
                o->trace = v;
                break;
            case opt_verbose:
                o->verbose = true;
                break;
            case opt_gateways:
                o->gateways = number(v);
                ok = o->gateways >= 1 && o->gateways <= kMaxGateways;
                break;
            case opt_gateway:
                ok = !v.empty();
                o->gateway_scenarios.push_back(v);
                break;
            case opt_package:
                if (!v.empty() && v[0] != '/') {
                    char cwd[4096];
                    if (getcwd(cwd, sizeof cwd)) v = std::string(cwd) + "/" + v;
                }
                o->settings.push_back("package = \"" + v + "\"");
                break;
            case opt_set:
                ok = v.find('=') != std::string::npos;
                o->settings.push_back(v);
                break;
            default:
                if (id >= opt_setting)
                    o->settings.push_back(std::string(kSettingOptions[id - opt_setting].key) +
                                          " = \"" + v + "\"");
                else
                    o->settings.push_back(kLineOptions[id - opt_line].line);
                break;
        }
        if (!ok) return usage_error("option '" + a + "' needs a valid value");
    }
    if (!o->gateway_scenarios.empty() && (o->gateways > 0 || !o->scenario.empty()))
        return usage_error("--gateway does not go with --gateways or a SCENARIO argument");
    long count =
        std::max<long>(std::max(1L, o->gateways), static_cast<long>(o->gateway_scenarios.size()));
    if (count > kMaxGateways)
        return usage_error("more than " + std::to_string(kMaxGateways) + " gateways");
    if (o->tcp && o->port > 0 && o->port + count - 1 > 65535)
        return usage_error(std::to_string(count) + " gateways from port " +
                           std::to_string(o->port) + " go past port 65535");
    return -1;
}

// The scenario file of each gateway ("" for none), in order.
std::vector<std::string> gateway_scenarios(const options& o) {
    if (!o.gateway_scenarios.empty()) return o.gateway_scenarios;
    return std::vector<std::string>(static_cast<size_t>(std::max(1L, o.gateways)), o.scenario);
}

// A file or directory named on the command line, for gateway `k` (from 1) of
// `count`: as it is for a lone gateway, with ".K" after it for several.
std::string per_gateway(const std::string& path, size_t k, size_t count) {
    if (path.empty() || count == 1) return path;
    return path + "." + std::to_string(k);
}

// A descriptor of the event loop, closed when it goes.
struct owned_fd {
    int fd = -1;
    explicit owned_fd(int f) : fd(f) {}
    ~owned_fd() {
        if (fd >= 0) close(fd);
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
};

// The event loop's own descriptors: its epoll set, the signals, and the
// inotify watches of the pseudo-terminals' opens (-1 on TCP).
struct loop_fds {
    int epoll = -1;
    int signals = -1;
    int opens = -1;
};

// Passes the opens that the inotify watches report to their gateways.
void pass_opens(const std::vector<std::unique_ptr<sim_gateway>>& gateways, int inotify_fd,
                int64_t now) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(inotify_fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            for (const auto& g : gateways)
                if (g->open_watch == e->wd) sim_gateway_opened(g.get(), now);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

// Serves the gateways until each has served its runs or lost its line, or
// until SIGTERM or SIGINT arrives. One epoll set watches every line, the
// signals and the pseudo-terminals' opens; the wait ends at the earliest
// time a gateway asked for, to the nanosecond, or shortly before an exact one.
void serve(const std::vector<std::unique_ptr<sim_gateway>>& gateways, const loop_fds& fds) {
    bool terminated = false;
    epoll_event events[64];
    wake_margin margin;
    while (!terminated) {
        int64_t next = INT64_MAX;   // the earliest time a gateway asked for
        int64_t sleep = INT64_MAX;  // the same, exact times moved the margin earlier
        bool serving = false;
        for (const auto& g : gateways) {
            int64_t now = sim_now_ns();
            if (g->wake <= now) sim_gateway_serve(g.get(), now);
            if (!sim_gateway_serving(g.get())) continue;
            serving = true;
            next = std::min(next, g->wake);
            sleep = std::min(sleep, g->wake_exact ? g->wake - margin.ns() : g->wake);
        }
        if (!serving) break;
        int64_t now = sim_now_ns();
        if (sleep <= now && now < next) {
            // The last stretch before an exact time passes on the clock, not
            // in the kernel; what arrives meanwhile is read right after.
            while (sim_now_ns() < next) {
            }
            continue;
        }
        timespec ts{};
        int64_t d = sleep == INT64_MAX ? -1 : std::max<int64_t>(0, sleep - now);
        ts.tv_sec = d / 1000000000;
        ts.tv_nsec = d % 1000000000;
        int n = epoll_pwait2(fds.epoll, events, 64, d < 0 ? nullptr : &ts, nullptr);
        now = sim_now_ns();
        if (n == 0 && d > 0) margin.woke(now - sleep);
        for (int i = 0; i < n; i++) {
            void* source = events[i].data.ptr;
            if (source == &fds.signals) {
                signalfd_siginfo si;
                if (read(fds.signals, &si, sizeof si) > 0) terminated = true;
            } else if (source == &fds.opens) {
                pass_opens(gateways, fds.opens, now);
            } else {
                sim_gateway_ready(static_cast<sim_gateway*>(source), events[i].events, now);
            }
        }
    }
    for (const auto& g : gateways) sim_gateway_stop(g.get(), terminated);
}

// Flushes standard output; when a write there failed, says so once and
// gives kExitOutput for a status of 0.
int with_output(kestro::Output& out, int status) {
    const int failure = out.finish();
    if (failure == 0) return status;
    std::fprintf(stderr, "kestro_sim: %s\n", kestro::output_failure_text(failure).c_str());
    return status == 0 ? kExitOutput : status;
}

}  // namespace

int main(int argc, char** argv) {
    if (!kestro::hold_standard_descriptors()) return kExitOutput;
    kestro::Output out(stdout);
    options o;
    int rc = parse_args(argc, argv, &o, out);
    if (rc >= 0) return with_output(out, rc);

    // SIGTERM and SIGINT end the simulator cleanly: the event loop reads them.
    // Blocked from the start, they wait for the loop when they come early.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    owned_fd epoll(epoll_create1(EPOLL_CLOEXEC));
    // Without inotify the pseudo-terminals are looked at every 2 ms instead.
    owned_fd opens(o.tcp ? -1 : inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (epoll.fd < 0) {
        std::fprintf(stderr, "kestro_sim: %s\n", std::strerror(errno));
        return 2;
    }

    std::vector<std::string> scenarios = gateway_scenarios(o);
    if (scenarios.size() > 1) {
        // Each gateway holds a listening socket or pseudo-terminal, a
        // connection and a trace file.
        rlimit nofile{};
        if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
            nofile.rlim_cur = nofile.rlim_max;
            setrlimit(RLIMIT_NOFILE, &nofile);
        }
    }
    const int64_t origin = sim_now_ns();
    std::vector<std::unique_ptr<sim_gateway>> gateways;
    for (size_t k = 1; k <= scenarios.size(); k++) {
        auto g = std::make_unique<sim_gateway>();
        std::string err;
        if (!scenarios[k - 1].empty() && !sim_scenario_load(scenarios[k - 1], &g->sc, &err))
            return usage_error(err);
        for (const std::string& s : o.settings) {
            if (!sim_scenario_apply_line(s, &g->sc, &err)) return usage_error(err);
        }
        std::string trace = per_gateway(o.trace, k, scenarios.size());
        if (!trace.empty() && !sim_trace_open(&g->trace, trace))
            return usage_error("cannot write the trace file '" + trace + "'");
        g->trace.verbose = o.verbose;
        g->trace.origin_ns = origin;
        if (scenarios.size() > 1) g->trace.label = "[" + std::to_string(k) + "]";
        g->dev.dump_dir = per_gateway(o.dump_dir, k, scenarios.size());
        if (!sim_device_init(&g->dev, &g->sc, &err)) return usage_error(err);

        sim_line& line = g->line;
        int port = o.port == 0 ? 0 : o.port + static_cast<int>(k - 1);
        if (o.tcp ? !sim_line_open_tcp(&line, o.listen, port, &err)
                  : !sim_line_open_pty(&line, &err)) {
            std::fprintf(stderr, "kestro_sim: %s\n", err.c_str());
            return 2;
        }
        sim_gateway_wire(g.get(), o.tcp, o.raw_input, epoll.fd);
        sim_gateway_watch_opens(g.get(), opens.fd);
        g->runs = o.runs;
        gateways.push_back(std::move(g));
    }
    for (const auto& g : gateways) out.write(g->line.name + "\n");
    // The names are all that goes to standard output: whether they got there
    // is known, and told, now; the gateways are served all the same.
    const int status = with_output(out, 0);
    if (o.background) {
        // The lines already listen (or exist): whoever started the simulator
        // may use them as soon as it returns.
        pid_t child = fork();
        if (child < 0) {
            std::fprintf(stderr, "kestro_sim: fork: %s\n", std::strerror(errno));
            return 2;
        }
        if (child > 0) _exit(status);
        setsid();
        // A caller that reads the names ($(kestro_sim ...)) sees the end of
        // them now, not when the last run is served.
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }

    // The signals are watched from the process that serves: an epoll set
    // hears of a signal only for the process that added the signalfd to it,
    // so in the background that is the forked one.
    owned_fd signals(signalfd(-1, &block, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signals.fd < 0) {
        std::fprintf(stderr, "kestro_sim: %s\n", std::strerror(errno));
        return 2;
    }
    const loop_fds fds{epoll.fd, signals.fd, opens.fd};
    for (const int* fd : {&fds.signals, &fds.opens}) {
        if (*fd < 0) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = const_cast<int*>(fd);
        epoll_ctl(epoll.fd, EPOLL_CTL_ADD, *fd, &ev);
    }

    // Fine timer slack: the loop wakes at a paced byte's time, not up to
    // 50 microseconds after it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    signal(SIGPIPE, SIG_IGN);
    serve(gateways, fds);
    return status;
}
