// The virtual gateway on its own, driven by a scripted client: the device
// side that the end-to-end tests rely on is checked here without kestro_up.
#include <pty.h>
#include <termios.h>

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
    // Everything that arrives until the line has been quiet for `quiet_ms`.
    std::string read_quiet(int quiet_ms = 300) {
        std::string got;
        char buf[512];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0) return got;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                closed_ = true;
                return got;
            }
            got.append(buf, static_cast<size_t>(n));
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
    c.command('r');
    c.command('v');
    EXPECT_EQ(c.read_quiet(150), "") << "still booting";
    usleep(400000);
    c.command('v');
    EXPECT_EQ(c.read_quiet(150), "ZEB boot 4.02\r\n");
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

}  // namespace
