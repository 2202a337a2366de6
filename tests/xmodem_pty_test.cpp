// XMODEM over a real pseudo-terminal: our sender against our receiver, and
// both against lrzsz (rx, sx). The links here send every byte once (FdLink),
// as plain XMODEM peers expect.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tests/support/fd_link.h"
#include "tests/support/lrzsz.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "util/clock.h"
#include "util/report.h"
#include "util/result.h"
#include "xmodem/xmodem.h"

namespace {

// Pseudo-random bytes; 0xFF replaced when the peer must not see it.
std::string image_of(size_t n, bool allow_ff) {
    std::string s(n, '\0');
    uint32_t x = static_cast<uint32_t>(n) * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
        if (!allow_ff && c == '\xFF') c = '\x7F';
    }
    return s;
}

std::string padded(const std::string& image) {
    std::string p = image;
    p.resize((image.size() + 127) / 128 * 128, '\x1A');
    return p;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// 0 when the call succeeded, else the code of its error.
int outcome(const kestro::Result<void, kestro::xm::Error>& r) {
    return r ? 0 : kestro::xm::code(r.error());
}

int outcome(const kestro::xm::Received& r) {
    return r.error ? kestro::xm::code(*r.error) : 0;
}

// A link on one side of the pseudo-terminal, on the system's clock; the
// messages of the code under test go nowhere, not into the test's output.
struct PtyEnd {
    kestro::NullReporter quiet;
    kestro::SystemClock clock;
    fake::FdLink link;

    explicit PtyEnd(int fd) : link(fd, quiet, clock) {}
};

// Repeats read() or write() until all n bytes have moved; false on an error
// or the end of the data.
template <typename Io, typename Byte>
bool move_all(Io io, int fd, Byte* b, size_t n) {
    while (n > 0) {
        ssize_t k = io(fd, b, n);
        if (k <= 0) return false;
        b += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool write_all(int fd, const void* p, size_t n) {
    return move_all(write, fd, static_cast<const char*>(p), n);
}

bool read_all(int fd, void* p, size_t n) {
    return move_all(read, fd, static_cast<char*>(p), n);
}

// Waits for a child; kills it after the limit. The exit status, or -1 when it
// had to be killed or died by a signal.
int wait_child(pid_t pid, int limit_s) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > limit_s) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10'000);
    }
}

#define SKIP_WITHOUT_LRZSZ() \
    if (!lrzsz::installed()) \
    GTEST_SKIP() << "lrzsz (rx, sx) is not installed: apt-get install lrzsz"

// Byte strings compared without dumping hundreds of kilobytes on a mismatch.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at " << at;
}

// ------------------------------------------------ our sender, our receiver

struct OwnCase {
    size_t len;
    bool tell_length;  // the receiver is given the expected length
};

void PrintTo(const OwnCase& c, std::ostream* os) {
    *os << c.len << " bytes" << (c.tell_length ? ", length known" : "");
}

class XmodemPtyOwn : public ::testing::TestWithParam<OwnCase> {};

// The receiver runs in a forked child on the slave side, with its messages
// and clock apart from the sender's, and hands back what it got through a pipe.
TEST_P(XmodemPtyOwn, SenderToReceiver) {
    const auto [len, tell_length] = GetParam();
    Pty pty;
    ASSERT_GE(pty.master, 0);
    std::string image = image_of(len, true);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fds[0]);
        PtyEnd receiver(pty.slave);
        kestro::xm::Received got =
            kestro::xm::receive(receiver.link, tell_length ? static_cast<uint32_t>(len) : 0);
        int32_t r = outcome(got);
        uint32_t n = static_cast<uint32_t>(got.data.size());
        bool ok = write_all(pipe_fds[1], &r, sizeof r) && write_all(pipe_fds[1], &n, sizeof n) &&
                  write_all(pipe_fds[1], got.data.data(), n);
        _exit(ok ? 0 : 1);
    }
    close(pipe_fds[1]);

    int sent;
    {
        PtyEnd sender(pty.master);
        sent = outcome(kestro::xm::send(sender.link, bytes_of(image), "image"));
        EXPECT_EQ(sender.link.read_timeout(), 200);
    }
    EXPECT_EQ(sent, 0);

    int32_t received = 1;
    uint32_t got = 0;
    std::string data;
    bool handed_back = read_all(pipe_fds[0], &received, sizeof received) &&
                       read_all(pipe_fds[0], &got, sizeof got);
    if (handed_back) {
        data.resize(got);
        handed_back = read_all(pipe_fds[0], data.data(), got);
    }
    close(pipe_fds[0]);
    EXPECT_EQ(wait_child(pid, 60), 0);
    ASSERT_TRUE(handed_back);

    EXPECT_EQ(received, 0);
    EXPECT_TRUE(same_bytes(data, tell_length ? image : padded(image)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, XmodemPtyOwn,
                         ::testing::Values(OwnCase{0, false}, OwnCase{1, false},
                                           OwnCase{129, false}, OwnCase{129, true},
                                           OwnCase{300 * 128 + 7, false},
                                           OwnCase{300 * 128 + 7, true}));

// ------------------------------------------------ lrzsz

// A pseudo-terminal, a folder for the lrzsz program and an image of the
// parameter's length without 0xFF.
class XmodemLrzsz : public ::testing::TestWithParam<size_t> {
   protected:
    void SetUp() override {
        SKIP_WITHOUT_LRZSZ();
        ASSERT_GE(pty.master, 0);
    }
    Pty pty;
    proc::TempDir dir;
    std::string image = image_of(GetParam(), false);
};

// Our sender into `rx FILE` (checksum mode): rx writes whole blocks. Its
// terminal flushes are switched off (see lrzsz::spawn): over a pseudo-terminal
// they throw away frames that a serial line would still be carrying.
TEST_P(XmodemLrzsz, SendIntoRx) {
    pid_t pid = lrzsz::spawn({"rx", "image.bin"}, pty.slave, dir.path, dir.file("rx.err"), true);
    ASSERT_GT(pid, 0);
    int sent;
    {
        PtyEnd sender(pty.master);
        sent = outcome(kestro::xm::send(sender.link, bytes_of(image), "image"));
        EXPECT_EQ(sender.link.read_timeout(), 200);
    }
    int status = wait_child(pid, 60);
    EXPECT_EQ(sent, 0) << dir.read("rx.err");
    EXPECT_EQ(status, 0) << dir.read("rx.err");  // 125: no seccomp filter here
    EXPECT_TRUE(same_bytes(dir.read("image.bin"), padded(image)));
}

// `sx FILE` into our receiver: the image, then the sender's padding.
TEST_P(XmodemLrzsz, ReceiveFromSx) {
    dir.write("image.bin", image);

    pid_t pid = lrzsz::spawn({"sx", "image.bin"}, pty.slave, dir.path, dir.file("sx.err"), false);
    ASSERT_GT(pid, 0);
    kestro::xm::Received got;
    {
        PtyEnd receiver(pty.master);
        got = kestro::xm::receive(receiver.link, 0);
        EXPECT_EQ(receiver.link.read_timeout(), 200);
    }
    int result = outcome(got);
    std::string received(got.data.begin(), got.data.end());
    int status = wait_child(pid, 60);
    EXPECT_EQ(result, 0) << dir.read("sx.err");
    EXPECT_EQ(status, 0) << dir.read("sx.err");
    EXPECT_TRUE(same_bytes(received, padded(image)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, XmodemLrzsz, ::testing::Values(1, 127, 128, 129, 300 * 1024 + 55));

}  // namespace
