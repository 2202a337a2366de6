// The serial link on a real pseudo-terminal: the test plays the gateway on the
// master side, the link opens the slave path like a USB serial adapter.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "link/open.h"
#include "link/serial.h"
#include "tests/support/endless_writer.h"
#include "tests/support/fake_link.h"
#include "tests/support/fds.h"
#include "tests/support/pty.h"
#include "tests/support/timing.h"
#include "util/abort.h"
#include "util/clock.h"

namespace {

using fake::Clock;
using fake::empty_read_ms;
using fake::ms_since;
using kestro::LinkError;
using kestro::RunAbort;
using kestro::SerialLink;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(const uint8_t* buf, size_t n) {
    return std::string(reinterpret_cast<const char*>(buf), n);
}

// Everything the master side receives within `ms` after the last byte.
std::string drain_master(int master, int ms = 300) {
    std::string got;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        char buf[512];
        ssize_t r = read(master, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

using fake::open_fds;
using fake::opened_since;

// The settings every serial line of the updater gets.
void expect_line_settings(int fd) {
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(tio.c_iflag, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    // The pty driver keeps the control modes as given, so the whole word can
    // be compared with what a USB serial adapter gets.
    EXPECT_EQ(tio.c_cflag, 0x800010b2u);
    EXPECT_EQ(tio.c_cflag, static_cast<tcflag_t>(CRTSCTS | B115200 | CS8 | CREAD));
    EXPECT_EQ(tio.c_cc[VTIME], 2);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
}

// The serial link opened on a fresh pty, with the default read time-out;
// `fd` is the descriptor the link holds.
class SerialPty : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_GE(pty.master, 0);
        open_link();
        cap.clear();
    }
    void open_link() {
        std::set<int> before = open_fds();
        auto r = SerialLink::open(pty.slave_path, cap, clock);
        ASSERT_TRUE(r.ok()) << cap.err();
        link = std::move(*r);
        fd = opened_since(before);
        ASSERT_GE(fd, 0);
    }
    fake::Capture cap;
    kestro::SystemClock clock;
    Pty pty;
    std::unique_ptr<SerialLink> link;
    int fd = -1;
};

TEST_F(SerialPty, OpenAppliesTheLineSettings) {
    expect_line_settings(fd);
    // Reads block (bounded by VTIME) after the non-blocking open.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(link->name(), pty.slave_path);
    EXPECT_EQ(link->read_timeout(), 200);
}

TEST_F(SerialPty, SetupOnADescriptorTheTestHolds) {
    // The slave side as the pty helper opened it: raw, but not our settings.
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);
    EXPECT_TRUE(SerialLink::setup(pty.slave, cap));
    expect_line_settings(pty.slave);
    EXPECT_EQ(cap.err(), "Flushing device...\nSetting attributes...\n");

    // A descriptor that is no terminal.
    int null_fd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd, 0);
    cap.clear();
    EXPECT_FALSE(SerialLink::setup(null_fd, cap));
    EXPECT_EQ(cap.err(), std::string("phys_rs232_setup tcgetattr: ") + strerror(ENOTTY) + "\n");
    ::close(null_fd);
}

// Other speeds and no flow control: the same word with the speed's constant,
// and CRTSCTS only with RTS/CTS. A rate termios does not name sets nothing.
TEST_F(SerialPty, LineSettingsSetTheSpeedAndFlowControl) {
    struct Case {
        kestro::LineSettings line;
        tcflag_t cflag;
        speed_t speed;
    };
    const Case cases[] = {
        {{57600, kestro::FlowControl::none}, B57600 | CS8 | CREAD, B57600},
        {{1200, kestro::FlowControl::rtscts}, CRTSCTS | B1200 | CS8 | CREAD, B1200},
        {{4000000, kestro::FlowControl::none}, B4000000 | CS8 | CREAD, B4000000},
        {{115200, kestro::FlowControl::none}, B115200 | CS8 | CREAD, B115200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.baud);
        EXPECT_TRUE(SerialLink::setup(pty.slave, cap, c.line));
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
        EXPECT_EQ(tio.c_cflag, c.cflag);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
    }
    cap.clear();
    EXPECT_FALSE(SerialLink::setup(pty.slave, cap, {12345, kestro::FlowControl::none}));
    EXPECT_EQ(cap.err(), "Error - serial speed 12345 is not a standard rate\n");

    // Opened with settings, the log names them.
    link->close();
    cap.clear();
    auto r = kestro::open_link(
        {kestro::LinkKind::serial, pty.slave_path, -1, {}, {9600, kestro::FlowControl::none}}, cap,
        clock);
    ASSERT_TRUE(r.ok()) << cap.err();
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
    EXPECT_EQ(tio.c_cflag, static_cast<tcflag_t>(B9600 | CS8 | CREAD));
    EXPECT_TRUE(
        cap.err().ends_with("uart communication opened successfully.\n"
                            "Serial line: 9600 baud, 8N1, flow control none.\n"))
        << cap.err();
}

TEST_F(SerialPty, WritesDoubleEveryFF) {
    const uint8_t bytes[] = {0x01, 0xFF, 0x02};
    auto r = link->write(bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 3u);
    EXPECT_EQ(fake::hex(drain_master(pty.master)), fake::hex("\x01\xFF\xFF\x02"));
}

TEST_F(SerialPty, LongExpansionsGoOutWhole) {
    // A 132-byte block of 0xFF expands to 264 bytes, more than the working
    // buffer holds; a mixed block checks that the pieces keep their order.
    std::vector<uint8_t> all_ff(132, 0xFF);
    auto r = link->write(all_ff);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 132u);
    EXPECT_EQ(drain_master(pty.master), std::string(264, '\xFF'));

    std::vector<uint8_t> mixed;
    std::string expect;
    for (int i = 0; i < 300; ++i) {
        uint8_t b = (i % 3 == 0) ? 0xFF : static_cast<uint8_t>(i);
        mixed.push_back(b);
        expect.push_back(static_cast<char>(b));
        if (b == 0xFF) expect.push_back('\xFF');
    }
    r = link->write(mixed);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 300u);
    std::string wire = drain_master(pty.master);
    EXPECT_EQ(wire.size(), expect.size());
    EXPECT_TRUE(wire == expect);
}

TEST_F(SerialPty, ReadsBytesAsReceived) {
    // 0xFF is not un-doubled on this link.
    ASSERT_EQ(write(pty.master, "\x41\xFF\xFF\x42", 4), 4);
    uint8_t buf[4] = {};
    auto r = link->read(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 4u);
    EXPECT_EQ(fake::hex(text_of(buf, 4)), fake::hex("\x41\xFF\xFF\x42"));
}

TEST_F(SerialPty, SilentDeviceTimesOut) {
    int64_t took = empty_read_ms(*link);
    EXPECT_GE(took, 150);
    EXPECT_LE(took, 1500);

    // A longer time-out is honoured too, counted over several quiet polls.
    link->set_read_timeout(700);
    EXPECT_EQ(link->read_timeout(), 700);
    took = empty_read_ms(*link);
    EXPECT_GE(took, 650);
    EXPECT_LE(took, 3000);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(SerialPty, SetTimeOutMapsNegativeValuesToTheDefault) {
    struct Case {
        int in, out;
    };
    for (const Case& c : {Case{3000, 3000}, Case{-1, 200}, Case{0, 0}, Case{-2, 200}}) {
        link->set_read_timeout(c.in);
        EXPECT_EQ(link->read_timeout(), c.out) << c.in;
    }
}

TEST_F(SerialPty, ShortReplyReturnsWhatCameBeforeTheTimeOut) {
    ASSERT_EQ(write(pty.master, "ok", 2), 2);
    uint8_t buf[8] = {};
    auto r = link->read(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(text_of(buf, 2), "ok");
}

TEST_F(SerialPty, ReadTimeOutCountsFromTheStartOfTheCall) {
    // A byte every 50 ms never leaves a quiet poll, yet a 300 ms read
    // returns at its time-out with what came by then; the next read goes on
    // where it stopped.
    link->set_read_timeout(300);
    const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyz";
    fake::EndlessWriter device(pty.master, fake::EndlessWriter::Kind::pty, pattern, 50);
    std::string got;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        uint8_t buf[36] = {};
        auto t0 = Clock::now();
        auto r = link->read(buf);
        int64_t took = ms_since(t0);
        ASSERT_TRUE(r.ok());
        EXPECT_GE(*r, 1u);
        EXPECT_LT(*r, sizeof buf);
        got += text_of(buf, *r);
        EXPECT_GE(took, 290);
        EXPECT_LT(took, 1500);  // the whole buffer would take 1.8 s
    }
    device.stop();
    EXPECT_EQ(got, pattern.substr(0, got.size()));
}

TEST(SerialLost, ClosedMasterIsALostLink) {
    // The adapter goes away under a read or a write. Here the pty's master
    // side is closed: the kernel hangs the slave side up, as it does when a
    // USB serial adapter is unplugged.
    for (bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        fake::Capture cap;
        kestro::SystemClock clock;
        Pty pty;
        ASSERT_GE(pty.master, 0);
        auto r = SerialLink::open(pty.slave_path, cap, clock);
        ASSERT_TRUE(r.ok()) << cap.err();
        std::unique_ptr<SerialLink> link = std::move(*r);
        link->set_read_timeout(3000);
        ::close(pty.master);
        pty.master = -1;
        cap.clear();

        auto t0 = Clock::now();
        std::optional<RunAbort> lost;
        try {
            if (reading) {
                uint8_t b = 0;
                auto got = link->read_byte(b);
                ADD_FAILURE() << "read returned " << kestro::io_code(got);
            } else {
                auto w = link->write(bytes_of("U"));
                ADD_FAILURE() << "write returned " << kestro::io_code(w);
            }
        } catch (const RunAbort& a) {
            lost = a;
        }
        ASSERT_TRUE(lost.has_value());
        EXPECT_EQ(lost->kind, RunAbort::Kind::link_lost);
        // A write fails with EIO; a read finds the line hung up.
        EXPECT_EQ(lost->detail, reading ? std::string("the device hung up") : strerror(EIO));
        EXPECT_LT(ms_since(t0), 2000);  // not a wait for the 3 s time-out
        EXPECT_EQ(cap.err(), "");       // no read or write failure reported
    }
}

TEST_F(SerialPty, TimeOutSettingLeavesTheReadTimeOut) {
    // The -t value reaches open_link, but this link keeps its 200 ms.
    link->close();
    cap.clear();
    auto r =
        kestro::open_link({kestro::LinkKind::serial, pty.slave_path, 5000, {}, {}}, cap, clock);
    ASSERT_TRUE(r.ok()) << cap.err();
    EXPECT_EQ((*r)->read_timeout(), 200);
    EXPECT_LE(empty_read_ms(**r), 1500);
}

// The lost link a call ended with, or none when it returned.
std::optional<RunAbort> lost_in(const std::function<void()>& call) {
    try {
        call();
    } catch (const RunAbort& a) {
        return a;
    }
    return std::nullopt;
}

TEST_F(SerialPty, ReadAndWriteFailuresEndTheLinkAfterTheirReport) {
    // The system refuses the operation on the link's descriptor (here it is
    // swapped for /dev/null opened the wrong way round): the reason is shown
    // in the perror form, and the call ends as a lost link with that reason.
    // The descriptor stays the link's.
    int saved = dup(fd);
    int read_only = ::open("/dev/null", O_RDONLY);
    int write_only = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(read_only, 0);
    ASSERT_GE(write_only, 0);

    ASSERT_EQ(dup2(read_only, fd), fd);
    std::optional<RunAbort> w = lost_in([&] {
        auto r = link->write(bytes_of("U"));
        ADD_FAILURE() << "write returned " << kestro::io_code(r);
    });
    ASSERT_EQ(dup2(write_only, fd), fd);
    std::optional<RunAbort> r = lost_in([&] {
        uint8_t b = 0;
        auto got = link->read_byte(b);
        ADD_FAILURE() << "read returned " << kestro::io_code(got);
    });
    ASSERT_EQ(dup2(saved, fd), fd);
    ::close(saved);
    ::close(read_only);
    ::close(write_only);

    std::string ebadf = strerror(EBADF);
    for (const std::optional<RunAbort>& lost : {w, r}) {
        ASSERT_TRUE(lost.has_value());
        EXPECT_EQ(lost->kind, RunAbort::Kind::link_lost);
        EXPECT_EQ(lost->detail, ebadf);
    }
    EXPECT_EQ(cap.err(), "phys_rs232_write: " + ebadf + "\nphys_rs232_read: " + ebadf + "\n");

    // Still the same open line.
    auto ok = link->write(bytes_of("ok"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(drain_master(pty.master), "ok");
}

TEST_F(SerialPty, MessagesOfOpeningAndClosing) {
    const std::string& p = pty.slave_path;
    std::set<int> open_before_close = open_fds();
    link->close();
    EXPECT_EQ(cap.err(), "Closing device '" + p + "'...\n");
    EXPECT_EQ(open_before_close.size() - open_fds().size(), 1u);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor was released
    // A second close does nothing, and neither does the end of the object.
    cap.clear();
    link->close();
    link.reset();
    EXPECT_EQ(cap.err(), "");

    open_link();
    EXPECT_EQ(cap.err(), "Opening USB device '" + p +
                             "'...\n"
                             "Flushing device...\n"
                             "Setting attributes...\n"
                             "uart communication opened successfully.\n"
                             "Serial line: 115200 baud, 8N1, flow control rtscts.\n");
    // A link that is never closed closes itself when it ends.
    cap.clear();
    std::set<int> before_end = open_fds();
    link.reset();
    EXPECT_EQ(cap.err(), "Closing device '" + p + "'...\n");
    EXPECT_EQ(before_end.size() - open_fds().size(), 1u);
}

// Opening failures, without a pty: the reasons, and no descriptor left behind.
TEST(SerialOpen, PathThatCannotBeOpened) {
    fake::Capture cap;
    kestro::SystemClock clock;
    std::set<int> before = open_fds();
    auto r = SerialLink::open("/nonexistent/ttyUSB9", cap, clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LinkError::open);
    EXPECT_EQ(cap.err(), std::string("Opening USB device '/nonexistent/ttyUSB9'...\n") +
                             "/nonexistent/ttyUSB9: " + strerror(ENOENT) +
                             "\n"
                             "Error - Failed to open '/nonexistent/ttyUSB9', aborting.\n");
    EXPECT_EQ(open_fds(), before);
}

TEST(SerialOpen, DeviceThatIsNoTerminalIsClosedAgain) {
    fake::Capture cap;
    kestro::SystemClock clock;
    std::set<int> before = open_fds();
    auto r = SerialLink::open("/dev/null", cap, clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LinkError::open);
    EXPECT_EQ(cap.err(), std::string("Opening USB device '/dev/null'...\n") +
                             "phys_rs232_setup tcgetattr: " + strerror(ENOTTY) +
                             "\n"
                             "Closing device '/dev/null'...\n"
                             "Error - Failed to set up '/dev/null', aborting.\n");
    EXPECT_EQ(open_fds(), before);  // the descriptor was released
}

TEST(SerialMessages, SystemErrorReportsStayOutOfTheLog) {
    char dir[] = "/tmp/kestro_link_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log.txt";
    {
        fake::Capture cap;
        kestro::SystemClock clock;
        ASSERT_EQ(cap.console().create_log(path.c_str()), kestro::Console::Created::yes);
        auto r = kestro::open_link({kestro::LinkKind::serial, "/nonexistent/ttyUSB9", -1, {}, {}},
                                   cap, clock);
        EXPECT_FALSE(r.ok());
        cap.console().close_log();
        EXPECT_NE(cap.err().find("/nonexistent/ttyUSB9: "), std::string::npos);
    }
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[1024] = {};
    size_t len = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(std::string(buf, len),
              "Set device name '/nonexistent/ttyUSB9'.\n"
              "Opening USB device '/nonexistent/ttyUSB9'...\n"
              "Error - Failed to open '/nonexistent/ttyUSB9', aborting.\n");
}

}  // namespace
