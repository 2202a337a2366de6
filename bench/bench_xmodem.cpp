// XMODEM sender throughput: our xm::send against lrzsz's sx, both sending the
// same image to the same receiver (lrzsz's rx, checksum mode) over the same
// pseudo-terminal pair, in alternating runs.
//
//   bench_xmodem [--size BYTES] [--runs N] [--receiver rx|ack]
//                [--garbage PCT] [--seed N]
//
// With "--receiver ack" a minimal receiver in a child process takes rx's
// place: it answers every frame with ACK at once and writes nothing. That
// leaves the pseudo-terminal round trip and the senders themselves, and shows
// how much of the time per block is the sender's.
//
// "--garbage PCT" (with "--receiver ack") answers PCT percent of the frames,
// the EOT included, with '?' instead of ACK, as line noise would garble
// them: the receiver keeps the block, takes its resend as a repeat, and a
// run succeeds when the sender says so and the receiver holds the exact
// image. The choice is seeded: run N draws from seed + N - 1 ("--seed",
// default 1), so the runs meet different garbage and both senders of one
// run the same. Each line then also shows the garbled answers, and the
// summary the runs that succeeded.
//
// The sender sits on the master side, rx on the slave side. For each run it
// prints the bytes per second (from the sender's start to the end of its
// transfer) and the sender's CPU seconds per MB: for ours the CPU of this
// process, which is the sender; for sx the CPU of the sx process alone,
// collected with wait4, so the receiver's CPU is kept apart (shown on its own).
//
// rx's terminal flushes are switched off for both (see tests/support/lrzsz.h):
// over a pseudo-terminal they throw away frames that arrive quickly, which
// stalls sx for rx's 5-second time-out and ends our transfer.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/console.h"
#include "tests/support/fd_link.h"
#include "tests/support/lrzsz.h"
#include "tests/support/process.h"
#include "util/clock.h"
#include "xmodem/xmodem.h"

namespace {

namespace xm = kestro::xm;
using proc::now_s;

double self_cpu_s() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return proc::cpu_seconds(ru);
}

// Exit status (or -1) and the CPU seconds of that one child.
int reap(pid_t pid, double* cpu) {
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return -1;
    *cpu = proc::cpu_seconds(ru);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As reap(), but a child still running after `limit_s` seconds is killed
// (a sender stuck on garbled answers): -2.
int reap_within(pid_t pid, double* cpu, double limit_s) {
    const double end = now_s() + limit_s;
    for (;;) {
        int status = 0;
        rusage ru{};
        pid_t got = wait4(pid, &status, WNOHANG, &ru);
        if (got == pid) {
            *cpu = proc::cpu_seconds(ru);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (got < 0) return -1;
        if (now_s() > end) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &ru);
            *cpu = proc::cpu_seconds(ru);
            return -2;
        }
        usleep(10000);
    }
}

std::string read_file(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// What the minimal receiver garbles: PCT percent of its answers, drawn from
// a generator seeded the same for every run.
struct Garbage {
    double pct = 0;
    uint32_t seed = 1;
};

// An XMODEM receiver's wait for the sender: 10 s, after which it asks again
// with a NAK, ten times at most before it gives up.
constexpr int kReceiverTimeoutMs = 10000;
constexpr int kReceiverTimeouts = 10;

// Waits up to the receiver's time-out for bytes on the line; false on a
// time-out or an error.
bool readable(int line) {
    pollfd p{line, POLLIN, 0};
    return poll(&p, 1, kReceiverTimeoutMs) == 1;
}

// The minimal receiver on the slave side: the start NAK, then an ACK (or,
// with garbage, sometimes '?') for each frame, until the EOT is ACKed. Like
// any XMODEM receiver it sends NAK when the sender has been quiet for its
// time-out (in place of a frame, or in the middle of one), which is what
// tells a sender still waiting for an answer to send again (sx, after a
// garbled answer, reads until the line is quiet and waits for that NAK).
// Exits 0 when the frames were well-formed and made up `expected`, 3 when
// they did not, 4 when the sender stayed quiet through ten time-outs, 5
// when it cancelled.
[[noreturn]] void ack_receiver(int line, const std::string& expected, Garbage garbage,
                               int* garbled_fd) {
    uint8_t frame[xm::frame_size];
    const uint8_t nak = xm::NAK;
    uint32_t x = garbage.seed;
    int garbled = 0;
    int timeouts = 0;
    auto answer = [&]() {
        x = x * 1103515245 + 12345;
        bool bad = garbage.pct > 0 && (x >> 8) % 10000 < garbage.pct * 100;
        uint8_t a = bad ? '?' : xm::ACK;
        if (bad) garbled++;
        if (write(line, &a, 1) != 1) _exit(1);
        return !bad;
    };
    // A time-out: NAK, unless it was the last one allowed.
    auto timed_out = [&]() {
        if (++timeouts >= kReceiverTimeouts) _exit(4);
        if (write(line, &nak, 1) != 1) _exit(1);
    };
    std::string data;
    if (write(line, &nak, 1) != 1) _exit(1);
    for (uint32_t next = 1;;) {
        if (!readable(line)) {
            timed_out();
            continue;
        }
        if (read(line, frame, 1) != 1) _exit(1);
        timeouts = 0;
        if (frame[0] == xm::CAN) _exit(5);
        if (frame[0] == xm::EOT) {
            if (!answer()) continue;  // the EOT comes again
            if (write(*garbled_fd, &garbled, sizeof garbled) != sizeof garbled) _exit(1);
            _exit(data == expected ? 0 : 3);
        }
        if (frame[0] != xm::SOH) continue;  // not a frame: wait for one
        bool whole = true;
        for (int got = 1; got < xm::frame_size && whole;) {
            if (!readable(line)) {
                whole = false;
                break;
            }
            ssize_t r = read(line, frame + got, static_cast<size_t>(xm::frame_size - got));
            if (r <= 0) _exit(1);
            got += static_cast<int>(r);
        }
        if (!whole) {
            timed_out();
            continue;
        }
        if (frame[1] == static_cast<uint8_t>(next)) {
            data.append(reinterpret_cast<const char*>(frame + 3), xm::block_size);
            next++;
        } else if (frame[1] != static_cast<uint8_t>(next - 1)) {
            _exit(2);  // neither the next block nor a repeat of the last
        }
        answer();
    }
}

struct Run {
    bool ok;
    double seconds;
    double sender_cpu;
    double receiver_cpu;
    int garbled;  // answers the minimal receiver garbled
};

struct Bench {
    std::string image;
    std::string expected;  // what rx writes: the image and the padding
    std::string dir;       // rx writes here
    std::string image_path;
    int master = -1;
    int slave = -1;
    bool use_rx = true;
    Garbage garbage;
    kestro::Reporter* report = nullptr;  // where our sender's progress goes
    kestro::Clock* clock = nullptr;

    Run run(bool ours, int index) {
        std::string out = dir + "/received.bin";
        unlink(out.c_str());
        tcflush(master, TCIOFLUSH);
        Run r{};
        int sent = 0;
        pid_t rx = -1;
        if (use_rx) {
            rx = lrzsz::spawn({"rx", "received.bin"}, slave, dir, "/dev/null", true);
        }
        int garbled_pipe[2] = {-1, -1};
        if (!use_rx) {
            if (pipe(garbled_pipe) != 0) return r;
            if ((rx = fork()) == 0) {
                close(garbled_pipe[0]);
                Garbage g = garbage;
                g.seed += static_cast<uint32_t>(index);
                ack_receiver(slave, expected, g, &garbled_pipe[1]);
            }
            close(garbled_pipe[1]);
        }
        double t0 = now_s();
        if (ours) {
            double c0 = self_cpu_s();
            fake::FdLink link(master, *report, *clock);
            auto result =
                xm::send(link,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()),
                                                  image.size()),
                         "image");
            sent = result ? 0 : xm::code(result.error());
            r.seconds = now_s() - t0;
            r.sender_cpu = self_cpu_s() - c0;
        } else {
            pid_t sx = lrzsz::spawn({"sx", image_path}, master, dir, "/dev/null", false);
            // Without garbage sx finishes in seconds; with it each garbled
            // answer costs it a receiver's time-out, and a run that takes
            // ten minutes counts as failed.
            sent = garbage.pct > 0 ? reap_within(sx, &r.sender_cpu, 600) : reap(sx, &r.sender_cpu);
            r.seconds = now_s() - t0;
        }
        int rx_status = reap(rx, &r.receiver_cpu);
        if (!use_rx) {
            if (read(garbled_pipe[0], &r.garbled, sizeof r.garbled) != sizeof r.garbled)
                r.garbled = -1;
            close(garbled_pipe[0]);
        }
        r.ok = sent == 0 && rx_status == 0 && (!use_rx || read_file(out) == expected);
        if (!r.ok)
            fprintf(stderr, "%s run failed: sender %d, rx %d\n", ours ? "ours" : "sx", sent,
                    rx_status);
        return r;
    }
};

}  // namespace

int main(int argc, char** argv) {
    size_t size = 4u << 20;
    int runs = 3;
    Bench b;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--size") && i + 1 < argc) {
            size = strtoul(argv[++i], nullptr, 0);
        } else if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--receiver") && i + 1 < argc) {
            b.use_rx = !strcmp(argv[++i], "rx");
        } else if (!strcmp(argv[i], "--garbage") && i + 1 < argc) {
            b.garbage.pct = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--seed") && i + 1 < argc) {
            b.garbage.seed = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
        } else {
            fprintf(stderr,
                    "usage: %s [--size BYTES] [--runs N] [--receiver rx|ack] [--garbage PCT]"
                    " [--seed N]\n",
                    argv[0]);
            return 2;
        }
    }
    if (b.use_rx && b.garbage.pct > 0) {
        fprintf(stderr, "--garbage needs --receiver ack\n");
        return 2;
    }
    if (!lrzsz::installed()) {
        fprintf(stderr, "lrzsz (rx, sx) is not installed: apt-get install lrzsz\n");
        return 1;
    }

    b.image.resize(size);
    uint32_t x = 1;
    for (auto& c : b.image) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>((x >> 16) % 255);  // never 0xFF
    }
    b.expected = b.image;
    b.expected.resize((size + 127) / 128 * 128, '\x1A');

    char tmpl[] = "/tmp/bench_xmodem_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    b.dir = tmpl;
    b.image_path = b.dir + "/image.bin";
    FILE* f = fopen(b.image_path.c_str(), "wb");
    if (!f || fwrite(b.image.data(), 1, size, f) != size) {
        perror("image");
        return 1;
    }
    fclose(f);

    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&b.master, &b.slave, nullptr, &raw, nullptr) != 0) {
        perror("openpty");
        return 1;
    }
    tcsetattr(b.master, TCSANOW, &raw);

    // Our progress lines cost what they cost on a console; sx and rx print
    // theirs too. All of it goes to /dev/null.
    FILE* null = fopen("/dev/null", "w");
    std::optional<kestro::Console> console(std::in_place, null, null, false);
    kestro::SystemClock clock;
    b.report = &*console;
    b.clock = &clock;

    printf("image %zu bytes, %d runs each, receiver %s over one pty pair", size, runs,
           b.use_rx ? "rx" : "minimal ACK loop");
    if (b.garbage.pct > 0) printf(", %.1f %% of the answers garbled", b.garbage.pct);
    printf("\n");
    printf("%-4s %-5s %12s %9s %16s %12s\n", "run", "who", "bytes/s", "seconds", "sender CPU s/MB",
           "recv CPU s/MB");
    double mb = static_cast<double>(size) / (1 << 20);
    double sum_rate[2] = {}, sum_cpu[2] = {}, sum_s[2] = {}, max_s[2] = {};
    int good[2] = {};
    bool all_ok = true;
    for (int i = 0; i < runs; i++) {
        for (int k = 0; k < 2; k++) {
            bool ours = (i + k) % 2 == 0;  // alternate which one goes first
            Run r = b.run(ours, i);
            double rate = static_cast<double>(size) / r.seconds;
            printf("%-4d %-5s %12.0f %9.3f %16.4f %12.4f", i + 1, ours ? "ours" : "sx", rate,
                   r.seconds, r.sender_cpu / mb, r.receiver_cpu / mb);
            if (b.garbage.pct > 0) printf("  garbled %d", r.garbled);
            printf("%s\n", r.ok ? "" : "  FAILED");
            fflush(stdout);
            if (!r.ok) {
                all_ok = false;
                continue;
            }
            int who = ours ? 0 : 1;
            sum_rate[who] += rate;
            sum_cpu[who] += r.sender_cpu / mb;
            sum_s[who] += r.seconds;
            if (r.seconds > max_s[who]) max_s[who] = r.seconds;
            good[who]++;
        }
    }
    printf("succeeded: ours %d/%d, sx %d/%d\n", good[0], runs, good[1], runs);
    for (int who = 0; who < 2; who++) {
        if (good[who])
            printf("%s: a successful transfer took %.3f s on average, %.3f s at most\n",
                   who == 0 ? "ours" : "sx", sum_s[who] / good[who], max_s[who]);
    }
    if (good[0] && good[1]) {
        double rate0 = sum_rate[0] / good[0], rate1 = sum_rate[1] / good[1];
        double cpu0 = sum_cpu[0] / good[0], cpu1 = sum_cpu[1] / good[1];
        printf("mean ours %.0f B/s, %.4f CPU s/MB; sx %.0f B/s, %.4f CPU s/MB\n", rate0, cpu0,
               rate1, cpu1);
        printf("ours/sx: throughput %.2fx, CPU per MB %.2fx\n", rate0 / rate1, cpu0 / cpu1);
    }

    b.report = nullptr;
    console.reset();
    fclose(null);
    close(b.master);
    close(b.slave);
    unlink(b.image_path.c_str());
    unlink((b.dir + "/received.bin").c_str());
    rmdir(b.dir.c_str());
    return all_ok ? 0 : 1;
}
