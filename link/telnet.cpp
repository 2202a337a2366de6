// Telnet link: the gateway console over a TCP connection to a host and port
// (see link/address.h for the forms of the address).
//
// The only telnet framing is IAC (0xFF): doubled on output, un-doubled on
// input, and a two-byte command from the peer (IAC and any other byte) is
// dropped. No options are negotiated and no reply is sent. The same
// connection without any framing carries the RFC 2217 link (link/rfc2217.h),
// which negotiates options itself.
#include "link/telnet.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/abort.h"
#include "util/clock.h"
#include "util/stop.h"

namespace kestro {

namespace {

using telnet::IAC;

[[noreturn]] void lost(int err) {
    throw RunAbort::link_lost(strerror(err));
}

// Any other failure of the connection is the end of it too: the system's
// reason in the perror form first, then the run ends as for a closed one.
[[noreturn]] void failed(Reporter& report, const char* call, int err) {
    report.system_error(call, err);
    lost(err);
}

// A socket of one connect attempt, closed again unless the link takes it.
class Socket {
   public:
    Socket(int fd, Reporter& report) : fd_(fd), report_(report) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0 && ::close(fd_) != 0) report_.system_error("phys_telnet_close");
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

   private:
    int fd_;
    Reporter& report_;
};

// What one connect attempt came to: the connected socket, or which call
// failed and its errno.
struct Attempt {
    int socket = -1;
    bool no_socket = false;  // socket() failed, else connect()
    int error = 0;
};

Attempt try_connect(const Endpoint& endpoint, Reporter& report) {
    Socket s(socket(endpoint.address.ss_family, SOCK_STREAM, IPPROTO_TCP), report);
    if (s.get() < 0) return {-1, true, errno};
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) !=
        0) {
        int error = errno;
        return {-1, false, error};
    }
    return {s.release(), false, 0};
}

Failure<LinkError> open_failed(const std::string& address, Reporter& report) {
    report.error(ErrorKind::link, "Failed to connect '%s', aborting.\n", address.c_str());
    return fail(LinkError::open);
}

}  // namespace

void TelnetDecoder::command(uint8_t b) {
    using namespace telnet;
    if (handler_ && b >= WILL && b <= DONT) {
        verb_ = b;
        state_ = State::option;
    } else if (handler_ && b == SB) {
        state_ = State::sb_option;
    } else {
        state_ = State::data;  // a two-byte command: dropped
    }
}

void TelnetDecoder::keep(uint8_t b) {
    if (sb_len_ < sb_.size()) sb_[sb_len_] = b;
    if (++sb_len_ >= subnegotiation_cap) drop(UnendedSubnegotiation::cap);
}

void TelnetDecoder::drop(UnendedSubnegotiation why) {
    state_ = state_ == State::sb_iac ? State::dropped_iac : State::data;
    handler_->subnegotiation_dropped(sb_option_, sb_len_, why);
}

void TelnetDecoder::expire(int32_t now_ms, int limit_ms) {
    if ((state_ == State::sb || state_ == State::sb_iac) &&
        Clock::ms_between(sb_since_, now_ms) > limit_ms)
        drop(UnendedSubnegotiation::time_out);
}

size_t TelnetDecoder::decode(std::span<uint8_t> bytes, int32_t now_ms) {
    using telnet::IAC;
    using telnet::SE;
    size_t out = 0;
    for (uint8_t b : bytes) {
        switch (state_) {
            case State::data:
                if (b == IAC)
                    state_ = State::iac;
                else
                    bytes[out++] = b;
                break;
            case State::iac:
                if (b == IAC) {
                    bytes[out++] = IAC;  // IAC IAC: one data byte 0xFF
                    state_ = State::data;
                } else {
                    command(b);
                }
                break;
            case State::option:
                state_ = State::data;
                handler_->option_command(verb_, b);
                break;
            case State::sb_option:
                sb_option_ = b;
                sb_len_ = 0;
                sb_since_ = now_ms;
                state_ = State::sb;
                break;
            case State::sb:
                if (b == IAC)
                    state_ = State::sb_iac;
                else
                    keep(b);
                break;
            case State::sb_iac:
                if (b == IAC) {
                    state_ = State::sb;
                    keep(IAC);
                } else if (b == SE) {
                    state_ = State::data;
                    handler_->subnegotiation(sb_option_,
                                             std::span(sb_).first(std::min(sb_len_, sb_.size())),
                                             sb_len_ > sb_.size());
                } else {
                    // IAC and a command inside a payload: the peer broke the
                    // subnegotiation off, and the command stands on its own.
                    command(b);
                }
                break;
            case State::dropped_iac:
                if (b == IAC || b == SE)
                    state_ = State::data;
                else
                    command(b);
                break;
        }
    }
    return out;
}

Result<std::unique_ptr<TelnetLink>, LinkError> TelnetLink::open(std::string address,
                                                                int read_timeout_ms,
                                                                Reporter& report, Clock& clock,
                                                                const Resolver& resolve,
                                                                TelnetFraming framing) {
    // The command line refuses a bad address; a caller that skipped that
    // check gets the same refusal here rather than a guess.
    auto parsed = parse_telnet_address(address);
    if (!parsed) {
        if (parsed.error() == AddressError::port)
            report.error(ErrorKind::usage, "invalid port in '%s'\n", address.c_str());
        else
            report.error(ErrorKind::usage, "invalid address '%s'\n", address.c_str());
        return fail(LinkError::open);
    }
    report.info("Opening telnet connection to '%s'...\n", address.c_str());

    Resolution endpoints = resolve(*parsed);
    if (!endpoints) {
        std::string line = "Cannot resolve '" + parsed->host + "': " + endpoints.error().reason;
        report.message(Level::notice, ErrorKind::link, line + "\n");
        return open_failed(address, report);
    }
    // A name may stand for several addresses (IPv6 and IPv4, several
    // gateways behind one name): each is tried in turn, and only the last
    // failure ends the open.
    int s = -1;
    for (size_t i = 0; i < endpoints->size(); i++) {
        const Endpoint& endpoint = (*endpoints)[i];
        Attempt attempt = try_connect(endpoint, report);
        if (attempt.socket >= 0) {
            s = attempt.socket;
            break;
        }
        bool last = i + 1 == endpoints->size() || stop_pending();
        if (!last) {
            report.warn(ErrorKind::link, "%s %s: %s; trying the next address\n",
                        attempt.no_socket ? "socket for" : "connect to",
                        endpoint_text(endpoint).c_str(), strerror(attempt.error));
            continue;
        }
        // The last address fails as a single one always did.
        if (attempt.no_socket) {
            report.error(ErrorKind::link, "Failed to get socket (%i), aborting.\n", attempt.socket);
            return fail(LinkError::open);
        }
        report.system_error("connect", attempt.error);
        return open_failed(address, report);
    }
    if (s < 0) return open_failed(address, report);  // a resolver that gave no address
    // Every write is a whole frame that the device answers before the next one
    // comes, or a short command that must follow the previous one at once:
    // nothing is gained by holding small segments back.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    report.info("Telnet connection opened successfully.\n");
    return std::unique_ptr<TelnetLink>(new TelnetLink(
        std::move(address), s, effective_timeout(read_timeout_ms), framing, report, clock));
}

TelnetLink::~TelnetLink() {
    close();
}

void TelnetLink::close() {
    if (socket_ == -1) return;
    report().info("Closing connection '%s'...\n", address_.c_str());
    shutdown(socket_, SHUT_RDWR);
    int r = ::close(socket_);
    socket_ = -1;
    if (r != 0) report().system_error("phys_telnet_close");
}

IoResult TelnetLink::do_write(std::span<const uint8_t> bytes) {
    if (socket_ == -1) return fail(LinkError::write);
    write_buffer_.clear();
    write_buffer_.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        write_buffer_.push_back(b);
        if (b == IAC && framing_ == TelnetFraming::iac) write_buffer_.push_back(IAC);
    }
    size_t done = 0;
    while (done < write_buffer_.size()) {
        // A peer that has gone must show as a failed write, not end the
        // program with SIGPIPE.
        ssize_t r =
            send(socket_, write_buffer_.data() + done, write_buffer_.size() - done, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) {
                if (in_cleanup()) check_stop();  // a clean-up given up by a signal
                continue;
            }
            if (errno == EPIPE || errno == ECONNRESET) lost(errno);
            failed(report(), "phys_telnet_write", errno);
        }
        done += static_cast<size_t>(r);
    }
    return bytes.size();
}

IoResult TelnetLink::do_read(std::span<uint8_t> buf) {
    if (socket_ < 0) {
        report().system_error("phys_telnet_read", EBADF);
        return fail(LinkError::read);
    }
    // The read time-out counts from the start of the call, whatever the
    // chunks in between held (telnet commands alone bring no data).
    size_t got = rx_.take(buf);
    if (got == buf.size()) return got;  // from the read-ahead, without asking the clock
    const int32_t start = clock().now_ms();
    const uint64_t line_start = line_bytes();
    while (got < buf.size()) {
        if (peer_closed_) {
            if (got > 0) break;
            throw RunAbort::link_lost("the gateway closed the connection");
        }
        if (stop_pending()) break;
        int left = read_timeout_ms_ - clock().elapsed_ms(start);
        // The stop pipe stays readable once a stop came; during the clean-up
        // a wait empties it and goes on (until a signal gives the clean-up up).
        pollfd p[2] = {{socket_, POLLIN, 0}, {stop_wakeup_fd(), POLLIN, 0}};
        int w = poll(p, 2, left < 0 ? 0 : left);
        if (w < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            report().error(ErrorKind::link, "Problems reading: %i!\n", w);
            lost(error);
        }
        if (w == 0) break;        // the read time-out has passed
        if (p[0].revents == 0) {  // the stop pipe woke us
            if (in_cleanup()) consume_stop_wakeups();
            continue;
        }
        ssize_t r = ::read(socket_, rx_.space().data(), rx_.space().size());
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) lost(errno);
            failed(report(), "phys_telnet_read", errno);
        }
        if (r == 0) {
            peer_closed_ = true;
            continue;
        }
        count_line_bytes(static_cast<size_t>(r));
        std::span<uint8_t> chunk = rx_.space().first(static_cast<size_t>(r));
        rx_.filled(framing_ == TelnetFraming::iac ? decoder_.decode(chunk) : chunk.size());
        got += rx_.take(buf.subspan(got));
        if (got < buf.size() && clock().elapsed_ms(start) > read_timeout_ms_) break;
        // A read-ahead's worth of telnet commands and no data: no healthy
        // peer does that. Back to the caller, whose wait has limits of its own.
        if (got == 0 && line_bytes() - line_start >= RxBuffer::capacity) break;
    }
    return got;
}

}  // namespace kestro
