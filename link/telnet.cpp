// Telnet link: the gateway console over a TCP connection to "a.b.c.d[:port]".
//
// The only telnet framing is IAC (0xFF): doubled on output, un-doubled on
// input, and a two-byte command from the peer (IAC and any other byte) is
// dropped. No options are negotiated and no reply is sent.
#include "link/telnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/msg.h"

namespace kestro {

namespace {

constexpr uint8_t IAC = 0xFF;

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

int telnet_port(std::string_view address) {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos) return TelnetLink::default_port;
    int port = 0;
    for (char c : address.substr(colon + 1)) {
        if (c < '0' || c > '9') return TelnetLink::default_port;
        port = port * 10 + (c - '0');
        if (port >= 65536) return TelnetLink::default_port;
    }
    return port;
}

Result<std::unique_ptr<TelnetLink>, LinkError> TelnetLink::open(std::string address,
                                                                int read_timeout_ms) {
    msg_info("Opening telnet connection to '%s'...\n", address.c_str());

    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) {
        msg_error("Failed to get socket (%i), aborting.\n", s);
        return fail(LinkError::open);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(telnet_port(address)));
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

IoResult TelnetLink::write(std::span<const uint8_t> bytes) {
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
            report_errno("phys_telnet_write");
            return fail(LinkError::write);
        }
        done += static_cast<size_t>(r);
    }
    return bytes.size();
}

IoResult TelnetLink::read(std::span<uint8_t> buf) {
    if (socket_ < 0 || socket_ >= FD_SETSIZE) {
        errno = EBADF;
        report_errno("phys_telnet_read");
        return fail(LinkError::read);
    }
    size_t got = 0;
    while (got < buf.size()) {
        int ms = read_timeout_ms_;
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        int w = select(socket_ + 1, &readable, nullptr, nullptr, &tv);
        if (w == 0) return got;
        if (w < 0) {
            msg_error("Problems reading: %i!\n", w);
            continue;
        }
        ssize_t r = ::read(socket_, buf.data() + got, buf.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            report_errno("phys_telnet_read");
            return fail(LinkError::read);
        }
        if (r == 0) return got;  // the peer closed the connection
        got += decoder_.decode(buf.subspan(got, static_cast<size_t>(r)));
    }
    return got;
}

}  // namespace kestro
