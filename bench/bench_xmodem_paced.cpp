// XMODEM throughput of the updater's sender (xm::send over the serial link)
// into the virtual gateway's receiver, paced at 115200 baud with a 1 ms
// turnaround before every answer. Stop-and-wait allows at most one block per
// frame time plus answer time plus turnaround:
//     128 B / (133 * 10 / 115200 s + 1 ms) = about 10,200 B/s
// and the goal is at least 99 % of that. The image holds no 0xFF, so no
// byte is doubled on the wire and every frame is 132 bytes.
//
//     ninja -C build kestro_sim bench_xmodem_paced
//     build/bench_xmodem_paced [--repeat N] [--blocks N] [--turnaround MS] [--telnet]
//                              [--garbage PCT] [--seed N]
//
// "--garbage PCT" has the receiver answer PCT percent of the frames (and of
// the EOT) with '?' instead of ACK or NAK (kestro_sim --garbage), run N with
// the seed N + --seed - 1 (default 1). The sender drains each such answer for
// 200 ms and resends the frame; the summary gives the runs that succeeded
// and their whole transfer times, to set beside a run without garbage. A
// garbled answer to the EOT leaves the sender without the receiver's word
// that the image is complete: the EOT goes out again, the finished receiver
// does not answer it, and the transfer fails after its time-out.
//
// The serial link runs over the simulator's pseudo-terminal; --telnet uses
// its TCP port instead (the same pacing, without the pseudo-terminal's
// kernel worker between the two programs).
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "bench/bench_util.h"
#include "link/open.h"
#include "util/clock.h"
#include "xmodem/xmodem.h"

namespace {

namespace xm = kestro::xm;
constexpr double kBaud = 115200;

// The opened link with a stopwatch on its reads and writes:
// the times of the first data frame written and of the EOT written (right
// after the last block's ACK was read), and the sender's own share, from
// reading an ACK to writing the next frame.
class TimedLink final : public kestro::Link {
   public:
    explicit TimedLink(kestro::Link& link)
        : kestro::Link(link.report(), link.clock()), link_(link) {}

    double first_frame_at = 0, eot_at = 0, sender_time = 0;
    int sender_gaps = 0;

    void set_read_timeout(int ms) override { link_.set_read_timeout(ms); }
    int read_timeout() const override { return link_.read_timeout(); }
    std::string_view name() const override { return link_.name(); }
    void close() override { link_.close(); }

   protected:
    kestro::IoResult do_write(std::span<const uint8_t> bytes) override {
        double now = bench::now_s();
        if (bytes.size() == xm::frame_size && first_frame_at == 0) first_frame_at = now;
        if (bytes.size() == 1 && bytes[0] == xm::EOT) eot_at = now;
        if (ack_at_ > 0) {
            sender_time += now - ack_at_;
            sender_gaps++;
            ack_at_ = 0;
        }
        return link_.write(bytes);
    }

    kestro::IoResult do_read(std::span<uint8_t> buf) override {
        kestro::IoResult r = link_.read(buf);
        if (r && *r == 1 && buf[0] == xm::ACK && first_frame_at > 0) ack_at_ = bench::now_s();
        return r;
    }

   private:
    kestro::Link& link_;
    double ack_at_ = 0;
};

// Image bytes without 0xFF, and no block whose checksum is 0xFF.
std::string make_image(int blocks) {
    std::string img(static_cast<size_t>(blocks) * 128, '\0');
    uint32_t s = 0x12345678;
    for (size_t k = 0; k < img.size(); k += 128) {
        unsigned sum = 0;
        for (size_t i = 0; i < 128; i++) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            uint8_t b = static_cast<uint8_t>(s % 255);  // 0..254
            img[k + i] = static_cast<char>(b);
            sum += b;
        }
        if ((sum & 0xFF) == 0xFF) img[k] = static_cast<char>(img[k] == 0 ? 1 : img[k] - 1);
    }
    return img;
}

// What the platform itself costs per exchange: a process that sleeps in a
// read on a pseudo-terminal for one block's time gets a byte written by a
// peer that stays awake, and answers with one byte. The time above the wait
// is the wake-up and the two kernel hops that every XMODEM block pays too.
double platform_latency_us(double wait_s, int rounds) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return 0;
    int s = open(ptsname(m), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 2;
    tcsetattr(s, TCSANOW, &t);
    pid_t pid = fork();
    if (pid == 0) {
        fcntl(m, F_SETFL, O_NONBLOCK);
        char b;
        for (;;) {
            if (read(m, &b, 1) != 1) continue;  // polls, like the paced simulator
            if (b == 'q') _exit(0);
            double t0 = bench::now_s();
            while (bench::now_s() - t0 < wait_s) {
            }
            if (write(m, &b, 1) != 1) _exit(1);
        }
    }
    double extra = 0;
    char b = 'x';
    for (int i = 0; i < rounds; i++) {
        double t0 = bench::now_s();
        if (write(s, &b, 1) != 1 || read(s, &b, 1) != 1) break;
        extra += bench::now_s() - t0 - wait_s;
    }
    b = 'q';
    if (write(s, &b, 1) == 1) waitpid(pid, nullptr, 0);
    close(s);
    close(m);
    return extra / rounds * 1e6;
}

bool send_text(kestro::Link& link, std::string_view s) {
    kestro::IoResult r = link.write(s);
    return r && *r == s.size();
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3, blocks = 200;
    bool telnet = false;
    double turnaround_ms = 1.0;
    std::string garbage;
    long seed = 1;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--blocks") && i + 1 < argc) {
            blocks = std::min(254, std::max(2, std::atoi(argv[++i])));
        } else if (!std::strcmp(argv[i], "--telnet")) {
            telnet = true;
        } else if (!std::strcmp(argv[i], "--turnaround") && i + 1 < argc) {
            turnaround_ms = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--garbage") && i + 1 < argc) {
            garbage = argv[++i];
        } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
            seed = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: bench_xmodem_paced [--repeat N] [--blocks N] [--turnaround MS] "
                         "[--telnet] [--garbage PCT] [--seed N]\n");
            return 1;
        }
    }
    double bound = 128.0 / (133 * 10 / kBaud + turnaround_ms / 1000.0);
    std::string image = make_image(blocks);
    std::printf(
        "XMODEM over the %s link, %d blocks of 128 B, paced at %.0f baud, turnaround "
        "%.3f ms\n",
        telnet ? "telnet" : "serial", blocks, kBaud, turnaround_ms);
    std::printf("stop-and-wait bound %.1f B/s\n", bound);
    double cycle = 133 * 10 / kBaud + turnaround_ms / 1000.0;
    double platform_us = platform_latency_us(cycle, 100);
    std::printf(
        "platform: a byte round trip to a process asleep %.1f ms costs %.0f us more; "
        "with that the bound is %.1f B/s\n",
        cycle * 1000, platform_us, 128.0 / (cycle + platform_us / 1e6));

    FILE* devnull = std::fopen("/dev/null", "w");
    kestro::Console console(devnull, devnull, false);
    kestro::SystemClock clock;
    int rc = 0;
    int good = 0;
    double sum_whole = 0, max_whole = 0;
    for (int r = 0; r < repeat; r++) {
        bench::SimProcess sim;
        char ta[32];
        std::snprintf(ta, sizeof ta, "%g", turnaround_ms);
        std::vector<std::string> args{"--pace", "--turnaround", ta, "--set",
                                      "nak_interval_ms=3000"};
        if (telnet) args.insert(args.end(), {"--port", "0"});
        if (!garbage.empty())
            args.insert(args.end(), {"--garbage", garbage, "--seed", std::to_string(seed + r)});
        if (!sim.start(args, "/dev/null")) {
            std::fprintf(stderr, "bench_xmodem_paced: kestro_sim did not start\n");
            return 1;
        }
        auto opened = kestro::open_link(
            {telnet ? kestro::LinkKind::telnet : kestro::LinkKind::serial, sim.line, -1, {}, {}},
            console, clock);
        if (!opened) {
            std::fprintf(stderr, "bench_xmodem_paced: cannot open %s\n", sim.line.c_str());
            return 1;
        }
        TimedLink link(**opened);
        // Unlock the console, reset into the boot loader, start its receiver.
        // Its start NAK comes at once and begins the transfer.
        send_text(link, "7093\r");
        clock.sleep_ms(50);
        send_text(link, "4816\r");
        clock.sleep_ms(50);
        send_text(link, "\x01\x03");
        send_text(link, "BOOT_GW_COMMAND:r");
        clock.sleep_ms(20);
        send_text(link, "BOOT_GW_COMMAND:u");
        double t0 = bench::now_s();
        auto sent = xm::send(
            link,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()),
            "image");
        double whole = bench::now_s() - t0;
        link.close();
        sim.stop();
        double first_frame_at = link.first_frame_at, eot_at = link.eot_at;
        if (!sent || eot_at <= first_frame_at) {
            std::printf("run %d: xm::send failed (%d)\n", r + 1, sent ? 0 : xm::code(sent.error()));
            rc = 1;
            continue;
        }
        good++;
        sum_whole += whole;
        max_whole = std::max(max_whole, whole);
        double rate = static_cast<double>(image.size()) / (eot_at - first_frame_at);
        double extra_us = ((eot_at - first_frame_at) / blocks - 128.0 / bound) * 1e6;
        std::printf(
            "run %d: %.1f B/s over the blocks (%.2f %% of the bound, %.0f us a block "
            "above it, %.1f us of it in the sender); whole transfer %.3f s\n",
            r + 1, rate, 100.0 * rate / bound, extra_us,
            link.sender_gaps ? link.sender_time / link.sender_gaps * 1e6 : 0.0, whole);
        std::fflush(stdout);
    }
    std::printf("succeeded %d/%d", good, repeat);
    if (good)
        std::printf("; whole transfer %.3f s on average, %.3f s at most", sum_whole / good,
                    max_whole);
    std::printf("\n");
    return rc;
}
