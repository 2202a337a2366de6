// What the virtual gateway itself costs: kestro_sim's CPU time (user and
// system, from the kernel's accounting of the ended process) for one full
// update of the example package (examples/v21.dax with examples/clean.scn),
// paced at 115200 baud, and the wall time of that update. The goal is at
// most 0.05 s of CPU time for the update, so that one machine can serve a
// fleet of a few hundred paced gateways.
//
// With --gateways N one kestro_sim serves N gateways (TCP) and N kestro_up
// update them at the same time: the simulator's CPU time for all N updates,
// per update, and the spread of the updates' wall times.
//
//     ninja -C build kestro_up kestro_sim bench_sim_cpu
//     build/bench_sim_cpu [--repeat N] [--serial-only | --telnet-only]
//     build/bench_sim_cpu --gateways 64
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace {

struct Figures {
    double cpu = -1;            // kestro_sim's CPU seconds
    std::vector<double> walls;  // each update's wall time, sorted
    int failed = 0;             // updates that did not exit 0
    bool ok = false;            // the simulator started and ended by itself
};

// One kestro_sim with `gateways` gateways, as many kestro_up updating them
// at once; the simulator serves one run per gateway and then ends.
Figures measure(bool telnet, int gateways, const std::string& tmp) {
    Figures f;
    std::string src = bench::source_dir();
    std::vector<std::string> args{"--pace"};
    if (telnet) args.insert(args.end(), {"--port", "0"});
    if (gateways > 1) args.insert(args.end(), {"--gateways", std::to_string(gateways)});
    args.push_back(src + "/examples/clean.scn");
    std::vector<std::string> argv{bench::exe_dir() + "/kestro_sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Child sim;
    std::vector<std::string> lines =
        sim.start_for_lines(argv, tmp + "/sim_stderr.txt", static_cast<size_t>(gateways));
    if (lines.size() != static_cast<size_t>(gateways)) {
        std::fprintf(stderr, "bench_sim_cpu: kestro_sim did not start: %s\n",
                     bench::read_file(tmp + "/sim_stderr.txt").c_str());
        return f;
    }
    std::vector<std::unique_ptr<proc::Child>> ups;
    // Each update's wall time counts from its own start.
    std::vector<double> t0;
    for (const std::string& line : lines) {
        t0.push_back(bench::now_s());
        std::vector<std::string> up{bench::exe_dir() + "/kestro_up"};
        if (telnet) up.push_back("-x");
        up.insert(up.end(), {"-p", line, src + "/examples/v21.dax"});
        ups.push_back(std::make_unique<proc::Child>());
        if (!ups.back()->start(up, -1, -1)) f.failed++;
    }
    // Each update's own end, whichever ends first.
    std::vector<int> status(ups.size(), -1);
    f.walls.assign(ups.size(), 0);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < ups.size(); i++)
        waiters.emplace_back([&, i] {
            status[i] = ups[i]->wait();
            f.walls[i] = bench::now_s() - t0[i];
        });
    for (std::thread& w : waiters) w.join();
    for (int st : status)
        if (st != 0) f.failed++;
    std::sort(f.walls.begin(), f.walls.end());
    // Each gateway's run ends when its peer closes the line; then it ends.
    f.ok = sim.wait_exit(10000) == 0;
    if (!f.ok) sim.stop();
    f.cpu = sim.cpu_s();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 1, gateways = 1;
    bool serial = true, telnet = true;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--gateways") && i + 1 < argc) {
            gateways = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--serial-only")) {
            telnet = false;
        } else if (!std::strcmp(argv[i], "--telnet-only")) {
            serial = false;
        } else {
            std::fprintf(stderr,
                         "usage: bench_sim_cpu [--repeat N] [--gateways N]"
                         " [--serial-only | --telnet-only]\n");
            return 1;
        }
    }
    // A fleet is served on TCP (the pseudo-terminals work too, but a fleet
    // of terminal servers is what the field has).
    if (gateways > 1) serial = false;

    char tmpl[] = "/tmp/kestro_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string tmp = tmpl;
    std::printf("paced full update (115200 baud) of examples/v21.dax with examples/clean.scn");
    if (gateways > 1) std::printf(", %d gateways in one kestro_sim", gateways);
    std::printf("\n");
    int rc = 0;
    for (int link = 0; link < 2; link++) {
        bool tel = link == 1;
        if ((tel && !telnet) || (!tel && !serial)) continue;
        for (int r = 0; r < repeat; r++) {
            Figures f = measure(tel, gateways, tmp);
            const char* name = tel ? "telnet" : "serial";
            if (f.walls.empty()) {
                std::printf("%-7s run %d: no figures\n", name, r + 1);
            } else if (gateways > 1) {
                std::printf(
                    "%-7s run %d: kestro_sim CPU %.3f s, %.4f s per update; update wall "
                    "min %.3f s, median %.3f s, max %.3f s%s\n",
                    name, r + 1, f.cpu, f.cpu / gateways, f.walls.front(),
                    f.walls[f.walls.size() / 2], f.walls.back(),
                    f.failed ? "  (some kestro_up failed)" : "");
            } else {
                std::printf("%-7s run %d: kestro_sim CPU %.3f s, wall %.3f s%s\n", name, r + 1,
                            f.cpu, f.walls[0], f.failed ? "  (kestro_up failed)" : "");
            }
            std::fflush(stdout);
            if (f.failed || !f.ok) rc = 1;
        }
    }
    std::remove((tmp + "/sim_stderr.txt").c_str());
    rmdir(tmp.c_str());
    return rc;
}
