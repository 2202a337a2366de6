// Wall time of a full update of the example package (examples/v21.dax)
// against the virtual gateway paced at 115200 baud, next to the floor that
// the protocol imposes: the updater's fixed pauses, the quiet-link time-outs
// that end its console scans, drains and replies, the gateway's own delays
// (its console greeting, its XMODEM start NAK), and the line time of every
// byte that something waits for. The ratio wall / floor shows what the
// implementation adds on top (goal: at most 1.03).
//
//     ninja -C build kestro_up kestro_sim bench_run
//     build/bench_run [--repeat N] [--serial-only | --telnet-only] [--records]
//
// --records: each run also writes its event stream and run report
// (--events, --json), to weigh what writing them costs a run.
#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "bench/bench_util.h"
#include "tests/e2e/package_images.h"

namespace {

constexpr double kBaud = 115200;
constexpr double kByte = 10.0 / kBaud;   // seconds a byte takes on the line
constexpr double kQuiet = 0.200;         // the updater's read time-out
constexpr double kConsoleDelay = 0.300;  // the gateway greets this long after the code
constexpr double kNakInterval = 1.000;   // the start NAK repeats this often
const std::string kConsole = "\r\nKESTRO GW-200 console\r\n";
const std::string kBootReply = "ZEB boot 4.02\r\n";

struct Node {
    std::string tag, name, old_version, new_version;
};
const std::vector<Node> kNodes = {
    {"g01", "GWCa", "GWCa 2.00", "GWCa 2.10"},
    {"a02", "RLY2b", "RLY2b 1.03", "RLY2b 1.04"},
    {"b04", "TMPc", "TMPc 3.1.9", "TMPc 3.2.1"},
};

// Bytes on the wire for each frame of an image: 132, plus one for every
// 0xFF that the link doubles (in the data, the block number, its complement
// or the checksum).
std::vector<size_t> frame_sizes(const std::string& image) {
    std::vector<size_t> out;
    size_t blocks = (image.size() + 127) / 128;
    for (size_t k = 0; k < blocks; k++) {
        std::string data = image.substr(k * 128, 128);
        data.resize(128, '\x1A');
        uint8_t n = static_cast<uint8_t>(k + 1), sum = 0;
        size_t ff = (n == 0xFF) + (n == 0);
        for (char c : data) {
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
            ff += c == '\xFF';
        }
        ff += sum == 0xFF;
        out.push_back(132 + ff);
    }
    return out;
}

// The exchange on a virtual clock: the updater's time T, the two directions
// of the line, and the device's bursts of output not yet read.
struct Floor {
    double T = 0, in_free = 0, out_free = 0;
    std::deque<std::pair<double, double>> bursts;  // first and last byte's arrival
    double pauses = 0, quiet = 0, device = 0;

    double write(size_t n) {
        in_free = std::max(T, in_free) + static_cast<double>(n) * kByte;
        return in_free;  // the device has the last byte
    }
    std::pair<double, double> send(size_t m, double not_before) {
        double start = std::max(not_before, out_free);
        out_free = start + static_cast<double>(m) * kByte;
        bursts.emplace_back(start + kByte, out_free);
        return bursts.back();
    }
    void sleep(double s) {
        T += s;
        pauses += s;
    }
    // Reads until the line has been quiet for one read time-out.
    void quiet_read() {
        double cur = T;
        while (!bursts.empty() && bursts.front().first <= cur + kQuiet) {
            cur = std::max(cur, bursts.front().second);
            bursts.pop_front();
        }
        T = cur + kQuiet;
        quiet += kQuiet;
    }
    // Reads up to the byte that arrives at `t`.
    void read_until(double t) {
        T = std::max(T, t);
        while (!bursts.empty() && bursts.front().second <= T) bursts.pop_front();
    }
    void xmodem(const std::string& image) {
        for (size_t bytes : frame_sizes(image)) read_until(send(1, write(bytes)).second);
    }
    // EOT and its ACK; the time the device had the EOT.
    double eot() {
        double d = write(1);
        read_until(send(1, d).second);
        return d;
    }
};

double protocol_floor(const std::string& ctrl_image, const std::vector<std::string>& node_images,
                      Floor* f) {
    // Console unlock: three scans and a drain.
    f->write(5);
    f->quiet_read();
    f->sleep(0.1);
    double code2 = f->write(5);
    f->send(kConsole.size(), code2 + kConsoleDelay);
    f->quiet_read();
    double before = f->T;
    f->quiet_read();
    f->device += f->T - before - kQuiet;  // the greeting keeps the third scan open
    f->sleep(0.1);
    f->write(2);
    f->quiet_read();
    // Controller: drain, stop, reset, boot poll, F and u, start NAKs, image.
    f->quiet_read();
    f->sleep(1.1);
    f->write(3);
    f->sleep(1.0);
    f->write(22);
    f->sleep(0.2);
    f->write(17);
    f->sleep(0.2);
    auto boot = f->send(kBootReply.size(), f->write(17));
    f->read_until(boot.first + 7 * kByte);  // "ZEB boot" is complete at its 8th byte
    f->sleep(0.2);
    f->write(17);
    double u = f->write(17);
    f->read_until(f->send(1, u).second);  // the early NAK
    before = f->T;
    f->read_until(f->send(1, u + kNakInterval).second);  // the NAK that starts the transfer
    f->device += f->T - before;
    f->xmodem(ctrl_image);
    f->eot();
    f->sleep(0.4);
    f->quiet_read();
    // Protocol version and inventory.
    f->sleep(0.2);
    f->send(6, f->write(17));  // "P02\nz\n"
    f->quiet_read();
    f->sleep(0.2);
    size_t inventory = 2;
    for (const Node& n : kNodes) inventory += n.tag.size() + 1 + n.old_version.size() + 1;
    f->send(inventory, f->write(17));
    f->quiet_read();
    // Each node: drain, Y and its k, image, end mark, drain, V and its line.
    for (size_t i = 0; i < kNodes.size(); i++) {
        f->quiet_read();
        f->sleep(0.6);
        double y = f->write(19);
        f->read_until(f->send(1, y).second);  // k
        f->read_until(f->send(1, y).second);  // the start NAK
        f->xmodem(node_images[i]);
        double eot = f->eot();
        f->read_until(f->send(2, eot).second);  // "z\n"
        f->quiet_read();
        f->sleep(0.6);
        f->send(kNodes[i].tag.size() + 1 + kNodes[i].new_version.size() + 1, f->write(19));
        f->quiet_read();
    }
    // Reset at exit.
    f->sleep(1.2);
    f->write(17);
    f->sleep(0.4);
    return f->T;
}

std::string scenario_text(const std::string& package) {
    std::string s = "package = \"" + package + "\"\nprotocol = 2\n";
    s += "console = \"\\r\\nKESTRO GW-200 console\\r\\n\"\n";
    s += "console_delay_ms = " + std::to_string(static_cast<int>(kConsoleDelay * 1000)) + "\n";
    s += "nak_interval_ms = " + std::to_string(static_cast<int>(kNakInterval * 1000)) + "\n";
    for (const Node& n : kNodes) s += "node " + n.tag + " \"" + n.old_version + "\"\n";
    return s;
}

double measure(bool telnet, bool records, const std::string& scenario, const std::string& package,
               const std::string& tmp, int* status) {
    bench::SimProcess sim;
    std::vector<std::string> args{"--pace"};
    if (telnet) args.insert(args.end(), {"--port", "0"});
    args.push_back(scenario);
    if (!sim.start(args, tmp + "/sim_stderr.txt")) {
        *status = -1;
        return 0;
    }
    std::vector<std::string> up{bench::exe_dir() + "/kestro_up"};
    if (telnet) up.push_back("-x");
    if (records)
        up.insert(up.end(), {"--events", tmp + "/events.jsonl", "--json", tmp + "/run.json"});
    up.insert(up.end(), {"-p", sim.line, package});
    double t0 = bench::now_s();
    *status = bench::run_quiet(up);
    const double wall = bench::now_s() - t0;
    if (records) {
        std::remove((tmp + "/events.jsonl").c_str());
        std::remove((tmp + "/run.json").c_str());
    }
    return wall;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 1;
    bool serial = true, telnet = true, records = false;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--serial-only")) {
            telnet = false;
        } else if (!std::strcmp(argv[i], "--telnet-only")) {
            serial = false;
        } else if (!std::strcmp(argv[i], "--records")) {
            records = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_run [--repeat N] [--serial-only | --telnet-only] "
                         "[--records]\n");
            return 1;
        }
    }
    std::string package = bench::source_dir() + "/examples/v21.dax";
    e2e::Package images = e2e::read_package(package);
    auto image_of = [&](const std::string& name) {
        for (const auto* by_name : {&images.node_images, &images.ctrl_images})
            if (by_name->count(name)) return by_name->at(name);
        std::fprintf(stderr, "bench_run: %s has no image %s\n", package.c_str(), name.c_str());
        std::exit(1);
    };
    std::vector<std::string> node_images;
    for (const Node& n : kNodes) node_images.push_back(image_of(n.name));

    Floor f;
    double floor = protocol_floor(image_of("gw-r2"), node_images, &f);
    std::printf("full update of %s, 3 nodes, paced at %.0f baud\n", package.c_str(), kBaud);
    std::printf(
        "floor %.3f s = pauses %.3f + quiet time-outs %.3f + device delays %.3f"
        " + line time %.3f\n",
        floor, f.pauses, f.quiet, f.device, floor - f.pauses - f.quiet - f.device);

    char tmpl[] = "/tmp/kestro_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string tmp = tmpl;
    std::string scenario = tmp + "/bench.scn";
    {
        std::FILE* s = std::fopen(scenario.c_str(), "w");
        std::fputs(scenario_text(package).c_str(), s);
        std::fclose(s);
    }
    int rc = 0;
    for (int link = 0; link < 2; link++) {
        bool tel = link == 1;
        if ((tel && !telnet) || (!tel && !serial)) continue;
        for (int r = 0; r < repeat; r++) {
            int status = 0;
            double wall = measure(tel, records, scenario, package, tmp, &status);
            std::printf("%-7s run %d: wall %.3f s, ratio %.4f%s\n", tel ? "telnet" : "serial",
                        r + 1, wall, wall / floor, status == 0 ? "" : "  (kestro_up failed)");
            std::fflush(stdout);
            if (status != 0) rc = 1;
        }
    }
    std::remove(scenario.c_str());
    std::remove((tmp + "/sim_stderr.txt").c_str());
    rmdir(tmp.c_str());
    return rc;
}
