// The telnet link against a loopback TCP peer that the test plays itself, and
// its two pieces that need no connection: the decoder and the address rule.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/open.h"
#include "link/telnet.h"
#include "tests/support/endless_writer.h"
#include "tests/support/fake_link.h"
#include "tests/support/fds.h"
#include "tests/support/ipv6.h"
#include "tests/support/timing.h"
#include "util/abort.h"
#include "util/clock.h"

namespace {

using fake::Clock;
using fake::empty_read_ms;
using fake::ms_since;
using kestro::LinkError;
using kestro::RunAbort;
using kestro::TelnetLink;

// A listening socket on 127.0.0.1 (or ::1) with a port of the system's
// choosing, or at a given port. The link's connect completes against the
// backlog, so the test accepts after opening and needs no server thread.
struct Listener {
    int fd = -1;
    int port = 0;
    int family = AF_INET;
    explicit Listener(bool listening = true, int family_ = AF_INET, int at_port = 0)
        : family(family_) {
        fd = socket(family, SOCK_STREAM, 0);
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            a6->sin6_port = htons(static_cast<uint16_t>(at_port));
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a4->sin_port = htons(static_cast<uint16_t>(at_port));
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (listening && listen(fd, 4) != 0) ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "loopback listener: " << strerror(errno);
            return;
        }
        port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    int accept_one() const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return -1;
        return accept(fd, nullptr, nullptr);
    }
    std::string address() const {
        return (family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
    }
    // Where the link connects to, as a resolver hands it over.
    kestro::Endpoint endpoint() const {
        kestro::Endpoint e;
        e.length = sizeof e.address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&e.address), &e.length);
        return e;
    }
};

using test_support::has_ipv6_loopback;

// What the system's resolver says about a name that does not resolve, in
// the words of gai_strerror.
std::string resolver_reason(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int r = getaddrinfo(name, "23", &hints, &found);
    if (r == 0) {
        freeaddrinfo(found);
        return "(resolves)";
    }
    return gai_strerror(r);
}

// Waits (at most 2 s) until `n` bytes wait unread on the socket `fd`:
// whether they do.
bool wait_unread(int fd, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        int unread = -1;
        if (ioctl(fd, FIONREAD, &unread) != 0) return false;
        if (unread == n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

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

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(const uint8_t* buf, size_t n) {
    return std::string(reinterpret_cast<const char*>(buf), n);
}

using fake::open_fds;
using fake::opened_since;

// ------------------------------------------------------------ address rule

TEST(TelnetAddress, SplitsHostAndPort) {
    // Port 10001 without one; after the host's colon a decimal number from 1
    // to 65535 (a bad one is reported before a bad host). IPv6 addresses in
    // brackets when a port follows; two colons or more without brackets are
    // an IPv6 address as a whole.
    using kestro::AddressError;
    const AddressError bad_port = AddressError::port;
    const AddressError bad_host = AddressError::host;
    struct Case {
        const char* text;
        std::string host;  // empty: refused with `error`
        int port = 0;
        AddressError error = AddressError::host;
    };
    const std::vector<Case> cases = {
        // IPv4 and names.
        {"192.168.1.20", "192.168.1.20", 10001},
        {"192.168.1.20:23", "192.168.1.20", 23},
        {"192.168.1.20:65535", "192.168.1.20", 65535},
        {"192.168.1.20:1", "192.168.1.20", 1},
        {"192.168.1.20:0023", "192.168.1.20", 23},
        {"gw17.example.net:10001", "gw17.example.net", 10001},
        {"localhost", "localhost", 10001},
        {"gw-17", "gw-17", 10001},
        // Digits and dots are an IPv4 address or nothing.
        {"10.0.0.300:23", "", 0, bad_host},
        {"10.1", "", 0, bad_host},
        {"1.2.3.4.5", "", 0, bad_host},
        // Bad ports, also with a host that is bad as well.
        {"192.168.1.20:", "", 0, bad_port},
        {"192.168.1.20:0", "", 0, bad_port},
        {"192.168.1.20:00", "", 0, bad_port},
        {"192.168.1.20:65536", "", 0, bad_port},
        {"192.168.1.20:99999999999999999999", "", 0, bad_port},
        {"192.168.1.20:2x", "", 0, bad_port},
        {"192.168.1.20: 23", "", 0, bad_port},
        {"192.168.1.20:-1", "", 0, bad_port},
        {":", "", 0, bad_port},
        {":0", "", 0, bad_port},
        {"[::1]:", "", 0, bad_port},
        {"[::1]:0", "", 0, bad_port},
        {"[::1]:65536", "", 0, bad_port},
        {"[nonsense]:x", "", 0, bad_port},
        // Empty hosts.
        {"", "", 0, bad_host},
        {":23", "", 0, bad_host},
        {"[]", "", 0, bad_host},
        {"[]:23", "", 0, bad_host},
        // IPv6 in brackets, with and without a port and a zone.
        {"[::1]:10001", "::1", 10001},
        {"[::1]", "::1", 10001},
        {"[2001:db8::17]:23", "2001:db8::17", 23},
        {"[fe80::1%eth0]:10001", "fe80::1%eth0", 10001},
        {"[fe80::1%2]", "fe80::1%2", 10001},
        {"[::ffff:10.0.0.1]:23", "::ffff:10.0.0.1", 23},
        {"[fe80::1%]:23", "", 0, bad_host},
        {"[%eth0]:23", "", 0, bad_host},
        // Brackets: closed, around IPv6 only, nothing but a port after them.
        {"[::1", "", 0, bad_host},
        {"[::1:23", "", 0, bad_host},
        {"[::1]23", "", 0, bad_host},
        {"[::1]x", "", 0, bad_host},
        {"[::1]]:23", "", 0, bad_host},
        {"[::1][::2]", "", 0, bad_host},
        {"[localhost]:23", "", 0, bad_host},
        {"[10.0.0.1]:23", "", 0, bad_host},
        {"::1]:23", "", 0, bad_host},
        {"gw]:23", "", 0, bad_host},
        {"g[w:23", "", 0, bad_host},
        // Bare IPv6: the whole text is the address, so no port can follow.
        {"::1", "::1", 10001},
        {"::", "::", 10001},
        {"2001:db8::17", "2001:db8::17", 10001},
        {"fe80::1%eth0", "fe80::1%eth0", 10001},
        {"::1:23", "::1:23", 10001},
        {"192.168.1.20:23:5", "", 0, bad_host},
        {"fe80::1%eth0:23", "", 0, bad_host},  // a port without brackets
        {"[fe80::1%eth0:23]", "", 0, bad_host},
        {":::", "", 0, bad_host},
        {"gw17:23:", "", 0, bad_host},
    };
    for (const Case& c : cases) {
        auto r = kestro::parse_telnet_address(c.text);
        if (c.host.empty()) {
            ASSERT_FALSE(r.ok()) << c.text << " gave " << r->host << " port " << r->port;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, (kestro::TelnetAddress{c.host, static_cast<uint16_t>(c.port)})) << c.text;
        }
    }
    // Only the text of the view counts, not what follows it in memory.
    std::string_view cut = std::string_view("192.168.1.20:2345").substr(0, 15);
    auto r = kestro::parse_telnet_address(cut);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->port, 23);
    std::string_view bracket = std::string_view("[::1]:10001").substr(0, 4);  // "[::1"
    EXPECT_FALSE(kestro::parse_telnet_address(bracket).ok());
}

// ------------------------------------------------------------ decoder

TEST(TelnetDecoder, RemovesTheFraming) {
    // Chunks as they arrive, one decoder for all of a case; the data bytes
    // each chunk leaves.
    struct Case {
        const char* name;
        std::vector<std::string> chunks, data;
    };
    const Case cases[] = {
        {"doubled IAC", {"\x41\xFF\xFF\x42"}, {"\x41\xFF\x42"}},
        {"command dropped", {"\x41\xFF\xF1\x42"}, {"\x41\x42"}},
        // A three-byte negotiation: the command pair goes, the option stays.
        {"negotiation", {"\xFF\xFB\x01\x43"}, {"\x01\x43"}},
        {"two doubled IACs", {"\xFF\xFF\xFF\xFF"}, {"\xFF\xFF"}},
        {"plain bytes", {"abc", "", "d"}, {"abc", "", "d"}},
        {"doubled IAC split", {"\x41\xFF", "\xFF\x42"}, {"\x41", "\xFF\x42"}},
        {"command split", {"\x45\xFF", "\xFD\x46"}, {"\x45", "\x46"}},
        {"IAC waits through an empty chunk", {"\xFF", "", "\xFF"}, {"", "", "\xFF"}},
        {"lone IACs pair across chunks",
         {"\xFF", "\xFF", "\xFF", "\xFF"},
         {"", "\xFF", "", "\xFF"}},
        {"odd run of IACs", {"\xFF\xFF\xFF", "\xFF\x30"}, {"\xFF", "\xFF\x30"}},
    };
    for (const Case& c : cases) {
        kestro::TelnetDecoder decoder;
        std::vector<std::string> got;
        for (const std::string& chunk : c.chunks) {
            std::vector<uint8_t> bytes(chunk.begin(), chunk.end());
            size_t n = decoder.decode(bytes);
            EXPECT_LE(n, bytes.size()) << c.name;
            got.push_back(fake::hex(text_of(bytes.data(), std::min(n, bytes.size()))));
        }
        std::vector<std::string> want;
        for (const std::string& d : c.data) want.push_back(fake::hex(d));
        EXPECT_EQ(got, want) << c.name;
    }
}

// Everything a decoder with options hands on, one line each: "C FB 01" for a
// command, "S 2C 6B 00" for a subnegotiation ("X" when cut), "D 2C 4 cap"
// for one given up at the cap ("time-out" past the time).
class OptionLog final : public kestro::TelnetOptionHandler {
   public:
    void option_command(uint8_t verb, uint8_t option) override {
        log.push_back("C " + fake::hex(bytes({verb, option})));
    }
    void subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool cut) override {
        std::string s = bytes({option});
        s.append(payload.begin(), payload.end());
        log.push_back((cut ? "X " : "S ") + fake::hex(s));
    }
    void subnegotiation_dropped(uint8_t option, size_t n,
                                kestro::UnendedSubnegotiation why) override {
        log.push_back("D " + fake::hex(bytes({option})) + " " + std::to_string(n) +
                      (why == kestro::UnendedSubnegotiation::cap ? " cap" : " time-out"));
    }
    static std::string bytes(std::initializer_list<uint8_t> list) {
        return std::string(list.begin(), list.end());
    }
    std::vector<std::string> log;
};

// A subnegotiation ends with IAC SE, at the cap, or once it has been open
// longer than the limit (200 ms here); its bytes never become data. Each
// chunk is decoded as the link does it: expire at its arrival time, then
// decode. The times sit just below the 32-bit wrap of Clock::now_ms, so
// that every case also crosses it.
TEST(TelnetDecoder, SubnegotiationsAreBoundedInLengthAndTime) {
    struct Chunk {
        int at_ms;
        std::string bytes;
    };
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<std::string> data;  // each chunk's data bytes
        std::vector<std::string> log;
    };
    const std::string sb = "\xFF\xFA\x2C";  // IAC SB COM-PORT-OPTION
    const std::string se = "\xFF\xF0";
    const std::string x4095(4095, 'x');
    const Case cases[] = {
        {"closed in time",
         {{0, "a" + sb + "\x6B"}, {200, "\x01" + se + "b"}},
         {"a", "b"},
         {"S 2C 6B 01"}},
        // Open exactly the limit is not yet past it.
        {"open past the limit",
         {{0, "a" + sb + "\x6B\x01"}, {150, "cd"}, {200, "e"}, {201, "fg"}},
         {"a", "", "", "fg"},
         {"D 2C 5 time-out"}},
        {"timed from the option byte",
         {{0, sb.substr(0, 2)}, {500, "\x2C\x6B"}, {700, "z"}, {701, "w"}},
         {"", "", "", "w"},
         {"D 2C 2 time-out"}},
        // A pair begun in the subnegotiation goes with it.
        {"IAC SE after the time-out",
         {{0, sb + "\x6B\xFF"}, {300, "\xF0q"}},
         {"", "q"},
         {"D 2C 1 time-out"}},
        {"IAC IAC after the time-out",
         {{0, sb + "\xFF"}, {300, "\xFFq"}},
         {"", "q"},
         {"D 2C 0 time-out"}},
        {"a command after the time-out stands",
         {{0, sb + "\xFF"}, {300, "\xFB\x01q"}},
         {"", "q"},
         {"D 2C 0 time-out", "C FB 01"}},
        // The next subnegotiation has its own time.
        {"a new one after the time-out",
         {{0, sb + "\x6B"}, {250, "\xFF\xF0" + sb + "\x6C"}, {400, "\x02" + se + "r"}},
         {"", "", "r"},
         {"D 2C 1 time-out", "S 2C 6C 02"}},
        {"under the cap",
         {{0, sb + x4095 + se + "d"}},
         {"d"},
         {"X 2C " + fake::hex(std::string(64, 'x'))}},
        // The cap ends it whatever follows: data, and an IAC SE that comes
        // later is a command.
        {"at the cap",
         {{0, sb + x4095 + "x"}, {0, "data" + se + "e"}},
         {"", "datae"},
         {"D 2C 4096 cap"}},
        // IAC IAC is one payload byte and is never split by the cap.
        {"doubled IAC at the cap",
         {{0, sb + x4095},
          {0, "\xFF"},
          {0,
           "\xFF"
           "d"}},
         {"", "", "d"},
         {"D 2C 4096 cap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptionLog handler;
        kestro::TelnetDecoder decoder(handler);
        std::vector<std::string> got;
        for (const Chunk& chunk : c.chunks) {
            const auto now = static_cast<int32_t>(0x7FFFFF80u + static_cast<uint32_t>(chunk.at_ms));
            decoder.expire(now, 200);
            std::vector<uint8_t> b(chunk.bytes.begin(), chunk.bytes.end());
            size_t n = decoder.decode(b, now);
            got.push_back(fake::hex(text_of(b.data(), n)));
        }
        std::vector<std::string> want;
        for (const std::string& d : c.data) want.push_back(fake::hex(d));
        EXPECT_EQ(got, want);
        EXPECT_EQ(handler.log, c.log);
    }
}

// ------------------------------------------------------------ the link

class TelnetBase : public ::testing::Test {
   protected:
    fake::Capture cap;
    kestro::SystemClock clock;
};

// The link connected to a loopback peer, with the default read time-out;
// `fd` is the socket the link holds.
class TelnetConnected : public TelnetBase {
   protected:
    void SetUp() override {
        ASSERT_GT(server.port, 0);
        address = server.address();
        std::set<int> before = open_fds();
        auto r = TelnetLink::open(address, -1, cap, clock);
        ASSERT_TRUE(r.ok()) << cap.err();
        link = std::move(*r);
        fd = opened_since(before);
        ASSERT_GE(fd, 0);
        peer = server.accept_one();
        ASSERT_GE(peer, 0);
        cap.clear();
    }
    void TearDown() override {
        link.reset();
        if (peer >= 0) close(peer);
    }
    Listener server;
    std::string address;
    std::unique_ptr<TelnetLink> link;
    int fd = -1;
    int peer = -1;
};

TEST_F(TelnetConnected, OpenConnectsToThePortAndKeepsTheText) {
    EXPECT_EQ(link->name(), address);
    EXPECT_EQ(address, "127.0.0.1:" + std::to_string(server.port));
    EXPECT_EQ(link->read_timeout(), 200);

    link->close();
    EXPECT_EQ(cap.err(), "Closing connection '" + address + "'...\n");
    EXPECT_EQ(peer_read(peer, 1), "");  // the peer sees the connection end
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the socket was released
    cap.clear();
    link->close();
    link.reset();
    EXPECT_EQ(cap.err(), "");

    std::set<int> before = open_fds();
    auto r = TelnetLink::open(address, -1, cap, clock);
    ASSERT_TRUE(r.ok());
    int again = server.accept_one();
    EXPECT_GE(again, 0);
    EXPECT_EQ(cap.err(), "Opening telnet connection to '" + address +
                             "'...\n"
                             "Telnet connection opened successfully.\n");
    // A link that is never closed closes itself when it ends.
    cap.clear();
    r->reset();
    EXPECT_EQ(cap.err(), "Closing connection '" + address + "'...\n");
    EXPECT_EQ(peer_read(again, 1), "");
    close(again);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(TelnetConnected, EscapesAreRemovedOnInput) {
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
        std::vector<uint8_t> buf(c.delivered.size());
        auto r = link->read(buf);
        ASSERT_TRUE(r.ok()) << fake::hex(c.sent);
        EXPECT_EQ(*r, c.delivered.size()) << fake::hex(c.sent);
        EXPECT_EQ(fake::hex(text_of(buf.data(), *r)), fake::hex(c.delivered));
    }
    // Nothing left over.
    uint8_t b = 0;
    auto r = link->read_byte(b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(TelnetConnected, EscapePairSplitAcrossChunksAndCalls) {
    uint8_t buf[8] = {};
    auto read_n = [&](size_t n) {
        auto r = link->read(std::span<uint8_t>(buf, n));
        EXPECT_TRUE(r.ok());
        return r.ok() ? text_of(buf, *r) : std::string("<error>");
    };
    // Across two chunks of one call: the device sends the second half once
    // the call has taken the first from the socket and waits for more.
    peer_send(peer, "\x41\xFF");
    ASSERT_TRUE(wait_unread(fd, 2));
    std::atomic<bool> first_taken = false;
    std::thread later([p = peer, f = fd, &first_taken] {
        first_taken = wait_unread(f, 0);
        send(p, "\xFF\x42", 2, 0);
    });
    std::string got = read_n(3);
    later.join();
    EXPECT_TRUE(first_taken) << "the call did not read the first half on its own";
    EXPECT_EQ(fake::hex(got), fake::hex("\x41\xFF\x42"));

    // Across two calls: the first one times out with the IAC pending.
    peer_send(peer, "\x43\xFF");
    EXPECT_EQ(fake::hex(read_n(2)), fake::hex("\x43"));
    peer_send(peer, "\xFF\x44");
    EXPECT_EQ(fake::hex(read_n(2)), fake::hex("\xFF\x44"));

    // A command split across two calls is dropped.
    peer_send(peer, "\x45\xFF");
    EXPECT_EQ(fake::hex(read_n(2)), fake::hex("\x45"));
    peer_send(peer, "\xFD\x46");
    EXPECT_EQ(fake::hex(read_n(1)), fake::hex("\x46"));
}

TEST_F(TelnetConnected, WritesDoubleIAC) {
    const uint8_t bytes[] = {0x01, 0xFF, 0x02};
    auto r = link->write(bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 3u);
    EXPECT_EQ(fake::hex(peer_read(peer, 4)), fake::hex("\x01\xFF\xFF\x02"));
}

TEST_F(TelnetConnected, LargeWriteGrowsTheBuffer) {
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
    auto r = link->write(data);
    reader.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 100000u);
    EXPECT_EQ(received.size(), expect.size());
    EXPECT_TRUE(received == expect);
    // A small write after the big one still works.
    r = link->write(std::span<const uint8_t>(data.data(), 2));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(fake::hex(peer_read(peer, 3)), fake::hex(expect.substr(0, 3)));
}

// What a read brought: the data, or the reason of a lost link.
struct ReadEnd {
    std::string data;
    std::optional<std::string> lost;
};

// Reads `size` bytes at a time until the link is lost or a read times out.
ReadEnd read_until_lost(kestro::Link& link, size_t size) {
    ReadEnd end;
    std::vector<uint8_t> buf(size);
    for (int i = 0; i < 100; ++i) {
        try {
            auto r = link.read(buf);
            if (!r.ok() || *r == 0) break;
            end.data += text_of(buf.data(), *r);
        } catch (const RunAbort& a) {
            EXPECT_EQ(a.kind, RunAbort::Kind::link_lost);
            end.lost = a.detail;
            break;
        }
    }
    return end;
}

TEST_F(TelnetBase, PeerThatGoesAwayIsALostLinkAfterItsData) {
    // The data that came before an orderly close is handed out first, in
    // reads of any size; a reset may take unread data with it, so none is sent.
    struct Case {
        const char* name;
        bool reset;
        std::string sent, delivered;
        size_t read_size;
        std::string reason;
    };
    const std::string closed = "the gateway closed the connection";
    const Case cases[] = {
        {"closed, one byte per read", false, "abc", "abc", 1, closed},
        {"closed, larger reads", false, "ab\xFF\xFF\xFF\xF1z", "ab\xFFz", 10, closed},
        {"closed, nothing sent", false, "", "", 10, closed},
        {"reset", true, "", "", 10, strerror(ECONNRESET)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener server;
        auto r = TelnetLink::open(server.address(), -1, cap, clock);
        ASSERT_TRUE(r.ok()) << cap.err();
        std::unique_ptr<TelnetLink> link = std::move(*r);
        int peer = server.accept_one();
        ASSERT_GE(peer, 0);
        link->set_read_timeout(5000);
        if (!c.sent.empty()) peer_send(peer, c.sent);
        if (c.reset) {
            linger hard{1, 0};  // close with a reset
            ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        }
        close(peer);
        cap.clear();

        auto t0 = Clock::now();
        ReadEnd end = read_until_lost(*link, c.read_size);
        EXPECT_EQ(fake::hex(end.data), fake::hex(c.delivered));
        EXPECT_EQ(end.lost, c.reason);
        EXPECT_LT(ms_since(t0), 2500);  // not a wait for the 5 s time-out
        // Lost it stays, and nothing was reported as a read failure.
        end = read_until_lost(*link, c.read_size);
        EXPECT_EQ(end.data, "");
        EXPECT_TRUE(end.lost.has_value());
        EXPECT_EQ(cap.err(), "");
    }
}

TEST_F(TelnetConnected, WriteToAPeerThatClosedIsALostLink) {
    close(peer);
    peer = -1;
    // The first write may still be taken by the kernel and draws the reset
    // that fails the next; the process is not killed by SIGPIPE.
    std::optional<RunAbort> lost;
    for (int i = 0; i < 3 && !lost; ++i) {
        try {
            auto w = link->write(bytes_of("x"));
            ASSERT_TRUE(w.ok());
            pollfd p{fd, 0, 0};  // waits for the reset to arrive
            poll(&p, 1, 1000);
        } catch (const RunAbort& a) {
            lost = a;
        }
    }
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->kind, RunAbort::Kind::link_lost);
    EXPECT_TRUE(lost->detail == strerror(EPIPE) || lost->detail == strerror(ECONNRESET))
        << lost->detail;
    EXPECT_EQ(cap.err(), "");
    // The connection stays as it is until it is closed.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(link->name(), address);
}

TEST_F(TelnetConnected, ReadTimeOutCountsFromTheStartOfTheCall) {
    int64_t took = empty_read_ms(*link);
    EXPECT_GE(took, 190);
    EXPECT_LE(took, 1500);

    // A byte every 50 ms does not keep a 300 ms read going: it returns at
    // its time-out with what came by then.
    link->set_read_timeout(300);
    const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyz";
    fake::EndlessWriter device(peer, fake::EndlessWriter::Kind::socket, pattern, 50);
    uint8_t buf[36] = {};
    auto t0 = Clock::now();
    auto r = link->read(buf);
    took = ms_since(t0);
    device.stop();
    ASSERT_TRUE(r.ok());
    EXPECT_GE(*r, 1u);
    EXPECT_LT(*r, sizeof buf);
    EXPECT_EQ(text_of(buf, *r), pattern.substr(0, *r));
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 1500);  // the whole buffer would take 1.8 s
}

TEST_F(TelnetConnected, TelnetCommandsAloneBringNoDataButCountAsLineBytes) {
    // IAC NOP pairs as fast as the connection takes them: each read returns
    // no data, well before its long time-out, once a read-ahead's worth of
    // commands came in; the line bytes show them all.
    link->set_read_timeout(5000);
    std::string nops;
    for (int i = 0; i < 256; i++) nops += "\xFF\xF1";
    fake::EndlessWriter device(peer, fake::EndlessWriter::Kind::socket, nops, 0);
    uint64_t before = link->line_bytes();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        uint8_t buf[16] = {};
        auto t0 = Clock::now();
        auto r = link->read(buf);
        int64_t took = ms_since(t0);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 0u);
        EXPECT_LT(took, 4000);
        EXPECT_GE(link->line_bytes() - before, kestro::RxBuffer::capacity);
        before = link->line_bytes();
    }
    device.stop();
    EXPECT_LE(link->line_bytes(), device.written());
}

TEST_F(TelnetConnected, FewTelnetCommandsWaitForTheTimeOut) {
    // A handful of two-byte commands is no data either: the read waits out
    // its time-out, counted from its start.
    link->set_read_timeout(300);
    ASSERT_EQ(::send(peer, "\xFF\xF1\xFF\xF1\xFF\xF1", 6, MSG_NOSIGNAL), 6);
    uint8_t buf[16] = {};
    auto t0 = Clock::now();
    auto r = link->read(buf);
    int64_t took = ms_since(t0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(link->line_bytes(), 6u);
}

TEST_F(TelnetConnected, SetTimeOutMapsNegativeValuesToTheDefault) {
    struct Case {
        int in, out;
    };
    for (const Case& c : {Case{3000, 3000}, Case{-1, 200}, Case{0, 0}, Case{-2, 200}}) {
        link->set_read_timeout(c.in);
        EXPECT_EQ(link->read_timeout(), c.out) << c.in;
    }
}

TEST_F(TelnetConnected, ReadFailureEndsTheLinkAfterItsReport) {
    // The system refuses the read on the link's socket (swapped for /dev/null
    // opened for writing only): the reason is shown in the perror form, and
    // the read ends as a lost link with that reason.
    int saved = dup(fd);
    int write_only = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(write_only, 0);
    ASSERT_EQ(dup2(write_only, fd), fd);
    std::optional<RunAbort> lost;
    try {
        uint8_t b = 0;
        auto r = link->read_byte(b);
        ADD_FAILURE() << "read returned " << kestro::io_code(r);
    } catch (const RunAbort& a) {
        lost = a;
    }
    ASSERT_EQ(dup2(saved, fd), fd);
    close(saved);
    close(write_only);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->kind, RunAbort::Kind::link_lost);
    EXPECT_EQ(lost->detail, strerror(EBADF));
    EXPECT_EQ(cap.err(), std::string("phys_telnet_read: ") + strerror(EBADF) + "\n");

    // The connection itself is as it was.
    peer_send(peer, "ok");
    uint8_t buf[2] = {};
    auto r = link->read(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text_of(buf, *r), "ok");
}

TEST_F(TelnetBase, TimeOutOptionBecomesTheReadTimeOut) {
    // Directly and through open_link, which passes the -t value on.
    for (bool through_open_link : {false, true}) {
        Listener server;
        std::string address = server.address();
        std::unique_ptr<kestro::Link> link;
        if (through_open_link) {
            auto r =
                kestro::open_link({kestro::LinkKind::telnet, address, 600, {}, {}}, cap, clock);
            ASSERT_TRUE(r.ok()) << cap.err();
            link = std::move(*r);
        } else {
            auto r = TelnetLink::open(address, 600, cap, clock);
            ASSERT_TRUE(r.ok()) << cap.err();
            link = std::move(*r);
        }
        int peer = server.accept_one();
        EXPECT_EQ(link->read_timeout(), 600);
        int64_t took = empty_read_ms(*link);
        EXPECT_GE(took, 590) << through_open_link;
        EXPECT_LE(took, 3000) << through_open_link;
        link.reset();
        close(peer);
    }
}

TEST_F(TelnetBase, InvalidAddressIsRefusedBeforeAnySocket) {
    struct Case {
        const char* address;
        const char* message;
    };
    const Case cases[] = {
        {"127.0.0.1:", "invalid port in"},
        {"127.0.0.1:0", "invalid port in"},
        {"127.0.0.1:65536", "invalid port in"},
        {"127.0.0.1:2x", "invalid port in"},
        {"[::1]:0", "invalid port in"},
        {"10.0.0.300:23", "invalid address"},
        {":23", "invalid address"},
        {"[::1", "invalid address"},
        {"[::1]23", "invalid address"},
        {"fe80::1%eth0:23", "invalid address"},
    };
    for (const Case& c : cases) {
        cap.clear();
        std::set<int> before = open_fds();
        auto r = TelnetLink::open(c.address, -1, cap, clock);
        ASSERT_FALSE(r.ok()) << c.address;
        EXPECT_EQ(r.error(), LinkError::open);
        EXPECT_EQ(cap.err(), std::string("Error - ") + c.message + " '" + c.address + "'\n");
        EXPECT_EQ(open_fds(), before) << c.address;
    }
}

TEST_F(TelnetBase, AddressUnset) {
    std::set<int> before = open_fds();
    auto r = kestro::open_link({kestro::LinkKind::telnet, std::nullopt, -1, {}, {}}, cap, clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LinkError::open);
    EXPECT_EQ(cap.err(), "Error - connection address unset!\n");
    EXPECT_EQ(open_fds(), before);  // no socket was created
}

TEST_F(TelnetBase, ConnectFailuresCloseTheSocket) {
    Listener closed_port(false);  // bound, not listening: connections are refused
    std::string refused = closed_port.address();
    struct Case {
        std::string address;
        std::string report;
    };
    const Case cases[] = {
        {refused, std::string("connect: ") + strerror(ECONNREFUSED)},
        // .invalid is reserved: no name under it ever resolves.
        {"nonexistent.invalid:23",
         "Cannot resolve 'nonexistent.invalid': " + resolver_reason("nonexistent.invalid")},
    };
    for (const Case& c : cases) {
        cap.clear();
        std::set<int> before = open_fds();
        auto r = TelnetLink::open(c.address, -1, cap, clock);
        ASSERT_FALSE(r.ok()) << c.address;
        EXPECT_EQ(r.error(), LinkError::open);
        EXPECT_EQ(cap.err(), "Opening telnet connection to '" + c.address + "'...\n" + c.report +
                                 "\nError - Failed to connect '" + c.address + "', aborting.\n");
        EXPECT_EQ(open_fds(), before) << c.address;
    }
}

// A name that stands for several addresses: each failure but the last is a
// warning naming the address, and the next one is tried; the last failure
// ends the open as a single address's would. The resolver is the test's, so
// that the addresses and their order are known.
TEST_F(TelnetBase, EveryAddressOfANameIsTriedInTurn) {
    Listener closed_a(false), closed_b(false);
    Listener server;
    const std::string warn_a = "Warning - connect to " + closed_a.address() + ": " +
                               strerror(ECONNREFUSED) + "; trying the next address\n";
    const std::string warn_b = "Warning - connect to " + closed_b.address() + ": " +
                               strerror(ECONNREFUSED) + "; trying the next address\n";
    const std::string opening = "Opening telnet connection to 'gw17:23'...\n";
    struct Case {
        const char* name;
        std::vector<const Listener*> order;
        int accepted_by = -1;  // which of `order` takes the connection; -1: none
        std::string err;
    };
    const Case cases[] = {
        {"first", {&server, &closed_a}, 0, opening + "Telnet connection opened successfully.\n"},
        {"third",
         {&closed_a, &closed_b, &server},
         2,
         opening + warn_a + warn_b + "Telnet connection opened successfully.\n"},
        {"none",
         {&closed_a, &closed_b},
         -1,
         opening + warn_a + "connect: " + strerror(ECONNREFUSED) +
             "\nError - Failed to connect 'gw17:23', aborting.\n"},
    };
    for (const Case& c : cases) {
        cap.clear();
        std::vector<kestro::Endpoint> endpoints;
        for (const Listener* l : c.order) endpoints.push_back(l->endpoint());
        std::vector<kestro::TelnetAddress> asked;
        auto resolve = [&](const kestro::TelnetAddress& a) -> kestro::Resolution {
            asked.push_back(a);
            return endpoints;
        };
        std::set<int> before = open_fds();
        auto r = TelnetLink::open("gw17:23", -1, cap, clock, resolve);
        EXPECT_EQ(asked, (std::vector<kestro::TelnetAddress>{{"gw17", 23}})) << c.name;
        EXPECT_EQ(cap.err(), c.err) << c.name;
        if (c.accepted_by < 0) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), LinkError::open);
        } else {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ((*r)->name(), "gw17:23");
            int peer = c.order[static_cast<size_t>(c.accepted_by)]->accept_one();
            ASSERT_GE(peer, 0) << c.name;
            ASSERT_TRUE((*r)->write(std::string_view("\xFFok")).ok());
            EXPECT_EQ(peer_read(peer, 4), "\xFF\xFFok") << c.name;
            r->reset();
            close(peer);
        }
        EXPECT_EQ(open_fds(), before) << c.name;  // the failed attempts' sockets too
    }
}

TEST_F(TelnetBase, ResolverFailureIsShownWithItsReason) {
    auto resolve = [](const kestro::TelnetAddress&) -> kestro::Resolution {
        return kestro::fail(kestro::ResolveError{"Temporary failure in name resolution"});
    };
    std::set<int> before = open_fds();
    auto r = TelnetLink::open("gw17.example.net", -1, cap, clock, resolve);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LinkError::open);
    EXPECT_EQ(cap.err(),
              "Opening telnet connection to 'gw17.example.net'...\n"
              "Cannot resolve 'gw17.example.net': Temporary failure in name resolution\n"
              "Error - Failed to connect 'gw17.example.net', aborting.\n");
    EXPECT_EQ(open_fds(), before);
}

TEST_F(TelnetBase, ConnectsOverIpv6Loopback) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
    Listener server(true, AF_INET6);
    ASSERT_GT(server.port, 0);
    const std::string address = server.address();
    EXPECT_EQ(address, "[::1]:" + std::to_string(server.port));
    kestro::stop_wakeup_fd();  // the reads' stop pipe, made on first use, is no leak
    std::set<int> before = open_fds();
    auto r = TelnetLink::open(address, -1, cap, clock);
    ASSERT_TRUE(r.ok()) << cap.err();
    EXPECT_EQ(cap.err(), "Opening telnet connection to '" + address +
                             "'...\n"
                             "Telnet connection opened successfully.\n");
    int peer = server.accept_one();
    ASSERT_GE(peer, 0);
    peer_send(peer, "v\xFF\xFF");
    uint8_t buf[2];
    ASSERT_EQ(io_code((*r)->read(buf)), 2);
    EXPECT_EQ(text_of(buf, 2), "v\xFF");
    r->reset();
    close(peer);
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
