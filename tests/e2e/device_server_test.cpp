// An RFC 2217 device server that breaks the telnet protocol, played by the
// test in front of the simulator's TCP line: the run over it must get
// through, with a warning that names the server.
#include <thread>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

constexpr uint8_t IAC = 0xFF, SB = 0xFA, SE = 0xF0, WILL = 0xFB, DO = 0xFD, COM_PORT = 44;

bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A device server with the Com Port Control option that agrees to the
// link's options, confirms each setting as asked and, right behind the last
// confirmation, opens a subnegotiation that it never closes: IAC SB 44 107 1,
// a modem state notification without its IAC SE, as a server in the field
// sent it. Then it relays the console to the simulator: the link's data with
// 0xFF still doubled (the simulator's TCP line undoes that), its telnet
// commands answered (the purges) or dropped; the simulator's bytes pass
// unchanged.
class UnclosingServer {
   public:
    explicit UnclosingServer(int sim_port) : sim_port_(sim_port) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "device server: " << strerror(errno);
            return;
        }
        port = ntohs(a.sin_port);
        relay_ = std::thread([this] { serve(); });
    }
    ~UnclosingServer() {
        if (relay_.joinable()) {
            static_cast<void>(!write(wake_[1], "x", 1));
            relay_.join();
        }
        for (int fd : {listen_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    UnclosingServer(const UnclosingServer&) = delete;
    UnclosingServer& operator=(const UnclosingServer&) = delete;

    int port = 0;

   private:
    // Waits until `fd` is readable; false when the test ends first.
    bool wait_for(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0)
            if (errno != EINTR) return false;
        return p[1].revents == 0;
    }

    void serve() {
        if (!wait_for(listen_)) return;
        int link = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int sim = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(sim_port_));
        if (link >= 0 && connect(sim, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            relay(link, sim);
        if (link >= 0) close(link);
        close(sim);
    }

    void relay(int link, int sim) {
        for (;;) {
            pollfd p[3] = {{link, POLLIN, 0}, {sim, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[2].revents != 0) return;
            char buf[4096];
            if (p[0].revents != 0) {
                ssize_t n = read(link, buf, sizeof buf);
                if (n <= 0) return;
                std::string to_sim, to_link;
                for (ssize_t i = 0; i < n; i++) take(static_cast<uint8_t>(buf[i]), to_sim, to_link);
                if (!send_all(sim, to_sim) || !send_all(link, to_link)) return;
            }
            if (p[1].revents != 0) {
                ssize_t n = read(sim, buf, sizeof buf);
                if (n <= 0 || !send_all(link, std::string(buf, static_cast<size_t>(n)))) return;
            }
        }
    }

    // One byte from the link, through the telnet rules.
    void take(uint8_t b, std::string& to_sim, std::string& to_link) {
        switch (state_) {
            case State::data:
                if (b == IAC)
                    state_ = State::iac;
                else
                    to_sim += static_cast<char>(b);
                break;
            case State::iac:
                if (b == IAC) {
                    to_sim += "\xFF\xFF";
                    state_ = State::data;
                } else if (b >= WILL) {
                    verb_ = b;
                    state_ = State::option;
                } else if (b == SB) {
                    payload_.clear();
                    state_ = State::sb;
                } else {
                    state_ = State::data;
                }
                break;
            case State::option:
                // Yes to whatever the link asks for or offers.
                if (verb_ == WILL || verb_ == DO)
                    to_link += {static_cast<char>(IAC),
                                static_cast<char>(verb_ == WILL ? DO : WILL), static_cast<char>(b)};
                state_ = State::data;
                break;
            case State::sb:
                if (b == IAC)
                    state_ = State::sb_iac;
                else
                    payload_ += static_cast<char>(b);
                break;
            case State::sb_iac:
                if (b == IAC) {
                    payload_ += static_cast<char>(IAC);
                    state_ = State::sb;
                    break;
                }
                state_ = State::data;
                if (b == SE) answer(to_link);
                break;
        }
    }

    // The confirmation of a Com Port Control command: its code plus 100 and
    // the value asked. After SET-CONTROL's the subnegotiation that stays open.
    void answer(std::string& to_link) {
        if (payload_.size() < 2 || static_cast<uint8_t>(payload_[0]) != COM_PORT) return;
        const uint8_t code = static_cast<uint8_t>(payload_[1]);
        to_link += {static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(COM_PORT),
                    static_cast<char>(code + 100)};
        for (char c : payload_.substr(2)) {
            to_link += c;
            if (static_cast<uint8_t>(c) == IAC) to_link += c;
        }
        to_link += {static_cast<char>(IAC), static_cast<char>(SE)};
        if (code == 5) to_link += "\xFF\xFA\x2C\x6B\x01";
    }

    enum class State { data, iac, option, sb, sb_iac };
    State state_ = State::data;
    uint8_t verb_ = 0;
    std::string payload_;
    int sim_port_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread relay_;
};

// Kept open for good, that subnegotiation would swallow every later byte,
// and the run would end after minutes of retries, blaming the access codes.
// It is dropped once it has been open longer than the read time-out, before
// the console's first answer (only its own 2 bytes go), and discovery finds
// the controller as over any link.
TEST(E2eDeviceServer, SubnegotiationLeftOpenIsDroppedAndTheRunGoesOn) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());
    UnclosingServer server(std::stoi(sim.line().substr(sim.line().rfind(':') + 1)));
    ASSERT_GT(server.port, 0);

    const std::string host = "127.0.0.1:" + std::to_string(server.port);
    const std::string addr = "rfc2217://" + host;
    proc::Result r = run_up({"-p", addr, "-g", "s", kPackage}, dir.path, "", 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        messages_from(r.err, "Setting the device server's serial line"),
        (std::vector<std::string>{
            "Setting the device server's serial line: 115200 baud, 8N1, flow control rtscts...",
            "Device server's serial line set.",
            "Warning - protocol error from the device server '" + addr +
                "': subnegotiation IAC SB 44 still open after the read time-out (200 ms); its 2 "
                "bytes are dropped and data goes on",
            "--- Try ctrl gw-r2", "poll boot ver", "got boot ver", "got early nak",
            "xm: start, 24 blocks, 3000 B", "xm: gw-r2 100%, 3000/3000 B",
            "xm: eot, total retries 0", "xm: gw-r2 done, 3000 B", "found ctrl gw-r2 (GWCa)",
            "Closing connection '" + host + "'..."}));
    EXPECT_TRUE(sim.dump("ctrl_1.bin") == package().ctrl_images.at("gw-r2"))
        << "the controller image differs";
    ASSERT_TRUE(sim.wait_trace("run end"));
    // The console saw the codes and no telnet byte.
    expect_in_order(sim.trace(), {"run 1 start", "code1 ok", "code2 ok", "ctrl-a ctrl-c"});
    EXPECT_FALSE(contains(sim.trace(), "telnet command")) << sim.trace();
}

}  // namespace
