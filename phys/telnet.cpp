// Telnet link: the gateway console over a TCP connection to "a.b.c.d[:port]".
//
// The only telnet framing is IAC (0xFF): doubled on output, un-doubled on
// input, and a two-byte command from the peer (IAC and any other byte) is
// dropped. No options are negotiated and no reply is sent.
#include "phys/telnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/msg.h"

namespace {

enum { TELNET_DEFAULT_PORT = 10001, TELNET_MIN_WRITE_BUFFER = 256 };
constexpr uint8_t IAC = 0xFF;

const char* telnet_address = nullptr;
int telnet_socket = -1;
int telnet_read_timeout_ms = PHYS_DEFAULT_TIMEOUT_MS;
// An IAC ended the last chunk; its partner comes with the next one.
bool telnet_escape_pending = false;
uint8_t* telnet_write_buffer = nullptr;
size_t telnet_write_capacity = 0;

// Removes the telnet escapes from a received chunk in place; returns the
// number of data bytes left.
int telnet_unescape(uint8_t* bytes, int len) {
    int out = 0;
    for (int i = 0; i < len; ++i) {
        uint8_t b = bytes[i];
        if (telnet_escape_pending) {
            if (b == IAC) bytes[out++] = IAC;  // IAC IAC: one data byte 0xFF
            telnet_escape_pending = false;     // else a command: dropped
        } else if (b == IAC) {
            telnet_escape_pending = true;
        } else {
            bytes[out++] = b;
        }
    }
    return out;
}

// The socket is closed again after a failed connect.
int telnet_open_failed() {
    if (close(telnet_socket) != 0) phys_report_errno("phys_telnet_close");
    telnet_socket = -1;
    msg_error("Failed to connect '%s', aborting.\n", telnet_address);
    return -1;
}

}  // namespace

int phys_telnet_port(const char* address) {
    const char* colon = strchr(address, ':');
    if (!colon) return TELNET_DEFAULT_PORT;
    int port = 0;
    for (const char* p = colon + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return TELNET_DEFAULT_PORT;
        port = port * 10 + (*p - '0');
        if (port >= 65536) return TELNET_DEFAULT_PORT;
    }
    return port;
}

int phys_telnet_open(int read_timeout_ms, int) {
    if (telnet_write_capacity < TELNET_MIN_WRITE_BUFFER) {
        void* p = realloc(telnet_write_buffer, TELNET_MIN_WRITE_BUFFER);
        if (!p) {
            msg_error("alloc failed");
            return -1;
        }
        telnet_write_buffer = static_cast<uint8_t*>(p);
        telnet_write_capacity = TELNET_MIN_WRITE_BUFFER;
    }
    if (!telnet_address) {
        msg_error("connection address unset!\n");
        return -1;
    }
    msg_info("Opening telnet connection to '%s'...\n", telnet_address);

    int s = socket(AF_INET, SOCK_STREAM, 6 /* TCP */);
    if (s < 0) {
        msg_error("Failed to get socket (%i), aborting.\n", s);
        return -1;
    }
    telnet_socket = s;

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(phys_telnet_port(telnet_address)));
    // The address text is the caller's: convert a copy of its host part.
    const char* colon = strchr(telnet_address, ':');
    std::string host = colon ? std::string(telnet_address, colon) : std::string(telnet_address);
    int r = inet_pton(AF_INET, host.c_str(), &peer.sin_addr);
    if (r != 1) {
        // inet_pton leaves errno alone for text that is no address.
        if (r == 0) errno = EINVAL;
        phys_report_errno("inet_pton");
        return telnet_open_failed();
    }
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        phys_report_errno("connect");
        return telnet_open_failed();
    }
    // Every write is a whole frame that the device answers before the next one
    // comes, or a short command that must follow the previous one at once:
    // nothing is gained by holding small segments back.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    msg_info("Telnet connection opened successfully.\n");
    telnet_read_timeout_ms = read_timeout_ms;
    return 0;
}

int phys_telnet_handle() {
    return telnet_socket;
}

int phys_telnet_close() {
    free(telnet_write_buffer);
    telnet_write_buffer = nullptr;
    telnet_write_capacity = 0;
    if (telnet_socket == -1) return 0;
    msg_info("Closing connection '%s'...\n", telnet_address);
    shutdown(telnet_socket, SHUT_RDWR);
    int r = close(telnet_socket);
    telnet_socket = -1;
    if (r != 0) {
        phys_report_errno("phys_telnet_close");
        return -1;
    }
    return 0;
}

int phys_telnet_set_timeouts(int, int read_timeout_ms, int) {
    telnet_read_timeout_ms = read_timeout_ms;
    return 0;
}

int phys_telnet_write(int handle, const uint8_t* bytes, int n) {
    if (n < 0) return -1;
    size_t need = 2 * static_cast<size_t>(n);
    if (need > telnet_write_capacity) {
        size_t size = (need + 255) / 256 * 256;
        void* p = realloc(telnet_write_buffer, size);
        if (!p) {
            msg_error("alloc failed");
            return -1;
        }
        telnet_write_buffer = static_cast<uint8_t*>(p);
        telnet_write_capacity = need;
    }
    size_t m = 0;
    for (int i = 0; i < n; ++i) {
        telnet_write_buffer[m++] = bytes[i];
        if (bytes[i] == IAC) telnet_write_buffer[m++] = IAC;
    }
    size_t done = 0;
    while (done < m) {
        // A peer that has gone must show as a failed write, not end the
        // program with SIGPIPE.
        ssize_t r = send(handle, telnet_write_buffer + done, m - done, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            phys_report_errno("phys_telnet_write");
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return n;
}

int phys_telnet_read(int handle, uint8_t* buf, int n) {
    if (handle < 0 || handle >= FD_SETSIZE) {
        errno = EBADF;
        phys_report_errno("phys_telnet_read");
        return -1;
    }
    int got = 0;
    while (got < n) {
        // A negative time-out (only -2 can get here) polls without waiting.
        int ms = telnet_read_timeout_ms < 0 ? 0 : telnet_read_timeout_ms;
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(handle, &readable);
        int w = select(handle + 1, &readable, nullptr, nullptr, &tv);
        if (w == 0) return got;
        if (w < 0) {
            msg_error("Problems reading: %i!\n", w);
            continue;
        }
        ssize_t r = read(handle, buf + got, static_cast<size_t>(n - got));
        if (r < 0) {
            if (errno == EINTR) continue;
            phys_report_errno("phys_telnet_read");
            return -1;
        }
        if (r == 0) return got;  // the peer closed the connection
        got += telnet_unescape(buf + got, static_cast<int>(r));
    }
    return got;
}

int phys_telnet_set_name(const char* name) {
    telnet_address = name;
    msg_info("Set telnet address '%s'.\n", name ? name : "");
    return 0;
}

int phys_telnet_get_name(const char** name) {
    *name = telnet_address;
    return 0;
}

const phys_ops phys_telnet_ops = {
    phys_telnet_open,  phys_telnet_handle, phys_telnet_close,    phys_telnet_set_timeouts,
    phys_telnet_write, phys_telnet_read,   phys_telnet_set_name, phys_telnet_get_name,
};
