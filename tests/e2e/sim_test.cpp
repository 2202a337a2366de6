// The virtual gateway on its own, driven by a scripted client: the device
// side that the end-to-end tests rely on is checked here without kestro_up.
#include <dirent.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

const std::string kPrefix = "BOOT_GW_COMMAND:";

std::string doubled(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '\xFF') out += c;
    }
    return out;
}

// One XMODEM frame (checksum variant) for block `n` holding `data` (padded).
std::string frame(uint8_t n, std::string data) {
    data.resize(128, '\x1A');
    uint8_t sum = 0;
    for (char c : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return std::string{'\x01', static_cast<char>(n), static_cast<char>(255 - n)} + data +
           static_cast<char>(sum);
}

// A client of the simulator's TCP port, or of its pseudo-terminal.
class Client {
   public:
    explicit Client(const std::string& line) {
        if (line.rfind("/dev/", 0) == 0) {
            fd_ = open(line.c_str(), O_RDWR | O_NOCTTY);
            return;
        }
        int port = std::stoi(line.substr(line.find(':') + 1));
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ok() const { return fd_ >= 0; }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void command(char letter, const std::string& payload = "") {
        send(doubled(kPrefix + letter + payload));
    }
    // Everything that arrives until the line has been quiet for `quiet_ms`
    // (at most for 5 s: a line that never rests ends the wait too).
    std::string read_quiet(int quiet_ms = 300) {
        std::string got;
        char buf[512];
        int64_t deadline = now_ms() + 5000;
        while (now_ms() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0) return got;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                closed_ = true;
                return got;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // What the line brings during `window_ms`: its first `keep` bytes, how
    // many came in all, and whether it ever rested for `quiet_ms`.
    struct Watch {
        std::string head;
        size_t total = 0;
        bool rested = false;
    };
    Watch watch(int window_ms, int quiet_ms, size_t keep = 65536) {
        Watch w;
        int64_t end = now_ms() + window_ms;
        char buf[65536];
        for (;;) {
            int64_t left = end - now_ms();
            if (left <= 0) return w;
            pollfd p{fd_, POLLIN, 0};
            int wait = static_cast<int>(std::min<int64_t>(left, quiet_ms));
            if (poll(&p, 1, wait) <= 0) {
                w.rested = wait == quiet_ms;
                if (w.rested) return w;
                continue;
            }
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                closed_ = true;
                return w;
            }
            w.total += static_cast<size_t>(n);
            if (w.head.size() < keep)
                w.head.append(buf, std::min(static_cast<size_t>(n), keep - w.head.size()));
        }
    }
    // Exactly `n` bytes, or what came within `timeout_ms`.
    std::string read_n(size_t n, int timeout_ms = 3000) {
        std::string got;
        int64_t deadline = now_ms() + timeout_ms;
        char buf[512];
        while (got.size() < n) {
            int left = static_cast<int>(deadline - now_ms());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    bool closed() const { return closed_; }
    int fd() const { return fd_; }
    void hang_up() {
        close(fd_);
        fd_ = -1;
    }
    void unlock() {
        send("7093\r");
        send("4816\r");
        read_quiet(200);
        send("\x01\x03");
    }
    // Unlocks the console, resets into the boot loader and starts its XMODEM
    // receiver; the first byte the receiver sends (its start NAK).
    std::string start_receiver() {
        unlock();
        read_quiet(100);
        command('r');
        command('u');
        return read_n(1);
    }

   private:
    int fd_ = -1;
    bool closed_ = false;
};

TEST(SimConsole, AccessCodesThenGreetingAndCommandsOnlyWhenUnlocked) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0",
                  scenario(dir,
                           "code1_reply = \"code? \"\n"
                           "console = \"hello\\r\\n\"\n"
                           "console_delay_ms = 250\n")});
    Client c(sim.line());
    ASSERT_TRUE(c.ok());
    c.command('r');
    c.command('v');
    EXPECT_EQ(c.read_quiet(), "") << "a locked console ignores boot commands";
    c.send("7093\r");
    EXPECT_EQ(c.read_quiet(), "code? ");
    c.send("1111\r");  // a wrong second code locks again
    c.send("4816\r");
    EXPECT_EQ(c.read_quiet(), "");
    c.send("7093\r");
    c.read_quiet();
    int64_t t0 = now_ms();
    c.send("4816\r");
    EXPECT_EQ(c.read_n(7), "hello\r\n");
    EXPECT_GE(now_ms() - t0, 250) << "the greeting waits console_delay_ms";
    c.send("\x01\x01\x01resetall 5 wait reset\r");
    c.command('r');
    c.command('v');
    EXPECT_EQ(c.read_quiet(), "ZEB boot 4.02\r\n");
    ASSERT_TRUE(sim.wait_trace("cmd v", 2));
    expect_in_order(sim.trace(),
                    {"cmd r", "ignored: console locked", "cmd v", "ignored: console locked",
                     "code1 ok", "code2 wrong \"1111\"", "code1 wrong \"4816\"", "code1 ok",
                     "code2 ok", "stop", "resetall", "cmd r", "cmd v", "send boot"});
}

struct BusyCase {
    const char* name;
    const char* busy;
    const char* after_code1;
    const char* after_code2;
};
void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.name;
}

class SimBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(SimBusy, BusyTextWhereTheScenarioSays) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", "--set", std::string("busy=") + GetParam().busy,
                  scenario(dir, "console = \"hi\"\n")});
    Client c(sim.line());
    c.send("7093\r");
    EXPECT_EQ(c.read_quiet(), GetParam().after_code1);
    c.send("4816\r");
    EXPECT_EQ(c.read_quiet(), GetParam().after_code2);
}

INSTANTIATE_TEST_SUITE_P(Where, SimBusy,
                         ::testing::Values(BusyCase{"No", "no", "", "hi"},
                                           BusyCase{"Code1", "code1", "device is in use", ""},
                                           BusyCase{"Code2", "code2", "", "device is in use"},
                                           BusyCase{"Console", "console", "",
                                                    "hidevice is in use"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimBoot, BootLoaderAnswersOnlyAfterResetAndItsDelay) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", scenario(dir, "boot_delay_ms = 400\nnak_interval_ms = 150\n")});
    Client c(sim.line());
    c.unlock();
    c.read_quiet(100);
    c.command('v');
    EXPECT_EQ(c.read_quiet(150), "") << "no boot loader before 'r'";
    const int64_t reset_at = now_ms();
    c.command('r');
    c.command('v');
    EXPECT_EQ(c.read_quiet(150), "") << "still booting";
    // The boot loader answers once it is up: asked until it does.
    std::string answer;
    for (int64_t deadline = now_ms() + 5000; answer.empty() && now_ms() < deadline;) {
        c.command('v');
        answer = c.read_n(1, 50);
    }
    answer += c.read_n(14);
    EXPECT_EQ(answer, "ZEB boot 4.02\r\n");
    EXPECT_GE(now_ms() - reset_at, 400) << "the boot loader is up boot_delay_ms after 'r'";
    c.command('F');
    c.command('u');
    // The start NAK at once, then one every nak_interval_ms.
    EXPECT_EQ(c.read_n(1, 100), "\x15");
    int64_t t0 = now_ms();
    EXPECT_EQ(c.read_n(1, 1000), "\x15");
    EXPECT_GE(now_ms() - t0, 100);
}

// A node image over XMODEM: the receiver's answers to good, damaged,
// misnumbered and repeated blocks, the end mark, and the version the node
// reports afterwards.
TEST(SimXmodem, ReceiverAnswersAndNodeReportsTheTargetVersion) {
    proc::TempDir dir;
    // Three blocks: 0xFF in the data (doubled on the wire), and a checksum 0xFF.
    std::string image(300, '\xFF');
    for (size_t i = 0; i < image.size(); i++)
        if (i % 3) image[i] = static_cast<char>(i);
    char crc_text[16];
    {
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char b : image) {
            crc ^= b;
            for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        std::snprintf(crc_text, sizeof crc_text, "%08X", ~crc);
    }
    Sim sim(dir, {"--port", "0",
                  scenario(dir, std::string("protocol = 2\n"
                                            "node g01 \"ABCd 1.0\" target=\"ABCd 2.0\" crc32=") +
                                    crc_text + "\n")});
    Client c(sim.line());
    c.unlock();
    c.read_quiet(100);
    c.command('r');
    c.command('v');
    c.read_quiet(100);
    c.command('u');
    c.read_n(1);
    std::string ctrl = "controller";
    c.send(doubled(frame(1, ctrl)));
    EXPECT_EQ(c.read_n(1), "\x06");
    c.send("\x04");
    EXPECT_EQ(c.read_n(1), "\x06") << "no package: every controller image is accepted";

    c.command('P');
    EXPECT_EQ(c.read_quiet(), "P02\nz\n");
    c.command('A');
    EXPECT_EQ(c.read_quiet(), "g01:ABCd 1.0\nz\n");
    c.command('Y', std::string("\x01\x00", 2));
    EXPECT_EQ(c.read_n(2), "k\x15");

    std::string b1 = frame(1, image.substr(0, 128));
    std::string damaged = b1;
    damaged[50] ^= 1;
    c.send(doubled(damaged));
    EXPECT_EQ(c.read_n(1), "\x15") << "bad checksum";
    c.send(doubled(frame(2, image.substr(128, 128))));
    EXPECT_EQ(c.read_n(1), "\x15") << "block 2 before block 1";
    c.send(doubled(b1));
    EXPECT_EQ(c.read_n(1), "\x06");
    c.send(doubled(b1));
    EXPECT_EQ(c.read_n(1), "\x06") << "a repeated block (lost ACK) is acknowledged";
    c.send(doubled(frame(2, image.substr(128, 128))));
    EXPECT_EQ(c.read_n(1), "\x06");
    c.send(doubled(frame(3, image.substr(256))));
    EXPECT_EQ(c.read_n(1), "\x06");
    c.send("\x04");
    EXPECT_EQ(c.read_n(3), "\x06z\n");
    c.command('V', std::string("\x01\x00", 2));
    EXPECT_EQ(c.read_quiet(), "g01:ABCd 2.0\n");
    // Without a package record the true length is unknown: the dump keeps
    // the padding of the last block.
    std::string padded = image;
    padded.resize(384, '\x1A');
    EXPECT_EQ(sim.dump("ABCd_1.bin"), padded);

    // Another image: the node keeps its version.
    c.command('Y', std::string("\x01\x00", 2));
    EXPECT_EQ(c.read_n(2), "k\x15");
    c.send(doubled(frame(1, "other")));
    EXPECT_EQ(c.read_n(1), "\x06");
    c.send("\x04");
    EXPECT_EQ(c.read_n(3), "\x06z\n");
    c.command('V', std::string("\x01\x00", 2));
    EXPECT_EQ(c.read_quiet(), "g01:ABCd 2.0\n");
}

TEST(SimReplies, InventoryAndVersionLinesFollowTheProtocolVersion) {
    proc::TempDir dir;
    std::string scn = scenario(dir,
                               "protocol = 1\n"
                               "node g01 \"ABCd 1.0\"\n"
                               "node a04 \"%\"\n"
                               "node b10 \"XYZe 2\"\n");
    Sim sim(dir, {"--port", "0", scn});
    Client c(sim.line());
    c.start_receiver();
    c.send(frame(1, "x"));
    c.read_n(1);
    c.send("\x04");
    c.read_n(1);
    c.command('P');
    EXPECT_EQ(c.read_quiet(), "P01\nz\n");
    c.command('A');
    EXPECT_EQ(c.read_quiet(), "g00000001:ABCd 1.0\na00000004:%\nb00000010:XYZe 2\nz\n");
    // The 'b' node sits behind the latest 'a' line: address 4, sub-address 0x10.
    c.command('V', std::string("\x00\x00\x00\x04\x00\x00\x00\x10", 8));
    EXPECT_EQ(c.read_quiet(), "b00000010:XYZe 2\n");
    c.command('Y', std::string("\x00\x00\x00\x09\x00\x00\x00\x00", 8));
    EXPECT_EQ(c.read_quiet(), "n") << "no node at that address";
}

TEST(SimReplies, TelnetLineDoublesFFOnOutput) {
    proc::TempDir dir;
    Sim sim(dir,
            {"--port", "0", "--set", "protocol_reply=\"\\xFFA\\xFF\\xFFz\\n\"", scenario(dir, "")});
    Client c(sim.line());
    c.start_receiver();
    c.send("\x04");
    c.read_n(1);
    c.command('P');
    EXPECT_EQ(c.read_quiet(),
              "\xFF\xFF"
              "A\xFF\xFF\xFF\xFFz\n");
}

struct FaultCase {
    const char* name;
    std::vector<std::string> options;
    const char* answers;  // to blocks 1, 2, 3 (and EOT), as far as they come
    bool closes;
};
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class SimFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimFaults, XmodemFaults) {
    const FaultCase& fc = GetParam();
    proc::TempDir dir;
    std::vector<std::string> args{"--port", "0", "--fault-in", "ctrl"};
    args.insert(args.end(), fc.options.begin(), fc.options.end());
    args.push_back(scenario(dir, ""));
    Sim sim(dir, args);
    Client c(sim.line());
    ASSERT_EQ(c.start_receiver(), "\x15");
    std::string got;
    for (uint8_t n = 1; n <= 3 && !c.closed(); n++) {
        c.send(frame(n, "data"));
        got += c.read_quiet(150);
    }
    if (!c.closed()) {
        c.send("\x04");
        got += c.read_quiet(150);
    }
    EXPECT_EQ(got, fc.answers);
    EXPECT_EQ(c.closed(), fc.closes);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimFaults,
    ::testing::Values(FaultCase{"None", {}, "\x06\x06\x06\x06", false},
                      FaultCase{"CancelAtBlock2", {"--cancel-at", "2"}, "\x06\x18\x18", false},
                      FaultCase{"Garbage", {"--garbage", "100"}, "????", false},
                      FaultCase{"NoiseOnEveryBlock", {"--noise", "100"}, "\x15\x15\x15\x06", false},
                      // 132 bytes of block 1, then 10 more: the line closes in block 2
                      FaultCase{"Drop", {"--drop-after", "142"}, "\x06", true},
                      FaultCase{"Silence", {"--silence-after", "142"}, "\x06", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The pseudo-terminal: raw (nothing echoed), and usable again after the
// peer closed and reopened it, once per run.
TEST(SimPty, RawAndReopenedForEachRun) {
    proc::TempDir dir;
    Sim sim(dir, {"--runs", "2", scenario(dir, "console = \"hi\\n\"\n")});
    ASSERT_EQ(sim.line().rfind("/dev/pts/", 0), 0u) << sim.line();
    for (size_t run = 1; run <= 2; run++) {
        {
            Client c(sim.line());
            ASSERT_TRUE(c.ok());
            c.send("7093\r");
            EXPECT_EQ(c.read_quiet(200), "") << "no echo of what was written";
            c.send("4816\r");
            EXPECT_EQ(c.read_quiet(200), "hi\n") << "no CR/LF translation";
        }
        ASSERT_TRUE(sim.wait_trace("run end", run)) << sim.trace();
    }
    EXPECT_EQ(sim.wait_exit(5000), 0);
    EXPECT_EQ(count_of(sim.trace(), "run end"), 2u) << sim.trace();
}

TEST(SimPty, DropClosesThePseudoTerminal) {
    proc::TempDir dir;
    Sim sim(dir, {"--drop-after", "5", scenario(dir, "")});
    Client c(sim.line());
    c.send("7093\r4816\r");
    c.read_quiet(1000);
    EXPECT_TRUE(c.closed()) << "the peer reads end of file once the master is gone";
    EXPECT_EQ(sim.wait_exit(5000), 0) << "without its pseudo-terminal the simulator ends";
    EXPECT_TRUE(contains(sim.trace(), "drop after 5 bytes\n")) << sim.trace();
}

// Pacing gives the line its time: at 9600 baud a reply cannot arrive faster
// than ten bits a byte (a lower bound, the only safe check of a clock).
TEST(SimPacing, RepliesTakeAtLeastTheirLineTime) {
    proc::TempDir dir;
    std::string text(96, 'x');
    Sim sim(dir, {"--port", "0", "--baud", "9600", scenario(dir, "console = \"" + text + "\"\n")});
    Client c(sim.line());
    c.send("7093\r");
    c.read_quiet(100);
    int64_t t0 = now_ms();
    c.send("4816\r");
    EXPECT_EQ(c.read_n(96), text);
    EXPECT_GE(now_ms() - t0, (5 + 96) * 10 * 1000 / 9600);
}

// A paced line drops when the byte that asks for it arrives, not when the
// simulator reads it: what was due to leave by then has left, nothing after.
// At 1200 baud the eighth byte arrives three byte times after the first code
// ended, when three bytes of the answer to it have left.
TEST(SimPacing, DropAtItsByteTime) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", "--baud", "1200", "--drop-after", "7",
                  scenario(dir, "code1_reply = \"hello\"\n")});
    Client c(sim.line());
    c.send("7093\rXYZ");
    EXPECT_EQ(c.read_quiet(1000), "hel");
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(sim.wait_trace("run end"));
    expect_in_order(sim.trace(), {"code1 ok", "send code1 reply \"hello\"", "drop after 7 bytes",
                                  "run end, 8 bytes received"});
}

TEST(SimCommandLine, EndsCleanlyOnSigtermWhileServing) {
    for (const char* line : {"--pty", "--port"}) {
        proc::TempDir dir;
        std::vector<std::string> args{line};
        if (std::string(line) == "--port") args.push_back("0");
        args.push_back(scenario(dir, ""));
        Sim sim(dir, args);
        Client c(sim.line());
        c.send("7093\r");
        ASSERT_TRUE(sim.wait_trace("code1 ok"));
        EXPECT_EQ(sim.stop(), 0) << line;
        EXPECT_TRUE(contains(sim.trace(), "run end, 5 bytes received\nterminated\n"))
            << sim.trace();
    }
}

// The processes whose parent is this one, by their /proc/PID/stat.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = 0;
        const std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc())
            continue;
        // "PID (COMM) STATE PPID ...": COMM may hold anything but ends at the last ')'.
        const std::string stat = read_file(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == getpid()) found.push_back(pid);
    }
    return found;
}

// A process of this test's that is no child of a proc::Child: killed and
// reaped if the test left it running.
class Adopted {
   public:
    explicit Adopted(pid_t pid)
        : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    ~Adopted() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0) close(pidfd_);
    }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;

    // Waits for it to end; its exit status (128 + signal when a signal ended
    // it), or -1 while it still runs after `timeout_ms`.
    int wait_exit(int timeout_ms) {
        pollfd p{pidfd_, POLLIN, 0};
        if (pidfd_ < 0 || poll(&p, 1, timeout_ms) != 1) return -1;
        int st = 0;
        if (waitpid(pid_, &st, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

   private:
    pid_t pid_;
    int pidfd_;
};

// --background with --runs 0: the started process returns at once, and the
// one that serves the line runs until a signal ends it, SIGTERM or SIGINT
// as in the foreground.
TEST(SimCommandLine, BackgroundEndsOnSigtermAndSigint) {
    // The serving process outlives its parent: as a subreaper this process
    // becomes its parent then, and can wait for it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int sig : {SIGTERM, SIGINT}) {
        for (const char* line : {"--pty", "--port"}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + ", " + line);
            proc::TempDir dir;
            std::vector<std::string> argv{KESTRO_SIM_PATH, "--trace", dir.file("trace"), line};
            if (std::string(line) == "--port") argv.push_back("0");
            argv.insert(argv.end(), {"--runs", "0", "--background", scenario(dir, "")});
            proc::Child started;
            const std::string name = started.start_for_line(argv, dir.file("stderr"));
            EXPECT_EQ(started.wait_exit(10000), 0) << read_file(dir.file("stderr"));
            ASSERT_FALSE(name.empty()) << read_file(dir.file("stderr"));
            const std::vector<pid_t> served = children();
            ASSERT_EQ(served.size(), 1u);
            Adopted sim(served[0]);

            Client c(name);
            ASSERT_TRUE(c.ok());
            c.send("7093\r");
            ASSERT_TRUE(wait_file_holds(dir.file("trace"), "code1 ok"))
                << read_file(dir.file("trace"));
            ASSERT_EQ(kill(served[0], sig), 0);
            EXPECT_EQ(sim.wait_exit(10000), 0);
            EXPECT_TRUE(
                contains(read_file(dir.file("trace")), "run end, 5 bytes received\nterminated\n"))
                << read_file(dir.file("trace"));
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(SimCommandLine, HelpUsageAndScenarioErrors) {
    proc::TempDir dir;
    proc::Result help = proc::run({KESTRO_SIM_PATH, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kestro_sim [OPTIONS] [SCENARIO]\n", 0), 0u) << help.out;
    proc::Result bad = proc::run({KESTRO_SIM_PATH, "--frobnicate"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "unknown option '--frobnicate'")) << bad.err;
    dir.write("bad.scn", "protocol = 2\nnode x01 \"ABCd 1\"\n");
    proc::Result scn = proc::run({KESTRO_SIM_PATH, dir.file("bad.scn")});
    EXPECT_EQ(scn.status, 1);
    EXPECT_TRUE(contains(scn.err, dir.file("bad.scn") + ":2: bad node tag 'x01'")) << scn.err;
}

// The scenario and the package are read as the updater reads its files: a
// regular file of bounded size, refused at once otherwise (a FIFO is never
// waited on), with the path and the reason.
TEST(SimCommandLine, ScenarioAndPackageMustBeBoundedRegularFiles) {
    proc::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    dir.write("big.scn", "");
    ASSERT_EQ(truncate(dir.file("big.scn").c_str(), (16 << 20) + 1), 0);
    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    for (const Bad& b : std::vector<Bad>{
             {{dir.file("fifo")}, "'" + dir.file("fifo") + "' is a FIFO, not a regular file"},
             {{dir.path}, "'" + dir.path + "' is a directory, not a regular file"},
             {{dir.file("none.scn")}, dir.file("none.scn") + ": No such file or directory"},
             {{dir.file("big.scn")}, "'" + dir.file("big.scn") + "' is too large: 16777217 bytes"},
             {{"--package", "/dev/zero"}, "'/dev/zero' is a character device, not a regular file"},
             {{"--package", dir.file("fifo")},
              "'" + dir.file("fifo") + "' is a FIFO, not a regular file"}}) {
        std::vector<std::string> argv{KESTRO_SIM_PATH};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        proc::Result r = proc::run(argv);
        EXPECT_EQ(r.status, 1) << b.message;
        EXPECT_TRUE(contains(r.err, b.message)) << r.err;
    }
}

// ---- endless output: flood, trickle, IAC flood, endless console ----

// Where `got` first differs from `piece` repeated; npos when nowhere.
size_t first_difference(const std::string& got, const std::string& piece) {
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != piece[i % piece.size()]) return i;
    return std::string::npos;
}

// The data a telnet reader keeps: IAC IAC is one 0xFF, IAC and a command
// byte (and the option byte of WILL, WONT, DO, DONT) are dropped.
std::string telnet_data(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c != 0xFF) {
            out += bytes[i];
        } else if (i + 1 < bytes.size()) {
            unsigned char cmd = static_cast<unsigned char>(bytes[++i]);
            if (cmd == 0xFF) out += bytes[i];
            if (cmd >= 0xFB && cmd <= 0xFE) i++;
        }
    }
    return out;
}

// "console line FROM\r\n" up to line TO.
std::string console_lines(long from, long to) {
    std::string out;
    for (long n = from; n <= to; n++) out += "console line " + std::to_string(n) + "\r\n";
    return out;
}

// The N of the trace's "WHAT ended, N bytes sent"; -1 without that line.
long bytes_sent(const std::string& trace, const std::string& what) {
    std::string key = "\n" + what + " ended, ";
    size_t at = trace.find(key);
    return at == std::string::npos ? -1 : std::stol(trace.substr(at + key.size()));
}

// The process id of this test's kestro_sim: the child of that name.
pid_t sim_pid() {
    DIR* d = opendir("/proc");
    pid_t found = -1;
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.find("(kestro_sim)") == std::string::npos) continue;
        // after the name: state, then the parent's id
        std::istringstream rest(stat.substr(paren + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == getpid()) found = std::stoi(e->d_name);
    }
    if (d) closedir(d);
    return found;
}

// The CPU time process `pid` has had so far, in milliseconds, as the
// scheduler counts it (exact, unlike the tick samples of /proc/PID/stat).
// How long a process has been runnable, in ms: the time it ran plus the
// time it waited for a CPU (/proc/PID/schedstat); -1 once it is gone. A
// process that spins is runnable all the time however loaded the machine
// is; one that waits for its bytes' times is not.
int64_t runnable_ms(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/schedstat");
    long long ran = 0, waited = 0;
    if (sscanf(s.c_str(), "%lld %lld", &ran, &waited) != 2) return -1;
    return (ran + waited) / 1000000;
}

const char kPlaceScenario[] =
    "code1_reply = \"code? \"\n"
    "console = \"hi\\r\\n\"\n"
    "protocol = 2\n"
    "node g01 \"ABCd 1.0\"\n";

// The steps up to each place; the asserts on the way show that nothing
// flooded before it.
void up_to_code1(Client& c) {
    c.send("7093\r");
}

void up_to_boot_answer(Client& c) {
    c.send("7093\r");
    EXPECT_EQ(c.read_quiet(150), "code? ");
    c.send("4816\r");
    EXPECT_EQ(c.read_quiet(150), "hi\r\n");
    c.send("\x01\x03");
    c.command('r');
    c.command('v');
}

void up_to_ctrl_block2(Client& c) {
    c.unlock();
    c.command('r');
    c.command('u');
    EXPECT_EQ(c.read_quiet(150), "\x15");
    c.send(frame(1, "one"));
    EXPECT_EQ(c.read_quiet(150), "\x06");
    c.send(frame(2, "two"));
}

void load_controller(Client& c) {
    up_to_ctrl_block2(c);
    EXPECT_EQ(c.read_quiet(150), "\x06");
    c.send("\x04");
    EXPECT_EQ(c.read_quiet(150), "\x06");
}

void up_to_node_start(Client& c) {
    load_controller(c);
    c.command('Y', std::string("\x01\x00", 2));
}

void up_to_node_block1(Client& c) {
    up_to_node_start(c);
    EXPECT_EQ(c.read_quiet(150), "k\x15");
    c.send(frame(1, "node"));
}

struct PlaceCase {
    const char* name;
    std::vector<std::string> options;
    void (*drive)(Client&);
    const char* before;  // what the device sends at the place, before the flood
    const char* trace;
};
void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class SimFloodPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(SimFloodPlace, FloodFollowsTheDevicesAnswerAtThePlace) {
    const PlaceCase& pc = GetParam();
    proc::TempDir dir;
    std::vector<std::string> args{"--port", "0"};
    args.insert(args.end(), pc.options.begin(), pc.options.end());
    args.push_back(scenario(dir, kPlaceScenario));
    Sim sim(dir, args);
    Client c(sim.line());
    ASSERT_TRUE(c.ok());
    pc.drive(c);
    std::string before = pc.before;
    std::string got = c.read_n(before.size() + 4000, 5000);
    ASSERT_EQ(got.size(), before.size() + 4000) << got.substr(0, 100);
    EXPECT_EQ(got.substr(0, before.size()), before);
    EXPECT_EQ(first_difference(got.substr(before.size()), "flood"), std::string::npos)
        << got.substr(0, 100);
    std::string trace = sim.trace();
    EXPECT_TRUE(contains(trace, std::string("\n") + pc.trace + "\n")) << trace;
    EXPECT_EQ(count_of(trace, "flood starts"), 1u) << trace;
}

INSTANTIATE_TEST_SUITE_P(Where, SimFloodPlace,
                         ::testing::Values(PlaceCase{"Console",
                                                     {"--set", "flood=console"},
                                                     up_to_code1,
                                                     "code? ",
                                                     "flood starts after code1"},
                                           PlaceCase{"Boot",
                                                     {"--flood", "boot"},
                                                     up_to_boot_answer,
                                                     "ZEB boot 4.02\r\n",
                                                     "flood starts after the boot answer"},
                                           PlaceCase{"SilentBoot",
                                                     {"--flood", "boot", "--silent-boot"},
                                                     up_to_boot_answer,
                                                     "",
                                                     "flood starts after the boot answer"},
                                           PlaceCase{"CtrlAfterTwoBlocks",
                                                     {"--flood", "ctrl:2"},
                                                     up_to_ctrl_block2,
                                                     "\x06",
                                                     "flood starts in xmodem ctrl after 2 blocks"},
                                           PlaceCase{"NodeAtTheStart",
                                                     {"--flood", "node"},
                                                     up_to_node_start,
                                                     "k",
                                                     "flood starts in xmodem ABCd after 0 blocks"},
                                           PlaceCase{"NamedNodeAfterOneBlock",
                                                     {"--flood", "ABCd:1"},
                                                     up_to_node_block1,
                                                     "\x06",
                                                     "flood starts in xmodem ABCd after 1 blocks"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FloodCase {
    const char* name;
    bool telnet;
    std::vector<std::string> options;
    std::string piece;  // the bytes repeated on the line
    long baud;          // the pacing asked for, 0 for none
    const char* trace;
};
void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class SimFlood : public ::testing::TestWithParam<FloodCase> {};

// Once the first code is in, the line carries the flood's bytes and never
// rests, no faster than its pacing.
TEST_P(SimFlood, LineNeverRests) {
    const FloodCase& fc = GetParam();
    proc::TempDir dir;
    std::vector<std::string> args = sim_args_for(LinkCase{"", fc.telnet}, fc.options);
    args.push_back(scenario(dir, ""));
    Sim sim(dir, args);
    Client c(sim.line());
    ASSERT_TRUE(c.ok());
    int64_t t0 = now_ms();
    c.send("7093\r");
    Client::Watch w = c.watch(1200, 200);
    int64_t elapsed = now_ms() - t0;
    EXPECT_FALSE(w.rested);
    EXPECT_FALSE(c.closed());
    EXPECT_GE(w.total, fc.baud > 0 ? 100u : 65536u);
    EXPECT_EQ(first_difference(w.head, fc.piece), std::string::npos);
    if (fc.baud > 0) {
        EXPECT_LE(static_cast<int64_t>(w.total - 1) * 10000 / fc.baud, elapsed);
    }
    if (fc.telnet) {
        // What a telnet reader makes of it: the IAC flood is no data at all.
        EXPECT_EQ(telnet_data(w.head).size(), fc.piece == "flood" ? w.head.size() : 0u);
    }
    EXPECT_TRUE(contains(sim.trace(), std::string("\n") + fc.trace + "\n")) << sim.trace();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimFlood,
    ::testing::Values(
        FloodCase{
            "FloodTelnet", true, {"--flood", "console"}, "flood", 0, "flood starts after code1"},
        FloodCase{
            "FloodSerial", false, {"--flood", "console"}, "flood", 0, "flood starts after code1"},
        FloodCase{"FloodPaced",
                  true,
                  {"--baud", "19200", "--flood", "console"},
                  "flood",
                  19200,
                  "flood starts after code1"},
        FloodCase{"IacFloodTelnet",
                  true,
                  {"--iac-flood", "console"},
                  "\xFF\xF1",
                  0,
                  "iac flood starts after code1"},
        FloodCase{"IacFloodSerial",
                  false,
                  {"--set", "iac_flood=console"},
                  "\xFF",
                  0,
                  "iac flood starts after code1 (0xFF bytes: no telnet on a pseudo-terminal)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TrickleCase {
    const char* name;
    bool telnet;
    std::vector<std::string> options;
    int every_ms;
};
void PrintTo(const TrickleCase& c, std::ostream* os) {
    *os << c.name;
}

class SimTrickle : public ::testing::TestWithParam<TrickleCase> {};

// One byte every so often: never two within the interval, and never a
// pause long enough for a reader that waits for a quiet line.
TEST_P(SimTrickle, OneByteAtATimeAndNeverQuiet) {
    const TrickleCase& tc = GetParam();
    proc::TempDir dir;
    std::vector<std::string> args = sim_args_for(LinkCase{"", tc.telnet}, tc.options);
    args.push_back(scenario(dir, ""));
    Sim sim(dir, args);
    Client c(sim.line());
    ASSERT_TRUE(c.ok());
    int64_t t0 = now_ms();
    c.send("7093\r");
    std::string first = c.read_n(4, 5000);
    EXPECT_EQ(first, "tric");
    int quiet = std::max(300, 3 * tc.every_ms);
    Client::Watch w = c.watch(3 * quiet, quiet);
    int64_t elapsed = now_ms() - t0;
    EXPECT_FALSE(w.rested);
    EXPECT_FALSE(c.closed());
    EXPECT_EQ(first_difference(first + w.head, "trickle"), std::string::npos) << w.head;
    // n bytes, the first at once: at least (n - 1) intervals have passed.
    EXPECT_LE(static_cast<int64_t>(first.size() + w.total - 1) * tc.every_ms, elapsed)
        << w.total << " bytes";
    EXPECT_TRUE(contains(sim.trace(), "\ntrickle starts after code1, a byte every " +
                                          std::to_string(tc.every_ms) + " ms\n"))
        << sim.trace();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimTrickle,
    ::testing::Values(TrickleCase{"DefaultIntervalTelnet", true, {"--trickle", "console"}, 100},
                      TrickleCase{"Serial", false, {"--trickle", "console,30"}, 30},
                      TrickleCase{
                          "SerialPaced", false, {"--pace", "--set", "trickle=console,30"}, 30}),
    [](const auto& info) { return std::string(info.param.name); });

class SimEndlessConsole : public ::testing::TestWithParam<LinkCase> {};

// The greeting, then numbered lines without end; the device takes no notice
// of boot commands meanwhile.
TEST_P(SimEndlessConsole, GreetingNeverEnds) {
    proc::TempDir dir;
    std::vector<std::string> args = sim_args_for(GetParam(), {});
    args.push_back(scenario(dir,
                            "console = \"hello\\r\\n\"\n"
                            "console_delay_ms = 100\n"
                            "endless_console = yes\n"));
    Sim sim(dir, args);
    Client c(sim.line());
    ASSERT_TRUE(c.ok());
    c.send("7093\r4816\r");
    std::string want = "hello\r\n" + console_lines(1, 500);
    EXPECT_EQ(c.read_n(want.size(), 5000), want);
    c.send("\x01\x03");
    c.command('r');
    c.command('v');
    Client::Watch w = c.watch(1000, 200);
    EXPECT_FALSE(w.rested);
    std::string next = console_lines(501, 600);
    EXPECT_EQ(w.head.substr(0, next.size()), next);
    std::string trace = sim.trace();
    expect_in_order(trace, {"code2 ok", "send console \"hello\\r\\n\"", "endless console starts"});
    EXPECT_FALSE(contains(trace, "cmd ")) << trace;
}

INSTANTIATE_TEST_SUITE_P(Links, SimEndlessConsole, both_links(), link_name);

// Flood, trickle and IAC flood come once per simulator, as a drop does; the
// endless console is the console's way in every run.
TEST(SimEndlessOutput, FaultsOnceEndlessConsoleEveryRun) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", "--runs", "2", "--flood", "console", "--endless-console",
                  scenario(dir, "")});
    {
        Client c(sim.line());
        c.send("7093\r");
        std::string got = c.read_n(1000, 5000);
        EXPECT_EQ(got.size(), 1000u);
        EXPECT_EQ(first_difference(got, "flood"), std::string::npos) << got.substr(0, 100);
    }
    ASSERT_TRUE(sim.wait_trace("run end")) << sim.trace();
    {
        Client c(sim.line());
        ASSERT_TRUE(c.ok());
        c.send("7093\r");
        EXPECT_EQ(c.read_quiet(300), "") << "no flood in the second run";
        c.send("4816\r");
        std::string want = console_lines(1, 100);
        EXPECT_EQ(c.read_n(want.size(), 5000), want);
    }
    EXPECT_EQ(sim.wait_exit(5000), 0);
    expect_in_order(sim.trace(), {"run 1 start", "code1 ok", "flood starts after code1",
                                  "flood ended, ", "run end", "run 2 start", "code1 ok", "code2 ok",
                                  "endless console starts", "endless console ended, ", "run end"});
    EXPECT_EQ(count_of(sim.trace(), "flood starts"), 1u) << sim.trace();
}

struct EndCase {
    const char* name;
    bool telnet;
    std::vector<std::string> options;
    const char* what;  // the endless output, as the trace names it
    enum { PEER_CLOSES, SIGTERM_UNREAD, SIGTERM_READING } how;
};
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class SimEndlessEnd : public ::testing::TestWithParam<EndCase> {};

// Whatever runs, the simulator ends its run when the peer hangs up, and ends
// cleanly on SIGTERM, whether the peer reads the bytes or lets them pile up.
TEST_P(SimEndlessEnd, EndsCleanly) {
    const EndCase& ec = GetParam();
    proc::TempDir dir;
    std::vector<std::string> args = sim_args_for(LinkCase{"", ec.telnet}, ec.options);
    args.push_back(scenario(dir, ""));
    Sim sim(dir, args);
    Client c(sim.line());
    ASSERT_TRUE(c.ok());
    c.send("7093\r4816\r");
    std::string got = c.read_n(3, 5000);
    ASSERT_EQ(got.size(), 3u) << "the endless output began";
    switch (ec.how) {
        case EndCase::PEER_CLOSES:
            c.hang_up();
            EXPECT_EQ(sim.wait_exit(5000), 0);
            EXPECT_GE(bytes_sent(sim.trace(), ec.what), 3) << sim.trace();
            break;
        case EndCase::SIGTERM_UNREAD:
            EXPECT_EQ(sim.stop(), 0);
            EXPECT_TRUE(contains(sim.trace(), "\nrun end, 10 bytes received\nterminated\n"))
                << sim.trace();
            break;
        case EndCase::SIGTERM_READING: {
            // Reads as fast as the bytes come until the line ends (or 15 s,
            // long enough for stop() to have given up on SIGTERM).
            std::atomic<bool> ended{false};
            int fd = c.fd();
            int64_t deadline = now_ms() + 15000;
            std::thread reader([&] {
                char buf[65536];
                while (now_ms() < deadline) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 100) > 0 && read(fd, buf, sizeof buf) <= 0) {
                        ended = true;
                        return;
                    }
                }
            });
            EXPECT_EQ(sim.stop(), 0);
            reader.join();
            EXPECT_TRUE(ended) << "the peer's reads end once the simulator is gone";
            EXPECT_TRUE(contains(sim.trace(), "\nterminated\n")) << sim.trace();
            break;
        }
    }
    expect_in_order(sim.trace(), {std::string(ec.what) + " starts",
                                  std::string(ec.what) + " ended, ", "run end"});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SimEndlessEnd,
    ::testing::Values(
        EndCase{
            "FloodTelnetPeerCloses", true, {"--flood", "console"}, "flood", EndCase::PEER_CLOSES},
        EndCase{
            "FloodSerialPeerCloses", false, {"--flood", "console"}, "flood", EndCase::PEER_CLOSES},
        EndCase{"TrickleSerialPeerCloses",
                false,
                {"--trickle", "console,20"},
                "trickle",
                EndCase::PEER_CLOSES},
        EndCase{"IacFloodTelnetPeerCloses",
                true,
                {"--iac-flood", "console"},
                "iac flood",
                EndCase::PEER_CLOSES},
        EndCase{"EndlessConsoleSerialPeerCloses",
                false,
                {"--endless-console"},
                "endless console",
                EndCase::PEER_CLOSES},
        EndCase{"FloodTelnetSigtermUnread",
                true,
                {"--flood", "console"},
                "flood",
                EndCase::SIGTERM_UNREAD},
        EndCase{"FloodSerialSigtermUnread",
                false,
                {"--flood", "console"},
                "flood",
                EndCase::SIGTERM_UNREAD},
        EndCase{"TrickleTelnetSigtermUnread",
                true,
                {"--trickle", "console,20"},
                "trickle",
                EndCase::SIGTERM_UNREAD},
        EndCase{"FloodTelnetSigtermReading",
                true,
                {"--flood", "console"},
                "flood",
                EndCase::SIGTERM_READING},
        EndCase{"IacFloodSerialSigtermReading",
                false,
                {"--iac-flood", "console"},
                "iac flood",
                EndCase::SIGTERM_READING},
        EndCase{"EndlessConsoleTelnetSigtermReading",
                true,
                {"--endless-console"},
                "endless console",
                EndCase::SIGTERM_READING}),
    [](const auto& info) { return std::string(info.param.name); });

struct CpuCase {
    const char* name;
    bool telnet;
    std::vector<std::string> options;
    size_t bytes;  // about half a second of the output
};
void PrintTo(const CpuCase& c, std::ostream* os) {
    *os << c.name;
}

class SimEndlessCpu : public ::testing::TestWithParam<CpuCase> {};

// A slow endless output costs the simulator little CPU time: it waits for
// its bytes' times instead of spinning.
TEST_P(SimEndlessCpu, WaitsInsteadOfSpinning) {
    const CpuCase& cc = GetParam();
    proc::TempDir dir;
    std::vector<std::string> args = sim_args_for(LinkCase{"", cc.telnet}, cc.options);
    args.push_back(scenario(dir, ""));
    Sim sim(dir, args);
    pid_t pid = sim_pid();
    ASSERT_GT(pid, 0);
    Client c(sim.line());
    ASSERT_TRUE(c.ok());
    c.send("7093\r");
    ASSERT_EQ(c.read_n(1, 5000).size(), 1u) << "the output began";
    const int64_t runnable0 = runnable_ms(pid);
    const int64_t t0 = now_ms();
    EXPECT_EQ(c.read_n(cc.bytes, 10000).size(), cc.bytes);
    const int64_t runnable1 = runnable_ms(pid);
    const int64_t wall = now_ms() - t0;
    ASSERT_GE(runnable0, 0) << "no /proc/PID/schedstat";
    ASSERT_GE(runnable1, 0) << "the simulator ended while its output was read";
    // Runnable (running or waiting for a CPU) well under the whole time: a
    // spinning simulator would be runnable throughout, on a loaded machine
    // too, where its CPU time alone could look small.
    const int64_t runnable = runnable1 - runnable0;
    EXPECT_LT(runnable * 4, wall * 3) << runnable << " ms runnable in " << wall << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimEndlessCpu,
    ::testing::Values(
        CpuCase{"TrickleTelnet", true, {"--trickle", "console,20"}, 25},
        CpuCase{"TrickleSerialPaced", false, {"--pace", "--trickle", "console,20"}, 25},
        CpuCase{"FloodTelnetPaced", true, {"--baud", "19200", "--flood", "console"}, 960},
        CpuCase{"FloodSerialPaced", false, {"--baud", "19200", "--flood", "console"}, 960}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimCommandLine, EndlessOutputSettings) {
    proc::Result help = proc::run({KESTRO_SIM_PATH, "--help"});
    for (const char* opt :
         {"--flood WHERE", "--trickle WHERE[,MS]", "--iac-flood WHERE", "--endless-console"})
        EXPECT_TRUE(contains(help.out, opt)) << opt;
    struct Bad {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Bad& b : std::vector<Bad>{
             {{"--flood", "ctrl:x"}, "bad value 'ctrl:x' for flood"},
             {{"--flood", "node:-1"}, "bad value 'node:-1' for flood"},
             {{"--iac-flood", ":3"}, "bad value ':3' for iac_flood"},
             {{"--trickle", "console,0"}, "bad value 'console,0' for trickle"},
             {{"--trickle", "boot,fast"}, "bad value 'boot,fast' for trickle"},
             {{"--set", "endless_console=maybe"}, "bad value 'maybe' for endless_console"},
             {{"--flood"}, "option '--flood' needs a valid value"}}) {
        std::vector<std::string> argv{KESTRO_SIM_PATH};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        proc::Result r = proc::run(argv);
        EXPECT_EQ(r.status, 1) << b.message;
        EXPECT_TRUE(contains(r.err, b.message)) << r.err;
    }
}

}  // namespace
