// kestro_sim: a virtual gateway for kestro_up. It serves one gateway console
// on a pseudo-terminal (the serial link) or on a TCP port on loopback (the
// telnet link), and behaves as the scenario file says.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/line.h"
#include "sim/scenario.h"
#include "sim/trace.h"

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
    "  --pace                pace both directions at 115200 baud (10 bits a byte)\n"
    "  --baud N              pace at N baud\n"
    "  --turnaround MS       wait MS milliseconds (fractions allowed) before each\n"
    "                        XMODEM answer\n"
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
    "\n"
    "It ends on SIGTERM or SIGINT, after the runs asked for, or when a dropped\n"
    "line took the pseudo-terminal away. Exit status 0, 1 for a usage or\n"
    "scenario error, 2 when the line could not be set up.\n";

volatile sig_atomic_t g_stop = 0;

constexpr int64_t kSpinNs = 300000;         // poll this long before a due event
constexpr int64_t kAnswerSpinNs = 2000000;  // and this long after bytes left
constexpr int64_t kStreamNapNs = 1000000;   // a paced endless output leaves in batches this long

void on_signal(int) {
    g_stop = 1;
}

struct options {
    std::string scenario;
    bool tcp = false;
    int port = 0;
    std::string listen = "127.0.0.1";
    bool raw_input = false;
    long runs = 1;
    std::string dump_dir;
    std::string trace;
    bool verbose = false;
    std::vector<std::string> settings;  // scenario lines applied after the file
};

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "kestro_sim: %s\n(kestro_sim --help shows the options)\n", msg.c_str());
    return 1;
}

// Returns -1 to go on, or the exit status.
int parse_args(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        auto setting = [&](const char* key) {
            std::string v;
            if (!value(&v)) return false;
            o->settings.push_back(std::string(key) + " = \"" + v + "\"");
            return true;
        };
        std::string v;
        bool ok = true;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--pty") {
            o->tcp = false;
        } else if (a == "--port") {
            ok = value(&v);
            char* end = nullptr;
            long p = ok ? std::strtol(v.c_str(), &end, 10) : -1;
            ok = ok && *end == '\0' && p >= 0 && p <= 65535;
            o->tcp = true;
            o->port = static_cast<int>(p);
        } else if (a == "--listen") {
            ok = value(&o->listen);
            o->tcp = true;
        } else if (a == "--raw-input") {
            o->raw_input = true;
        } else if (a == "--runs") {
            ok = value(&v);
            char* end = nullptr;
            o->runs = ok ? std::strtol(v.c_str(), &end, 10) : -1;
            ok = ok && *end == '\0' && o->runs >= 0;
        } else if (a == "--dump-dir") {
            ok = value(&o->dump_dir);
        } else if (a == "--trace") {
            ok = value(&o->trace);
        } else if (a == "-v" || a == "--verbose") {
            o->verbose = true;
        } else if (a == "--pace") {
            o->settings.push_back("baud = 115200");
        } else if (a == "--baud") {
            ok = setting("baud");
        } else if (a == "--turnaround") {
            ok = setting("turnaround_ms");
        } else if (a == "--package") {
            ok = value(&v);
            if (ok && !v.empty() && v[0] != '/') {
                char cwd[4096];
                if (getcwd(cwd, sizeof cwd)) v = std::string(cwd) + "/" + v;
            }
            o->settings.push_back("package = \"" + v + "\"");
        } else if (a == "--protocol") {
            ok = setting("protocol");
        } else if (a == "--noise") {
            ok = setting("noise");
        } else if (a == "--garbage") {
            ok = setting("garbage");
        } else if (a == "--seed") {
            ok = setting("seed");
        } else if (a == "--cancel-at") {
            ok = setting("cancel_at");
        } else if (a == "--drop-after") {
            ok = setting("drop_after");
        } else if (a == "--silence-after") {
            ok = setting("silence_after");
        } else if (a == "--fault-in") {
            ok = setting("fault_in");
        } else if (a == "--flood") {
            ok = setting("flood");
        } else if (a == "--trickle") {
            ok = setting("trickle");
        } else if (a == "--iac-flood") {
            ok = setting("iac_flood");
        } else if (a == "--endless-console") {
            o->settings.push_back("endless_console = yes");
        } else if (a == "--silent-boot") {
            o->settings.push_back("boot = silent");
        } else if (a == "--no-end-mark") {
            o->settings.push_back("end_mark = no");
        } else if (a == "--set") {
            ok = value(&v) && v.find('=') != std::string::npos;
            o->settings.push_back(v);
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option '" + a + "'");
        } else if (o->scenario.empty()) {
            o->scenario = a;
        } else {
            return usage_error("more than one scenario file: '" + a + "'");
        }
        if (!ok) return usage_error("option '" + a + "' needs a valid value");
    }
    return -1;
}

void device_run_end(sim_device* dev, const sim_line* line) {
    dev->stream_sent = line->stream_sent;
    sim_device_run_end(dev);
}

void end_run(sim_device* dev, sim_line* line) {
    // Bytes already on their way still reach the device (a command written
    // just before the peer closed is seen).
    uint8_t b;
    int64_t at;
    while (!dev->want_drop && sim_line_next_byte(line, INT64_MAX, &b, &at))
        sim_device_feed(dev, b, at);
    device_run_end(dev, line);
    sim_line_disconnect(line);
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    int rc = parse_args(argc, argv, &o);
    if (rc >= 0) return rc;

    sim_scenario sc;
    std::string err;
    if (!o.scenario.empty() && !sim_scenario_load(o.scenario, &sc, &err)) return usage_error(err);
    for (const std::string& s : o.settings) {
        if (!sim_scenario_apply_line(s, &sc, &err)) return usage_error(err);
    }
    if (!o.trace.empty() && !sim_trace_open(o.trace))
        return usage_error("cannot write the trace file '" + o.trace + "'");
    sim_trace_set_verbose(o.verbose);

    sim_device dev;
    dev.dump_dir = o.dump_dir;
    if (!sim_device_init(&dev, &sc, &err)) return usage_error(err);

    sim_line line;
    if (o.tcp ? !sim_line_open_tcp(&line, o.listen, o.port, &err)
              : !sim_line_open_pty(&line, &err)) {
        std::fprintf(stderr, "kestro_sim: %s\n", err.c_str());
        return 2;
    }
    line.undouble_in = !(o.raw_input && !o.tcp);
    if (sc.baud > 0) line.byte_ns = static_cast<int64_t>(1e10 / static_cast<double>(sc.baud) + 0.5);
    dev.send = [&line](const std::string& bytes, int64_t at) { sim_line_send(&line, bytes, at); };
    dev.stream = [&line](std::function<std::string(size_t)> more, int64_t start, int64_t every_ns) {
        sim_line_stream(&line, std::move(more), start, every_ns);
    };
    dev.telnet = o.tcp;

    std::printf("%s\n", line.name.c_str());
    std::fflush(stdout);

    // Fine timer slack keeps the paced line close to its baud rate.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block, orig;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &orig);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigset_t wait_mask = orig;
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);

    const bool precise = sc.baud > 0 || sc.turnaround_ms > 0;
    long runs_done = 0;
    int run = 0;
    bool line_gone = false;
    while (!g_stop && !line_gone && (o.runs == 0 || runs_done < o.runs)) {
        int64_t now = sim_now_ns();
        if (!line.connected) {
            if (sim_line_poll_peer(&line)) {
                sim_device_run_start(&dev, ++run);
                continue;
            }
            // The PTY shows no event when its peer opens it: look again soon.
            pollfd p{line.listen_fd, POLLIN, 0};
            timespec ts{0, 2000000};
            if (o.tcp) {
                ppoll(&p, 1, nullptr, &wait_mask);
            } else {
                ppoll(nullptr, 0, &ts, &wait_mask);
            }
            continue;
        }

        uint8_t b;
        int64_t at;
        while (!dev.want_drop && sim_line_next_byte(&line, now, &b, &at))
            sim_device_feed(&dev, b, at);
        if (dev.want_drop) {
            device_run_end(&dev, &line);
            if (o.tcp) {
                sim_line_disconnect(&line);
            } else {
                sim_trace("pseudo-terminal closed");
                sim_line_close(&line);
                line_gone = true;
            }
            runs_done++;
            continue;
        }
        sim_device_tick(&dev, now);
        bool ok;
        int64_t next_out = sim_line_flush(&line, now, &ok);
        if (!ok) {
            end_run(&dev, &line);
            runs_done++;
            continue;
        }
        int64_t wake =
            std::min({next_out, sim_line_next_input(&line), sim_device_next_timer(&dev)});
        // A paced line keeps its times to the microsecond: the last stretch
        // before a due event, and the moment after bytes left (when the
        // peer's answer is near), are spent polling instead of sleeping, as
        // waking from a sleep takes a good fraction of a millisecond.
        now = sim_now_ns();
        // An endless output is all the device does: no answer needs its
        // time, and on a paced line its bytes leave a batch at a time.
        const bool streaming = sim_line_streaming(&line);
        if (streaming && line.byte_ns > 0 && wake != INT64_MAX)
            wake = std::max(wake, now + kStreamNapNs);
        bool spin =
            !streaming && precise &&
            ((wake != INT64_MAX && wake - now <= kSpinNs) || now - line.last_write < kAnswerSpinNs);
        timespec ts{};
        timespec* tsp = nullptr;
        if (spin) {
            tsp = &ts;
        } else if (wake != INT64_MAX) {
            int64_t d = std::max<int64_t>(0, wake - now - (precise ? kSpinNs : 0));
            ts.tv_sec = d / 1000000000;
            ts.tv_nsec = d % 1000000000;
            tsp = &ts;
        }
        pollfd p{line.fd, static_cast<short>(POLLIN | (line.out_blocked ? POLLOUT : 0)), 0};
        int n = ppoll(&p, 1, tsp, &wait_mask);
        if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            // A hang-up on the master ends the run even when the peer has
            // already opened the slave again: that is the next run.
            bool hung_up = !o.tcp && (p.revents & POLLHUP);
            if (!sim_line_read(&line, sim_now_ns()) || hung_up) {
                end_run(&dev, &line);
                runs_done++;
            }
        }
    }
    if (line.connected) device_run_end(&dev, &line);
    if (g_stop) sim_trace("terminated");
    sim_line_close(&line);
    sim_trace_close();
    return 0;
}
