// The Link interface's own helpers, choosing and opening the link of a run,
// and the system error report the links use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/link.h"
#include "link/open.h"
#include "link/serial.h"
#include "link/telnet.h"
#include "tests/support/fake_link.h"
#include "tests/support/fd_link.h"
#include "tests/support/pty.h"
#include "util/clock.h"
#include "util/report.h"

namespace {

using kestro::IoResult;
using kestro::LinkError;
using kestro::LinkKind;
using kestro::LinkSettings;

// The reporter and clock a RecordingLink is handed, made before the link.
struct RecordingSeams {
    fake::Capture capture;
    fake::VirtualClock virtual_clock;
};

// A link that records the buffers its two operations are handed and answers
// with scripted results.
class RecordingLink : private RecordingSeams, public kestro::Link {
   public:
    RecordingLink() : kestro::Link(capture, virtual_clock) {}
    using RecordingSeams::capture;
    using RecordingSeams::virtual_clock;

    std::vector<std::string> calls;
    IoResult read_result = size_t{0};
    IoResult write_result = size_t{0};

    void set_read_timeout(int ms) override { timeout_ = kestro::effective_timeout(ms); }
    int read_timeout() const override { return timeout_; }
    std::string_view name() const override { return "rec"; }
    void close() override {}

   protected:
    IoResult do_read(std::span<uint8_t> buf) override {
        calls.push_back("read " + std::to_string(buf.size()));
        if (!buf.empty()) buf[0] = 'z';
        return read_result;
    }
    IoResult do_write(std::span<const uint8_t> bytes) override {
        calls.push_back("write " + fake::hex(std::string_view(
                                       reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        return write_result;
    }

   private:
    int timeout_ = default_read_timeout_ms;
};

TEST(LinkInterface, ReadByteAndTextWriteGoThroughTheLinksOperations) {
    RecordingLink link;
    uint8_t c = 0;
    link.read_result = size_t{1};
    auto r = link.read_byte(c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(c, 'z');  // the byte lands in the caller's variable

    link.write_result = size_t{3};
    auto w =
        link.write(std::string_view("a\xFF"
                                    "b",
                                    3));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, 3u);

    // Failures pass through unchanged.
    link.read_result = kestro::fail(LinkError::read);
    r = link.read_byte(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LinkError::read);
    link.write_result = kestro::fail(LinkError::write);
    w = link.write(std::string_view(""));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), LinkError::write);

    // Each helper is exactly one call of the operation, with the whole text.
    EXPECT_EQ(link.calls,
              (std::vector<std::string>{"read 1", "write 61 FF 62", "read 1", "write "}));
    // The interface adds no report of its own to a failure.
    EXPECT_EQ(link.capture.err(), "");
}

TEST(LinkInterface, IoCodeIsTheCountOrMinusOne) {
    EXPECT_EQ(kestro::io_code(IoResult(size_t{0})), 0);
    EXPECT_EQ(kestro::io_code(IoResult(size_t{132})), 132);
    EXPECT_EQ(kestro::io_code(IoResult(kestro::fail(LinkError::read))), -1);
    EXPECT_EQ(kestro::io_code(IoResult(kestro::fail(LinkError::write))), -1);
    EXPECT_EQ(kestro::io_code(IoResult(kestro::fail(LinkError::open))), -1);
}

TEST(LinkInterface, TimeOutMapping) {
    // Every negative value means the 200 ms default; 0 and positive values
    // pass unchanged.
    struct Case {
        int in, out;
    };
    const Case cases[] = {{-1, 200}, {-2, 200}, {-7, 200},    {INT_MIN, 200},
                          {0, 0},    {1, 1},    {1500, 1500}, {3000, 3000}};
    for (const Case& k : cases) {
        EXPECT_EQ(kestro::effective_timeout(k.in), k.out) << k.in;
        RecordingLink link;
        link.set_read_timeout(k.in);
        EXPECT_EQ(link.read_timeout(), k.out) << k.in;
    }
    EXPECT_EQ(kestro::Link::default_read_timeout_ms, 200);
}

TEST(LinkInterface, WaitLimitsStartAtTheDefaultsAndAreTheLinksOwn) {
    RecordingLink a, b;
    EXPECT_EQ(a.wait_limits().deadline_ms, 10000);
    EXPECT_EQ(a.wait_limits().byte_budget, 16384u);
    a.set_wait_limits({250, 7});
    EXPECT_EQ(a.wait_limits().deadline_ms, 250);
    EXPECT_EQ(a.wait_limits().byte_budget, 7u);
    EXPECT_EQ(b.wait_limits().deadline_ms, 10000);  // the other link keeps its own
    EXPECT_EQ(b.wait_limits().byte_budget, 16384u);
}

// A link reports and times through the reporter and clock it was handed,
// each link through its own.
TEST(LinkInterface, ReportsAndTimesThroughWhatItWasGiven) {
    fake::Capture cap_a, cap_b;
    fake::VirtualClock clock_a(5'000'000), clock_b(9'000'000);
    fake::FdLink a(-1, cap_a, clock_a);
    fake::FdLink b(-1, cap_b, clock_b);
    EXPECT_EQ(&a.report(), &cap_a);
    EXPECT_EQ(&a.clock(), &clock_a);
    EXPECT_EQ(&b.report(), &cap_b);
    EXPECT_EQ(&b.clock(), &clock_b);

    a.report().info("from a\n");
    a.clock().sleep_ms(7);
    b.report().error(kestro::ErrorKind::link, "from b\n");
    EXPECT_EQ(cap_a.err(), "from a\n");
    EXPECT_EQ(cap_b.err(), "Error - from b\n");
    EXPECT_EQ(clock_a.sleeps_ms(), std::vector<int64_t>{7});
    EXPECT_TRUE(clock_b.sleeps_ms().empty());
    EXPECT_EQ(a.clock().now_ms(), 5'007);
    EXPECT_EQ(b.clock().now_ms(), 9'000);
}

TEST(LinkInterface, LineBytesCountWhatTheLinkSaysCameIn) {
    // The counter belongs to the link implementation: a link that counts
    // nothing shows nothing, whatever its reads return.
    RecordingLink link;
    uint8_t c = 0;
    link.read_result = size_t{1};
    ASSERT_TRUE(link.read_byte(c).ok());
    EXPECT_EQ(link.line_bytes(), 0u);

    fake::FakeLink f;
    f.feed("abc");
    f.feed_noise(5);
    f.feed("d");
    uint8_t buf[8];
    auto r = f.read(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 4u);
    EXPECT_EQ(f.line_bytes(), 9u);  // the data and the five bytes without data
}

// ------------------------------------------------------------- open_link

// A listening socket on 127.0.0.1 with a port of the system's choosing; the
// link's connect completes against the backlog.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "loopback listener: " << strerror(errno);
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(OpenLink, SerialKindOpensTheDeviceItNames) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    fake::Capture cap;
    kestro::SystemClock clock;
    // The link keeps its own copy of the name.
    std::string path = pty.slave_path;
    auto r = kestro::open_link({LinkKind::serial, std::string_view(path), -1, {1234, 567}, {}}, cap,
                               clock);
    ASSERT_TRUE(r.ok()) << cap.err();
    path.assign(path.size(), 'x');
    EXPECT_NE(dynamic_cast<kestro::SerialLink*>(r->get()), nullptr);
    EXPECT_EQ((*r)->name(), pty.slave_path);
    EXPECT_EQ((*r)->read_timeout(), 200);
    EXPECT_EQ((*r)->wait_limits().deadline_ms, 1234);
    EXPECT_EQ((*r)->wait_limits().byte_budget, 567u);
    EXPECT_EQ(cap.err(), "Set device name '" + pty.slave_path +
                             "'.\n"
                             "Opening USB device '" +
                             pty.slave_path +
                             "'...\n"
                             "Flushing device...\n"
                             "Setting attributes...\n"
                             "uart communication opened successfully.\n"
                             "Serial line: 115200 baud, 8N1, flow control rtscts.\n");
    EXPECT_EQ(cap.out(), "");
}

TEST(OpenLink, TelnetKindConnectsToTheAddressItNames) {
    Listener server;
    ASSERT_GT(server.port, 0);
    fake::Capture cap;
    kestro::SystemClock clock;
    std::string address = server.address();
    auto r = kestro::open_link({LinkKind::telnet, std::string_view(address), -1, {4321, 89}, {}},
                               cap, clock);
    ASSERT_TRUE(r.ok()) << cap.err();
    std::string given = address;
    address.assign(address.size(), 'x');
    EXPECT_NE(dynamic_cast<kestro::TelnetLink*>(r->get()), nullptr);
    EXPECT_EQ((*r)->name(), given);
    EXPECT_EQ((*r)->read_timeout(), 200);
    EXPECT_EQ((*r)->wait_limits().deadline_ms, 4321);
    EXPECT_EQ((*r)->wait_limits().byte_budget, 89u);
    EXPECT_EQ(cap.err(), "Set telnet address '" + given +
                             "'.\n"
                             "Opening telnet connection to '" +
                             given +
                             "'...\n"
                             "Telnet connection opened successfully.\n");
    pollfd p{server.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);  // the connection is waiting to be accepted
}

TEST(OpenLink, UnknownKindOpensNothing) {
    fake::Capture cap;
    kestro::SystemClock clock;
    for (int kind : {0, 4, 7, -1, {}}) {
        auto r =
            kestro::open_link({static_cast<LinkKind>(kind), "somewhere", -1, {}, {}}, cap, clock);
        ASSERT_FALSE(r.ok()) << kind;
        EXPECT_EQ(r.error(), LinkError::open) << kind;
    }
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "");
}

TEST(OpenLink, SerialDeviceThatCannotBeOpened) {
    fake::Capture cap;
    kestro::SystemClock clock;
    auto r = kestro::open_link({LinkKind::serial, "/nonexistent/ttyS77", -1, {}, {}}, cap, clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LinkError::open);
    EXPECT_EQ(cap.err(), std::string("Set device name '/nonexistent/ttyS77'.\n"
                                     "Opening USB device '/nonexistent/ttyS77'...\n"
                                     "/nonexistent/ttyS77: ") +
                             strerror(ENOENT) +
                             "\n"
                             "Error - Failed to open '/nonexistent/ttyS77', aborting.\n");
}

TEST(OpenLink, SerialWithoutNameUsesTheBuiltInDevice) {
    if (access(kestro::SerialLink::default_path, F_OK) == 0)
        GTEST_SKIP() << kestro::SerialLink::default_path << " exists here; not opening it";
    fake::Capture cap;
    kestro::SystemClock clock;
    auto r = kestro::open_link({LinkKind::serial, std::nullopt, -1, {}, {}}, cap, clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LinkError::open);
    // No name to set, so no "Set device name".
    EXPECT_EQ(cap.err(), std::string("Opening USB device '/dev/ttyUSB0'...\n"
                                     "/dev/ttyUSB0: ") +
                             strerror(ENOENT) +
                             "\n"
                             "Error - Failed to open '/dev/ttyUSB0', aborting.\n");
}

// ------------------------------------------------------------- report

// A failed system call: "<what>: <reason>" on the error stream, from errno
// as it stands or from the error given.
TEST(LinkReport, PerrorFormOnTheErrorStream) {
    fake::Capture cap;
    errno = ENOENT;
    cap.system_error("some_op");
    cap.system_error("other_op", EBADF);
    EXPECT_EQ(cap.err(), std::string("some_op: ") + strerror(ENOENT) + "\n" +
                             "other_op: " + strerror(EBADF) + "\n");
    EXPECT_EQ(cap.out(), "");
}

}  // namespace
