// The RFC 2217 link over the scripted fake: the negotiation's bytes, the
// server's confirmations, refusals and silences (on the virtual clock),
// notifications in the data, and the purge before a transfer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "link/rfc2217.h"
#include "link/telnet.h"
#include "tests/support/fake_link.h"

namespace {

using kestro::ComPortLink;
using kestro::FlowControl;
using kestro::LineSettings;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// The client's request for a line: binary both ways, the option, then the
// five settings.
std::string request(const std::string& speed, int control) {
    return bytes({0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x2C}) +
           bytes({0xFF, 0xFA, 0x2C, 0x01}) + speed + bytes({0xFF, 0xF0}) +
           bytes({0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0}) +
           bytes({0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0}) +
           bytes({0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0}) +
           bytes({0xFF, 0xFA, 0x2C, 0x05, control, 0xFF, 0xF0});
}

// A server's answer to one setting (its code plus 100).
std::string answer(int code, const std::string& value) {
    return bytes({0xFF, 0xFA, 0x2C, code + 100}) + value + bytes({0xFF, 0xF0});
}

// What ser2net 4.3 sends at connect (in front of our request) and in answer
// to it, for 115200 baud with RTS/CTS: its own offers (SGA, ECHO, BINARY),
// DO COM-PORT-OPTION, a modem state notification, then each setting confirmed.
const std::string ser2net_greeting =
    bytes({0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE,
           0x01, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C});
const std::string modem_state = answer(7, bytes({0x00}));  // NOTIFY-MODEMSTATE
std::string confirmations(const std::string& speed, int control) {
    return answer(1, speed) + answer(2, "\x08") + answer(3, "\x01") + answer(4, "\x01") +
           answer(5, bytes({control}));
}
// The declines of the offers in ser2net's greeting: DONT SGA, WONT SGA, DONT ECHO.
const std::string declines = bytes({0xFF, 0xFE, 0x03, 0xFF, 0xFC, 0x03, 0xFF, 0xFE, 0x01});
const std::string speed_115200 = bytes({0x00, 0x01, 0xC2, 0x00});
const std::string purge = bytes({0xFF, 0xFA, 0x2C, 0x0C, 0x03, 0xFF, 0xF0});

class ComPort : public ::testing::Test {
   protected:
    // Starts the link over the fake with what the server sends.
    std::unique_ptr<ComPortLink> start(const std::string& server, LineSettings line = {}) {
        wire.feed(server);
        auto r = ComPortLink::start(wire, nullptr, "rfc2217://gw:7000", line, -1);
        if (!r) return nullptr;
        return std::move(*r);
    }
    std::string err() { return wire.capture.err(); }

    fake::FakeLink wire;
};

TEST_F(ComPort, NegotiationWithAServerThatConfirmsEverything) {
    auto link = start(ser2net_greeting + modem_state + confirmations(speed_115200, 3) + "console>");
    ASSERT_TRUE(link) << err();
    EXPECT_EQ(wire.written, request(speed_115200, 3) + declines);
    EXPECT_EQ(err(),
              "Setting the device server's serial line: 115200 baud, 8N1, flow control "
              "rtscts...\n"
              "Device server's serial line set.\n");
    // No wait beyond the answers, and the data that followed them is kept.
    EXPECT_EQ(wire.clock().elapsed_ms(), 0);
    char data[8];
    auto r = link->read(std::span(reinterpret_cast<uint8_t*>(data), 8));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(data, *r), "console>");
}

// The speed goes out in network order, a 0xFF in it doubled; no flow
// control is control value 1.
TEST_F(ComPort, RequestsForOtherSettings) {
    struct Case {
        LineSettings line;
        std::string speed;
        int control;
    };
    const Case cases[] = {
        {{57600, FlowControl::none}, bytes({0x00, 0x00, 0xE1, 0x00}), 1},
        {{4000000, FlowControl::rtscts}, bytes({0x00, 0x3D, 0x09, 0x00}), 3},
        // Not a rate the command line takes, but the encoding must hold for any.
        {{0x01FFFF00, FlowControl::none}, bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.baud);
        fake::FakeLink w;
        const uint32_t b = c.line.baud;
        const std::string confirmed =
            bytes({static_cast<int>(b >> 24), static_cast<int>(b >> 16 & 0xFF),
                   static_cast<int>(b >> 8 & 0xFF), static_cast<int>(b & 0xFF)});
        std::string doubled;
        for (char ch : confirmed) {
            doubled += ch;
            if (ch == '\xFF') doubled += ch;
        }
        w.feed(bytes({0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C}) +
               confirmations(doubled, c.control));
        auto r = ComPortLink::start(w, nullptr, "rfc2217://gw", c.line, -1);
        ASSERT_TRUE(r) << w.capture.err();
        EXPECT_EQ(w.written, request(c.speed, c.control));
        EXPECT_EQ(w.capture.err().find("Warning"), std::string::npos) << w.capture.err();
    }
}

// Another value than asked, or a refused option: an error that names it,
// the link is not opened and nothing but the negotiation went out.
TEST_F(ComPort, ServerThatSetsOtherValuesOrRefuses) {
    const std::string agree = bytes({0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C});
    struct Case {
        const char* name;
        std::string server;
        std::string error;
    };
    const Case cases[] = {
        {"speed",
         agree + answer(1, bytes({0x00, 0x00, 0x25, 0x80})) + answer(2, "\x08") +
             answer(3, "\x01") + answer(4, "\x01") + answer(5, "\x03"),
         "Error - the device server set its speed to 9600 baud, not 115200 baud (SET-BAUDRATE)\n"},
        {"data size",
         agree + answer(1, speed_115200) + answer(2, "\x07") + answer(3, "\x01") +
             answer(4, "\x01") + answer(5, "\x03"),
         "Error - the device server set its data size to 7, not 8 (SET-DATASIZE)\n"},
        {"parity",
         agree + answer(1, speed_115200) + answer(2, "\x08") + answer(3, "\x02") +
             answer(4, "\x01") + answer(5, "\x03"),
         "Error - the device server set its parity to 2, not 1 (none) (SET-PARITY)\n"},
        {"stop size",
         agree + answer(1, speed_115200) + answer(2, "\x08") + answer(3, "\x01") +
             answer(4, "\x02") + answer(5, "\x03"),
         "Error - the device server set its stop size to 2, not 1 (SET-STOPSIZE)\n"},
        {"flow control",
         agree + answer(1, speed_115200) + answer(2, "\x08") + answer(3, "\x01") +
             answer(4, "\x01") + answer(5, "\x01"),
         "Error - the device server set its flow control to 1 (none), not 3 (RTS/CTS) "
         "(SET-CONTROL)\n"},
        {"option refused", bytes({0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFE, 0x2C}),
         "Error - the device server refuses COM-PORT-OPTION: it cannot set its serial line to "
         "115200 baud, flow control rtscts (a plain telnet address, -x HOST, reaches it without "
         "line settings)\n"},
        {"binary refused",
         bytes({0xFF, 0xFD, 0x00, 0xFF, 0xFC, 0x00}) + agree.substr(6) +
             confirmations(speed_115200, 3),
         "Error - the device server refuses binary mode (TRANSMIT-BINARY) from it: 0xFF and CR "
         "bytes would not pass unchanged\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeLink w;
        w.feed(c.server);
        auto r = ComPortLink::start(w, nullptr, "rfc2217://gw", {}, -1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kestro::LinkError::open);
        const std::string e = w.capture.err();
        EXPECT_NE(e.find(c.error), std::string::npos) << e;
        EXPECT_TRUE(e.ends_with("Error - Failed to set up 'rfc2217://gw', aborting.\n")) << e;
        EXPECT_EQ(w.written, request(speed_115200, 3));
        EXPECT_EQ(w.closes, 1);
    }
}

// Silence is no refusal: after the bound, a warning for each option and
// setting left unanswered, and the run goes on.
TEST_F(ComPort, SilentServerIsWarnedAboutAfterTheBound) {
    auto link = start("");
    ASSERT_TRUE(link) << err();
    EXPECT_EQ(wire.clock().elapsed_ms(), ComPortLink::answer_wait_ms);
    EXPECT_EQ(err(),
              "Setting the device server's serial line: 115200 baud, 8N1, flow control "
              "rtscts...\n"
              "Warning - the device server did not answer WILL TRANSMIT-BINARY within 3000 ms; "
              "going on\n"
              "Warning - the device server did not answer DO TRANSMIT-BINARY within 3000 ms; "
              "going on\n"
              "Warning - the device server did not answer WILL COM-PORT-OPTION within 3000 ms; "
              "going on\n"
              "Warning - the device server did not answer SET-BAUDRATE (speed 115200 baud) "
              "within 3000 ms; going on\n"
              "Warning - the device server did not answer SET-DATASIZE (data size 8) within "
              "3000 ms; going on\n"
              "Warning - the device server did not answer SET-PARITY (parity 1 (none)) within "
              "3000 ms; going on\n"
              "Warning - the device server did not answer SET-STOPSIZE (stop size 1) within "
              "3000 ms; going on\n"
              "Warning - the device server did not answer SET-CONTROL (flow control 3 "
              "(RTS/CTS)) within 3000 ms; going on\n");
    // A server that never took the option is not asked to purge.
    link->before_transfer();
    EXPECT_EQ(wire.written, request(speed_115200, 3));
}

// One answer missing among others that trickle in: the wait runs to its
// bound in virtual time, and only that setting is named.
TEST_F(ComPort, OneSilentSettingAmongAnswers) {
    wire.feed(ser2net_greeting);
    wire.feed_delay(1000);
    wire.feed(answer(1, speed_115200) + answer(2, "\x08") + answer(3, "\x01"));
    wire.feed_delay(500);
    wire.feed(answer(4, "\x01"));
    auto r = ComPortLink::start(wire, nullptr, "rfc2217://gw", {}, -1);
    ASSERT_TRUE(r) << err();
    EXPECT_EQ(wire.clock().elapsed_ms(), ComPortLink::answer_wait_ms);
    const std::string e = err();
    EXPECT_NE(e.find("Warning - the device server did not answer SET-CONTROL (flow control 3 "
                     "(RTS/CTS)) within 3000 ms; going on\n"),
              std::string::npos)
        << e;
    EXPECT_EQ(e.find("SET-BAUDRATE"), std::string::npos) << e;
    EXPECT_EQ(e.find("TRANSMIT-BINARY"), std::string::npos) << e;
}

// Notifications and other subnegotiations anywhere in the data, even cut
// across reads, never reach the reader; doubled 0xFF is one data byte, and
// data 0xFF goes out doubled.
TEST_F(ComPort, NotificationsInTheMiddleOfDataAreTakenOut) {
    auto link = start(ser2net_greeting + confirmations(speed_115200, 3));
    ASSERT_TRUE(link) << err();
    wire.feed("ab");
    wire.feed(answer(6, "\x60"));  // NOTIFY-LINESTATE
    wire.feed("c\xFF");
    wire.feed(
        "\xFF"
        "d" +
        bytes({0xFF, 0xFA, 0x2C}));
    wire.feed(bytes({0x6B, 0x30, 0xFF}));  // NOTIFY-MODEMSTATE, cut before its end
    wire.feed(bytes({0xF0}) + "e" + bytes({0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0}) +  // terminal type
              bytes({0xFF, 0xF1}) +                                                // NOP
              "f");
    std::string got;
    uint8_t buf[16];
    link->set_read_timeout(500);
    auto r = link->read(buf);
    ASSERT_TRUE(r);
    got.assign(reinterpret_cast<char*>(buf), *r);
    EXPECT_EQ(got,
              "abc\xFF"
              "def");

    const size_t before = wire.written.size();
    auto w = link->write(std::string_view("\x01\xFF\x02", 3));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 3u);
    EXPECT_EQ(wire.written.substr(before), bytes({0x01, 0xFF, 0xFF, 0x02}));
    EXPECT_EQ(link->bytes_written(), 3u);
}

// What a read brings, the virtual time when it returned, and whether a
// warning was out by then.
struct Read {
    std::string data;
    int64_t at_ms;
    bool warned;
    bool operator==(const Read&) const = default;
};
void PrintTo(const Read& r, std::ostream* os) {
    *os << '"' << fake::hex(r.data) << "\" at " << r.at_ms << (r.warned ? ", warned" : "");
}

// A server that leaves a subnegotiation open after its answers, the device's
// output swallowed by it: once the subnegotiation has been open longer than
// the link's read time-out (the one it has then), a warning names the server,
// what came so far is dropped, and data goes on. The read that times out
// past it says so, before more comes.
TEST_F(ComPort, SubnegotiationLeftOpenEndsAfterTheReadTimeOut) {
    const std::string unclosed = bytes({0xFF, 0xFA, 0x2C, 0x6B, 0x01});  // NOTIFY-MODEMSTATE
    for (int timeout : {200, 1500}) {
        SCOPED_TRACE(timeout);
        fake::FakeLink w;
        w.feed(ser2net_greeting + confirmations(speed_115200, 3) + unclosed);
        auto r = ComPortLink::start(w, nullptr, "rfc2217://gw:7000", {}, -1);
        ASSERT_TRUE(r) << w.capture.err();
        ComPortLink& link = **r;
        link.set_read_timeout(timeout);
        w.capture.clear();
        // Open exactly the time-out at the end of the first read: not yet past it.
        for (const char* answer : {"abc", "def", "ghi"}) {
            w.feed(answer);
            w.feed_silence();
        }
        std::vector<Read> got;
        for (int i = 0; i < 3; i++) {
            uint8_t buf[16];
            auto n = link.read(buf);
            ASSERT_TRUE(n);
            got.push_back({std::string(reinterpret_cast<char*>(buf), *n), w.clock().elapsed_ms(),
                           !w.capture.err().empty()});
        }
        EXPECT_EQ(got,
                  (std::vector<Read>{
                      {"", timeout, false}, {"", 2 * timeout, true}, {"ghi", 3 * timeout, true}}));
        EXPECT_EQ(w.capture.err(),
                  "Warning - protocol error from the device server 'rfc2217://gw:7000': "
                  "subnegotiation IAC SB 44 still open after the read time-out (" +
                      std::to_string(timeout) + " ms); its 8 bytes are dropped and data goes on\n");
    }
}

// Without a pause the cap ends it: its first 4096 bytes are dropped, and the
// rest is data.
TEST_F(ComPort, SubnegotiationLeftOpenEndsAtTheCap) {
    auto link = start(ser2net_greeting + confirmations(speed_115200, 3));
    ASSERT_TRUE(link) << err();
    wire.capture.clear();
    wire.feed(bytes({0xFF, 0xFA, 0x2C, 0x6B}) + std::string(4095, '.') + "after");
    std::string got;
    uint8_t buf[16];
    for (int i = 0; i < 4 && got.size() < 5; i++) {
        auto n = link->read(buf);
        ASSERT_TRUE(n);
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, "after");
    EXPECT_EQ(err(),
              "Warning - protocol error from the device server 'rfc2217://gw:7000': "
              "subnegotiation IAC SB 44 still open after 4096 bytes; they are dropped and data "
              "goes on\n");
}

// A read with nothing but silence waits for its own time-out on the clock.
TEST_F(ComPort, ReadTimeOutIsTheLinksOwn) {
    auto link = start(ser2net_greeting + confirmations(speed_115200, 3));
    ASSERT_TRUE(link) << err();
    link->set_read_timeout(700);
    const int64_t at = wire.clock().elapsed_ms();
    uint8_t c = 0;
    auto r = link->read_byte(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(wire.clock().elapsed_ms() - at, 700);
}

// A server that took the option gets a purge of both buffers before each
// transfer; the purge's answer, whenever it comes, is taken out of the data.
TEST_F(ComPort, PurgeBeforeEachTransfer) {
    auto link = start(ser2net_greeting + confirmations(speed_115200, 3));
    ASSERT_TRUE(link) << err();
    const size_t before = wire.written.size();
    link->before_transfer();
    link->before_transfer();
    EXPECT_EQ(wire.written.substr(before), purge + purge);
    EXPECT_EQ(link->bytes_written(), 0u);  // no data went out
    wire.feed(answer(12, "\x03") + "\x15");
    uint8_t c = 0;
    auto r = link->read_byte(c);
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, 1u);
    EXPECT_EQ(c, 0x15);
}

// Options the server offers or asks for besides these two are declined once
// each, however often it repeats itself.
TEST_F(ComPort, OtherOptionsAreDeclinedOnce) {
    auto link = start(bytes({0xFF, 0xFD, 0x18, 0xFF, 0xFD, 0x18, 0xFF, 0xFB, 0x05, 0xFF, 0xFB, 0x05,
                             0xFF, 0xFB, 0x2C}) +
                      ser2net_greeting + confirmations(speed_115200, 3));
    ASSERT_TRUE(link) << err();
    EXPECT_EQ(wire.written, request(speed_115200, 3) + bytes({0xFF, 0xFC, 0x18}) +
                                bytes({0xFF, 0xFE, 0x05}) + bytes({0xFF, 0xFE, 0x2C}) + declines);
}

TEST(Rfc2217Address, PrefixSelectsTheLink) {
    EXPECT_EQ(kestro::rfc2217_address("rfc2217://gw17:7000"), "gw17:7000");
    EXPECT_EQ(kestro::rfc2217_address("RFC2217://[::1]"), "[::1]");
    EXPECT_EQ(kestro::rfc2217_address("rfc2217://"), "");
    EXPECT_FALSE(kestro::rfc2217_address("rfc2217:/gw"));
    EXPECT_FALSE(kestro::rfc2217_address("gw17:7000"));
    EXPECT_FALSE(kestro::rfc2217_address("/dev/ttyUSB0"));
}

// The command line: the prefix selects the link with or without -x, the rest
// is checked as a telnet address, and the line settings are allowed on it.
TEST(Rfc2217Options, CommandLine) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        kestro::LinkKind kind;
        uint32_t baud;
    };
    const Case cases[] = {
        {{"-p", "rfc2217://gw17", "p.dax"}, true, kestro::LinkKind::rfc2217, 115200},
        {{"-x", "-p", "rfc2217://[::1]:7000", "--baud", "9600", "p.dax"},
         true,
         kestro::LinkKind::rfc2217,
         9600},
        {{"-p", "rfc2217://gw17:0", "p.dax"}, false, {}, 0},
        {{"-p", "rfc2217://", "p.dax"}, false, {}, 0},
        {{"-x", "-p", "gw17", "--baud", "9600", "p.dax"}, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        kestro::CommandLine cl = kestro::parse_command_line(c.args);
        const bool ran = cl.end == kestro::CommandLine::End::run;
        EXPECT_EQ(ran, c.ok) << cl.error;
        if (!c.ok || !ran) continue;
        EXPECT_EQ(cl.options.link.kind, c.kind);
        EXPECT_EQ(cl.options.link.line.baud, c.baud);
    }
}

}  // namespace
