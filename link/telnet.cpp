// Telnet link: the gateway console over a TCP connection to "a.b.c.d[:port]".
//
// The only telnet framing is IAC (0xFF): doubled on output, un-doubled on
// input, and a two-byte command from the peer (IAC and any other byte) is
// dropped. No options are negotiated and no reply is sent.
#include "link/telnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/abort.h"
#include "util/clock.h"
#include "util/msg.h"
#include "util/stop.h"

namespace kestro {

namespace {

constexpr uint8_t IAC = 0xFF;

[[noreturn]] void lost(int err) {
    throw RunAbort::link_lost(strerror(err));
}

// The socket is closed again after a failed connect.
Failure<LinkError> open_failed(int s, const std::string& address) {
    if (::close(s) != 0) report_errno("phys_telnet_close");
    msg_error("Failed to connect '%s', aborting.\n", address.c_str());
    return fail(LinkError::open);
}

}  // namespace

size_t TelnetDecoder::decode(std::span<uint8_t> bytes) {
    size_t out = 0;
    for (uint8_t b : bytes) {
        if (escape_pending_) {
            if (b == IAC) bytes[out++] = IAC;  // IAC IAC: one data byte 0xFF
            escape_pending_ = false;           // else a command: dropped
        } else if (b == IAC) {
            escape_pending_ = true;
        } else {
            bytes[out++] = b;
        }
    }
    return out;
}

std::optional<int> telnet_port(std::string_view address) {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos) return TelnetLink::default_port;
    std::string_view text = address.substr(colon + 1);
    if (text.empty()) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    return port;
}

Result<std::unique_ptr<TelnetLink>, LinkError> TelnetLink::open(std::string address,
                                                                int read_timeout_ms) {
    // The command line refuses a bad port; a caller that skipped that check
    // gets the same refusal here rather than another port.
    std::optional<int> port = telnet_port(address);
    if (!port) {
        msg_error("invalid port in '%s'\n", address.c_str());
        return fail(LinkError::open);
    }
    msg_info("Opening telnet connection to '%s'...\n", address.c_str());

    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) {
        msg_error("Failed to get socket (%i), aborting.\n", s);
        return fail(LinkError::open);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(*port));
    std::string host = address.substr(0, address.find(':'));
    int r = inet_pton(AF_INET, host.c_str(), &peer.sin_addr);
    if (r != 1) {
        // inet_pton leaves errno alone for text that is no address.
        if (r == 0) errno = EINVAL;
        report_errno("inet_pton");
        return open_failed(s, address);
    }
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        report_errno("connect");
        return open_failed(s, address);
    }
    // Every write is a whole frame that the device answers before the next one
    // comes, or a short command that must follow the previous one at once:
    // nothing is gained by holding small segments back.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    msg_info("Telnet connection opened successfully.\n");
    return std::unique_ptr<TelnetLink>(
        new TelnetLink(std::move(address), s, effective_timeout(read_timeout_ms)));
}

TelnetLink::~TelnetLink() {
    close();
}

void TelnetLink::close() {
    if (socket_ == -1) return;
    msg_info("Closing connection '%s'...\n", address_.c_str());
    shutdown(socket_, SHUT_RDWR);
    int r = ::close(socket_);
    socket_ = -1;
    if (r != 0) report_errno("phys_telnet_close");
}

IoResult TelnetLink::do_write(std::span<const uint8_t> bytes) {
    if (socket_ == -1) return fail(LinkError::write);
    write_buffer_.clear();
    write_buffer_.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        write_buffer_.push_back(b);
        if (b == IAC) write_buffer_.push_back(IAC);
    }
    size_t done = 0;
    while (done < write_buffer_.size()) {
        // A peer that has gone must show as a failed write, not end the
        // program with SIGPIPE.
        ssize_t r =
            send(socket_, write_buffer_.data() + done, write_buffer_.size() - done, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET) lost(errno);
            report_errno("phys_telnet_write");
            return fail(LinkError::write);
        }
        done += static_cast<size_t>(r);
    }
    return bytes.size();
}

IoResult TelnetLink::do_read(std::span<uint8_t> buf) {
    if (socket_ < 0) {
        errno = EBADF;
        report_errno("phys_telnet_read");
        return fail(LinkError::read);
    }
    // The read time-out counts from the start of the call, whatever the
    // chunks in between held (telnet commands alone bring no data).
    size_t got = rx_.take(buf);
    if (got == buf.size()) return got;  // from the read-ahead, without asking the clock
    const int32_t start = now_ms();
    const uint64_t line_start = line_bytes();
    while (got < buf.size()) {
        if (peer_closed_) {
            if (got > 0) break;
            throw RunAbort::link_lost("the gateway closed the connection");
        }
        if (stop_pending()) break;
        int left = read_timeout_ms_ - elapsed_ms(start);
        // The stop pipe stays readable once a stop came: not watched during the clean-up.
        pollfd p[2] = {{socket_, POLLIN, 0}, {stop_wakeup_fd(), POLLIN, 0}};
        int w = poll(p, in_cleanup() ? 1 : 2, left < 0 ? 0 : left);
        if (w < 0) {
            if (errno == EINTR) continue;
            msg_error("Problems reading: %i!\n", w);
            return fail(LinkError::read);
        }
        if (w == 0) break;                // the read time-out has passed
        if (p[0].revents == 0) continue;  // the stop pipe woke us
        ssize_t r = ::read(socket_, rx_.space().data(), rx_.space().size());
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) lost(errno);
            report_errno("phys_telnet_read");
            return fail(LinkError::read);
        }
        if (r == 0) {
            peer_closed_ = true;
            continue;
        }
        count_line_bytes(static_cast<size_t>(r));
        rx_.filled(decoder_.decode(rx_.space().first(static_cast<size_t>(r))));
        got += rx_.take(buf.subspan(got));
        if (got < buf.size() && elapsed_ms(start) > read_timeout_ms_) break;
        // A read-ahead's worth of telnet commands and no data: no healthy
        // peer does that. Back to the caller, whose wait has limits of its own.
        if (got == 0 && line_bytes() - line_start >= RxBuffer::capacity) break;
    }
    return got;
}

}  // namespace kestro
