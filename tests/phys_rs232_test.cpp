// The serial link on a real pseudo-terminal: the test plays the gateway on the
// master side, the link opens the slave path like a USB serial adapter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "phys/phys.h"
#include "phys/rs232.h"
#include "tests/support/fake_link.h"
#include "tests/support/pty.h"
#include "tests/support/timing.h"
#include "util/msg.h"

namespace {

using fake::Clock;
using fake::empty_read_ms;
using fake::ms_since;
constexpr const char* kBuiltInPath = "/dev/ttyUSB0";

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

// The serial link opened on a fresh pty, with the default read time-out.
class Rs232Pty : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_GE(pty.master, 0);
        saved = phys_table;
        phys_select(LINK_SERIAL);
        phys_set_timeouts(-1, -1, -1);
        ASSERT_EQ(phys_set_name(pty.slave_path.c_str()), 0);
        ASSERT_EQ(phys_open(-1, -1), 0) << cap.err();
        fd = phys_handle();
        ASSERT_GE(fd, 0);
        cap.clear();
    }
    void TearDown() override {
        phys_close();
        phys_rs232_set_name(kBuiltInPath);  // the pty's path dies with the test
        phys_table = saved;
    }
    fake::Capture cap;
    Pty pty;
    phys_ops saved{};
    int fd = -1;
};

TEST_F(Rs232Pty, OpenAppliesTheLineSettings) {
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
    // Reads block (bounded by VTIME) after the non-blocking open.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(Rs232Pty, WritesDoubleEveryFF) {
    const uint8_t bytes[] = {0x01, 0xFF, 0x02};
    EXPECT_EQ(phys_write(fd, bytes, 3), 3);
    EXPECT_EQ(fake::hex(drain_master(pty.master)), fake::hex("\x01\xFF\xFF\x02"));
}

TEST_F(Rs232Pty, LongExpansionsGoOutWhole) {
    // A 132-byte block of 0xFF expands to 264 bytes, more than the working
    // buffer holds; a mixed block checks that the pieces keep their order.
    std::vector<uint8_t> all_ff(132, 0xFF);
    EXPECT_EQ(phys_write(fd, all_ff.data(), 132), 132);
    EXPECT_EQ(drain_master(pty.master), std::string(264, '\xFF'));

    std::vector<uint8_t> mixed;
    std::string expect;
    for (int i = 0; i < 300; ++i) {
        uint8_t b = (i % 3 == 0) ? 0xFF : static_cast<uint8_t>(i);
        mixed.push_back(b);
        expect.push_back(static_cast<char>(b));
        if (b == 0xFF) expect.push_back('\xFF');
    }
    EXPECT_EQ(phys_write(fd, mixed.data(), 300), 300);
    std::string wire = drain_master(pty.master);
    EXPECT_EQ(wire.size(), expect.size());
    EXPECT_TRUE(wire == expect);
}

TEST_F(Rs232Pty, ReadsBytesAsReceived) {
    // 0xFF is not un-doubled on this link.
    ASSERT_EQ(write(pty.master, "\x41\xFF\xFF\x42", 4), 4);
    uint8_t buf[4] = {};
    EXPECT_EQ(phys_read(fd, buf, 4), 4);
    EXPECT_EQ(fake::hex(std::string(reinterpret_cast<char*>(buf), 4)),
              fake::hex("\x41\xFF\xFF\x42"));
}

TEST_F(Rs232Pty, SilentDeviceTimesOut) {
    int64_t took = empty_read_ms(fd);
    EXPECT_GE(took, 150);
    EXPECT_LE(took, 1500);

    // A longer time-out is honoured too, counted over several quiet polls.
    phys_set_timeouts(fd, 700, -1);
    took = empty_read_ms(fd);
    EXPECT_GE(took, 650);
    EXPECT_LE(took, 3000);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(Rs232Pty, ShortReplyReturnsWhatCameBeforeTheTimeOut) {
    ASSERT_EQ(write(pty.master, "ok", 2), 2);
    uint8_t buf[8] = {};
    EXPECT_EQ(phys_read(fd, buf, 8), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "ok");
}

TEST_F(Rs232Pty, DeviceThatKeepsSendingIsReadToTheEnd) {
    // Ten bytes 60 ms apart: the call lasts well past the 200 ms time-out but
    // never sees a quiet poll, so it collects all of them.
    std::thread device([m = pty.master] {
        for (char c = '0'; c <= '9'; ++c) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            if (write(m, &c, 1) != 1) return;
        }
    });
    uint8_t buf[10] = {};
    auto t0 = Clock::now();
    int r = phys_read(fd, buf, 10);
    int64_t took = ms_since(t0);
    device.join();
    EXPECT_EQ(r, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "0123456789");
    EXPECT_GT(took, 400);
}

TEST_F(Rs232Pty, OpenTimeOutArgumentLeavesTheReadTimeOut) {
    // The -t value reaches open, but this link keeps its 200 ms.
    phys_close();
    ASSERT_EQ(phys_open(5000, 5000), 0);
    fd = phys_handle();
    EXPECT_LE(empty_read_ms(fd), 1500);
}

TEST_F(Rs232Pty, ReadAndWriteFailuresAreReported) {
    // A descriptor that is not open: the reports use the perror form.
    uint8_t b = 0x55;
    EXPECT_EQ(phys_rs232_write(-1, &b, 1), -1);
    EXPECT_EQ(phys_rs232_read(-1, &b, 1), -1);
    std::string ebadf = strerror(EBADF);
    EXPECT_EQ(cap.err(), "phys_rs232_write: " + ebadf + "\nphys_rs232_read: " + ebadf + "\n");
    // The link itself stays open.
    EXPECT_EQ(phys_handle(), fd);
}

TEST_F(Rs232Pty, MessagesOfOpeningAndClosing) {
    phys_close();
    cap.clear();
    ASSERT_EQ(phys_open(-1, -1), 0);
    const std::string& p = pty.slave_path;
    EXPECT_EQ(cap.err(), "Opening USB device '" + p +
                             "'...\n"
                             "Flushing device...\n"
                             "Setting attributes...\n"
                             "uart communication opened successfully.\n");
    cap.clear();
    EXPECT_EQ(phys_close(), 0);
    EXPECT_EQ(cap.err(), "Closing device '" + p + "'...\n");
    EXPECT_EQ(phys_handle(), -1);
    // A second close does nothing.
    cap.clear();
    EXPECT_EQ(phys_close(), 0);
    EXPECT_EQ(cap.err(), "");
}

// Opening failures, without a pty.
class Rs232Open : public ::testing::Test {
   protected:
    void SetUp() override {
        saved = phys_table;
        phys_select(LINK_SERIAL);
    }
    void TearDown() override {
        phys_close();
        phys_rs232_set_name(kBuiltInPath);  // the pty's path dies with the test
        phys_table = saved;
    }
    fake::Capture cap;
    phys_ops saved{};
};

TEST_F(Rs232Open, PathThatCannotBeOpened) {
    const char* path = "/nonexistent/ttyUSB9";
    phys_set_name(path);
    const char* name = nullptr;
    phys_get_name(&name);
    EXPECT_EQ(name, path);  // a reference, not a copy
    cap.clear();
    EXPECT_EQ(phys_open(-1, -1), -1);
    EXPECT_EQ(cap.err(), std::string("Opening USB device '/nonexistent/ttyUSB9'...\n") +
                             "/nonexistent/ttyUSB9: " + strerror(ENOENT) +
                             "\n"
                             "Error - Failed to open '/nonexistent/ttyUSB9', aborting.\n");
    EXPECT_EQ(phys_handle(), -1);
}

TEST_F(Rs232Open, DeviceThatIsNoTerminalIsClosedAgain) {
    int probe = dup(0);  // the lowest free descriptor before the attempt
    ASSERT_GE(probe, 0);
    close(probe);

    phys_set_name("/dev/null");
    cap.clear();
    EXPECT_EQ(phys_open(-1, -1), -1);
    EXPECT_EQ(cap.err(), std::string("Opening USB device '/dev/null'...\n") +
                             "phys_rs232_setup tcgetattr: " + strerror(ENOTTY) +
                             "\n"
                             "Closing device '/dev/null'...\n"
                             "Error - Failed to set up '/dev/null', aborting.\n");
    EXPECT_EQ(phys_handle(), -1);
    int after = dup(0);
    EXPECT_EQ(after, probe);  // the descriptor was released
    close(after);
}

TEST(Rs232Messages, SystemErrorReportsStayOutOfTheLog) {
    char path[] = "/tmp/kestro_phys_log_XXXXXX";
    int lfd = mkstemp(path);
    ASSERT_GE(lfd, 0);
    close(lfd);
    {
        fake::Capture cap;
        ASSERT_EQ(log_open(path), 0);
        phys_ops saved = phys_table;
        phys_select(LINK_SERIAL);
        phys_set_name("/nonexistent/ttyUSB9");
        EXPECT_EQ(phys_open(-1, -1), -1);
        phys_table = saved;
        log_close();
        EXPECT_NE(cap.err().find("/nonexistent/ttyUSB9: "), std::string::npos);
    }
    FILE* f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    char buf[1024] = {};
    size_t len = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    unlink(path);
    std::string log(buf, len);
    EXPECT_EQ(log,
              "Set device name '/nonexistent/ttyUSB9'.\n"
              "Opening USB device '/nonexistent/ttyUSB9'...\n"
              "Error - Failed to open '/nonexistent/ttyUSB9', aborting.\n");
}

}  // namespace
