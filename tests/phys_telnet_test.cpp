// The telnet link against a loopback TCP peer that the test plays itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "phys/phys.h"
#include "phys/telnet.h"
#include "tests/support/fake_link.h"
#include "tests/support/timing.h"

namespace {

using fake::Clock;
using fake::empty_read_ms;
using fake::ms_since;

// A listening socket on 127.0.0.1 with a port of the system's choosing. The
// link's connect completes against the backlog, so the test accepts after
// opening and needs no server thread.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(bool listening = true) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (listening && listen(fd, 4) != 0) ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "loopback listener: " << strerror(errno);
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    int accept_one() const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return -1;
        return accept(fd, nullptr, nullptr);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Up to n bytes from the peer side, waiting at most ms for each chunk.
std::string peer_read(int fd, size_t n, int ms = 1000) {
    std::string got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        char buf[4096];
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

void peer_send(int fd, std::string_view bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

std::string as_string(const uint8_t* buf, int n) {
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n > 0 ? n : 0));
}

// The lowest free descriptor, to see that a failed open leaves none behind.
int lowest_free_fd() {
    int fd = dup(0);
    close(fd);
    return fd;
}

class TelnetBase : public ::testing::Test {
   protected:
    void SetUp() override {
        saved = phys_table;
        phys_select(LINK_TELNET);
    }
    void TearDown() override {
        phys_close();
        phys_telnet_set_name(nullptr);  // the address text dies with the test
        phys_table = saved;
    }
    fake::Capture cap;
    phys_ops saved{};
};

// The link connected to a loopback peer, with the default read time-out.
class TelnetLink : public TelnetBase {
   protected:
    void SetUp() override {
        TelnetBase::SetUp();
        ASSERT_GT(server.port, 0);
        address = server.address();
        phys_set_name(address.c_str());
        ASSERT_EQ(phys_open(-1, -1), 0) << cap.err();
        fd = phys_handle();
        peer = server.accept_one();
        ASSERT_GE(peer, 0);
        cap.clear();
    }
    void TearDown() override {
        TelnetBase::TearDown();
        if (peer >= 0) close(peer);
    }
    Listener server;
    std::string address;
    int fd = -1;
    int peer = -1;
};

TEST(TelnetPort, Rule) {
    struct Case {
        const char* address;
        int port;
    };
    const Case cases[] = {
        {"192.168.1.20", 10001},       {"192.168.1.20:23", 23},
        {"192.168.1.20:", 0},          {"192.168.1.20:65535", 65535},
        {"192.168.1.20:65536", 10001}, {"192.168.1.20:99999999999999999999", 10001},
        {"192.168.1.20:2x", 10001},    {"192.168.1.20: 23", 10001},
        {"192.168.1.20:-1", 10001},    {"192.168.1.20:23:5", 10001},
        {"192.168.1.20:0023", 23},
    };
    for (const Case& c : cases) EXPECT_EQ(phys_telnet_port(c.address), c.port) << c.address;
}

TEST_F(TelnetLink, OpenConnectsToThePortAndKeepsTheText) {
    const char* name = nullptr;
    phys_get_name(&name);
    EXPECT_EQ(name, address.c_str());  // a reference, unchanged by the open
    EXPECT_EQ(address, "127.0.0.1:" + std::to_string(server.port));

    phys_close();
    cap.clear();
    EXPECT_EQ(phys_open(-1, -1), 0);
    int again = server.accept_one();
    EXPECT_GE(again, 0);
    EXPECT_EQ(cap.err(), "Opening telnet connection to '" + address +
                             "'...\n"
                             "Telnet connection opened successfully.\n");
    cap.clear();
    EXPECT_EQ(phys_close(), 0);
    EXPECT_EQ(cap.err(), "Closing connection '" + address + "'...\n");
    EXPECT_EQ(phys_handle(), -1);
    EXPECT_EQ(peer_read(again, 1), "");  // the peer sees the connection end
    close(again);
    cap.clear();
    EXPECT_EQ(phys_close(), 0);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(TelnetLink, EscapesAreRemovedOnInput) {
    struct Case {
        std::string sent, delivered;
    };
    const Case cases[] = {
        {"\x41\xFF\xFF\x42", "\x41\xFF\x42"},
        {"\x41\xFF\xF1\x42", "\x41\x42"},
        // A three-byte negotiation: the command pair goes, the option stays.
        {"\xFF\xFB\x01\x43", "\x01\x43"},
        {"\xFF\xFF\xFF\xFF", "\xFF\xFF"},
    };
    for (const Case& c : cases) {
        peer_send(peer, c.sent);
        std::vector<uint8_t> buf(c.delivered.size() + 4);
        int n = static_cast<int>(c.delivered.size());
        EXPECT_EQ(phys_read(fd, buf.data(), n), n) << fake::hex(c.sent);
        EXPECT_EQ(fake::hex(as_string(buf.data(), n)), fake::hex(c.delivered));
    }
    // Nothing left over.
    uint8_t b = 0;
    EXPECT_EQ(phys_read(fd, &b, 1), 0);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(TelnetLink, EscapePairSplitAcrossChunksAndCalls) {
    uint8_t buf[8] = {};
    // Across two chunks of one call: the second half arrives while the call waits.
    peer_send(peer, "\x41\xFF");
    std::thread later([p = peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(p, "\xFF\x42", 2, 0);
    });
    int r = phys_read(fd, buf, 3);
    later.join();
    EXPECT_EQ(r, 3);
    EXPECT_EQ(fake::hex(as_string(buf, r)), fake::hex("\x41\xFF\x42"));

    // Across two calls: the first one times out with the IAC pending.
    peer_send(peer, "\x43\xFF");
    EXPECT_EQ(phys_read(fd, buf, 2), 1);
    EXPECT_EQ(buf[0], 0x43);
    peer_send(peer, "\xFF\x44");
    EXPECT_EQ(phys_read(fd, buf, 2), 2);
    EXPECT_EQ(fake::hex(as_string(buf, 2)), fake::hex("\xFF\x44"));

    // A command split across two calls is dropped.
    peer_send(peer, "\x45\xFF");
    EXPECT_EQ(phys_read(fd, buf, 2), 1);
    peer_send(peer, "\xFD\x46");
    EXPECT_EQ(phys_read(fd, buf, 1), 1);
    EXPECT_EQ(buf[0], 0x46);
}

TEST_F(TelnetLink, WritesDoubleIAC) {
    const uint8_t bytes[] = {0x01, 0xFF, 0x02};
    EXPECT_EQ(phys_write(fd, bytes, 3), 3);
    EXPECT_EQ(fake::hex(peer_read(peer, 4)), fake::hex("\x01\xFF\xFF\x02"));
}

TEST_F(TelnetLink, LargeWriteGrowsTheBuffer) {
    // Far beyond the 256 bytes of the opening buffer, half of them IAC.
    std::vector<uint8_t> data;
    std::string expect;
    for (int i = 0; i < 100000; ++i) {
        uint8_t b = (i % 2) ? 0xFF : static_cast<uint8_t>(i);
        data.push_back(b);
        expect.push_back(static_cast<char>(b));
        if (b == 0xFF) expect.push_back('\xFF');
    }
    std::string received;
    std::thread reader([&] { received = peer_read(peer, expect.size()); });
    int r = phys_write(fd, data.data(), static_cast<int>(data.size()));
    reader.join();
    EXPECT_EQ(r, 100000);
    EXPECT_EQ(received.size(), expect.size());
    EXPECT_TRUE(received == expect);
    // A small write after the big one still works.
    EXPECT_EQ(phys_write(fd, data.data(), 2), 2);
    EXPECT_EQ(fake::hex(peer_read(peer, 3)), fake::hex(expect.substr(0, 3)));
}

TEST_F(TelnetLink, PeerThatCloses) {
    phys_set_timeouts(fd, 5000, -1);
    peer_send(peer, "ab");
    close(peer);
    peer = -1;

    // Reads return at once with what came before the end.
    uint8_t buf[10] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(phys_read(fd, buf, 10), 2);
    EXPECT_EQ(as_string(buf, 2), "ab");
    EXPECT_EQ(phys_read(fd, buf, 10), 0);
    EXPECT_LT(ms_since(t0), 2000);

    // Writes fail with -1 (the first may still be taken by the kernel);
    // the process is not killed by SIGPIPE.
    int r = 0;
    for (int i = 0; i < 50 && r >= 0; ++i) {
        r = phys_write(fd, reinterpret_cast<const uint8_t*>("x"), 1);
        if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(r, -1);
    std::string err = cap.err();
    EXPECT_TRUE(err == std::string("phys_telnet_write: ") + strerror(EPIPE) + "\n" ||
                err == std::string("phys_telnet_write: ") + strerror(ECONNRESET) + "\n")
        << err;
    EXPECT_EQ(phys_handle(), fd);  // the connection stays as it is
}

TEST_F(TelnetLink, ReadTimeOutIsPerWait) {
    int64_t took = empty_read_ms(fd);
    EXPECT_GE(took, 190);
    EXPECT_LE(took, 1500);

    // Bytes every 120 ms keep a 200 ms read going past its time-out.
    std::thread device([p = peer] {
        for (char c = '0'; c <= '5'; ++c) {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            if (send(p, &c, 1, 0) != 1) return;
        }
    });
    uint8_t buf[6] = {};
    int r = phys_read(fd, buf, 6);
    device.join();
    EXPECT_EQ(r, 6);
    EXPECT_EQ(as_string(buf, 6), "012345");
}

TEST_F(TelnetBase, TimeOutOptionBecomesTheReadTimeOut) {
    Listener server;
    std::string address = server.address();
    phys_set_name(address.c_str());
    ASSERT_EQ(phys_open(600, -1), 0) << cap.err();
    int peer = server.accept_one();
    int64_t took = empty_read_ms(phys_handle());
    EXPECT_GE(took, 590);
    EXPECT_LE(took, 3000);
    phys_close();
    close(peer);
}

TEST_F(TelnetBase, AddressUnset) {
    phys_telnet_set_name(nullptr);
    cap.clear();
    int free_fd = lowest_free_fd();
    EXPECT_EQ(phys_open(-1, -1), -1);
    EXPECT_EQ(cap.err(), "Error - connection address unset!\n");
    EXPECT_EQ(phys_handle(), -1);
    EXPECT_EQ(lowest_free_fd(), free_fd);  // no socket was created
}

TEST_F(TelnetBase, ConnectFailuresCloseTheSocket) {
    Listener closed_port(false);  // bound, not listening: connections are refused
    std::string refused = closed_port.address();
    struct Case {
        const char* address;
        std::string report;
    };
    const Case cases[] = {
        {"localhost", std::string("inet_pton: ") + strerror(EINVAL)},
        {"10.0.0.300:23", std::string("inet_pton: ") + strerror(EINVAL)},
        {refused.c_str(), std::string("connect: ") + strerror(ECONNREFUSED)},
    };
    for (const Case& c : cases) {
        phys_set_name(c.address);
        cap.clear();
        int free_fd = lowest_free_fd();
        EXPECT_EQ(phys_open(-1, -1), -1);
        EXPECT_EQ(cap.err(), std::string("Opening telnet connection to '") + c.address + "'...\n" +
                                 c.report + "\nError - Failed to connect '" + c.address +
                                 "', aborting.\n");
        EXPECT_EQ(phys_handle(), -1);
        EXPECT_EQ(lowest_free_fd(), free_fd);
    }
}

TEST_F(TelnetBase, ClosedLinkReadIsAnError) {
    uint8_t b = 0;
    EXPECT_EQ(phys_telnet_read(-1, &b, 1), -1);
    EXPECT_EQ(cap.err(), std::string("phys_telnet_read: ") + strerror(EBADF) + "\n");
}

}  // namespace
