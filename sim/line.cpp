#include "sim/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sim/trace.h"

namespace {

void set_nonblock(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string sys_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Bytes written in one flush at most, so that a flood the peer reads as fast
// as it comes still lets the main loop see signals and input.
constexpr size_t kFlushBudget = 65536;
constexpr size_t kStreamPiece = 4096;
// Line time that one batch of paced output spans at most; and bytes looked at
// to find a batch's end.
constexpr int64_t kBatchNs = 1000000;
constexpr size_t kBatchScan = 4096;

void stream_reset(sim_line* l) {
    l->stream_more = nullptr;
    l->stream_queued = false;
    l->stream_sent = 0;
}

// Queues the stream's next bytes once the queue has run empty. A byte of a
// slow stream that is late does not make the next one early.
bool stream_refill(sim_line* l, int64_t now) {
    if (!l->stream_more) return false;
    size_t want = l->stream_every_ns > 0 ? 1 : kStreamPiece;
    std::string piece = l->stream_more(want);
    if (piece.empty()) return false;
    int64_t at = l->stream_next;
    if (l->stream_every_ns > 0) {
        at = std::max(at, now);
        l->stream_next = at + l->stream_every_ns;
    }
    for (char c : piece) l->out_q.emplace_back(at, static_cast<uint8_t>(c));
    l->stream_queued = true;
    return true;
}

bool is_loopback(const sockaddr* a) {
    if (a->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
    if (a->sa_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24 == 127;
    return false;
}

// "127.0.0.1:PORT", or "[::1]:PORT" for IPv6: what kestro_up -x -p takes.
std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a6->sin6_port));
    }
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a4->sin_port));
}

// When to write the next batch of queued bytes: unpaced, when the first is
// due; paced, when the last byte due within kBatchNs of the first is.
int64_t next_batch(const sim_line* l) {
    if (l->out_q.empty()) return INT64_MAX;
    int64_t t = l->out_free, first = -1, last = 0;
    size_t looked = 0;
    for (const auto& [nb, c] : l->out_q) {
        if (l->byte_ns <= 0) return nb;
        int64_t due = std::max(nb, t) + l->byte_ns;
        if (first < 0) first = due;
        if (due - first > kBatchNs || ++looked > kBatchScan) break;
        last = t = due;
    }
    return last;
}

// Reads what the peer sent into `buf` and sets `*at` to when it arrived: on
// TCP the kernel's receive time of the data (SO_TIMESTAMPNS, on the
// real-time clock, taken as a time ago), so that a read that comes late does
// not make the bytes late; `now` otherwise. The time ago is a difference of
// two wall-clock readings, which a step of the wall clock between them would
// make up to hours long: the arrival is kept between `floor` (when the line
// was last read to the end, so nothing read now came earlier) and `now`.
ssize_t read_stamped(const sim_line* l, uint8_t* buf, size_t size, int64_t floor, int64_t now,
                     int64_t* at) {
    *at = now;
    if (l->kind != sim_line::TCP) return read(l->fd, buf, size);
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(l->fd, &m, 0);
    for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec received, real;
        std::memcpy(&received, CMSG_DATA(c), sizeof received);
        clock_gettime(CLOCK_REALTIME, &real);
        int64_t ago =
            (real.tv_sec - received.tv_sec) * 1000000000 + (real.tv_nsec - received.tv_nsec);
        *at = std::clamp(sim_now_ns() - std::max<int64_t>(0, ago), std::min(floor, now), now);
    }
    return n;
}

// The rates a serial peer may set on the pseudo-terminal, by their constants.
struct Rate {
    speed_t constant;
    long baud;
};
constexpr Rate rates[] = {
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

// The speed the peer set on its side of the pseudo-terminal (the master
// shows the slave's settings), traced when it differs from the last one: a
// test sees that a bridge in front of the line set what it was asked to.
void trace_line_speed(sim_line* l) {
    termios t{};
    if (tcgetattr(l->fd, &t) != 0) return;
    long baud = 0;
    for (const Rate& r : rates)
        if (r.constant == cfgetospeed(&t)) baud = r.baud;
    if (baud == l->line_baud) return;
    l->line_baud = baud;
    sim_trace(l->trace, "line speed %ld baud, %s", baud,
              (t.c_cflag & CRTSCTS) ? "rtscts" : "no flow control");
}

}  // namespace

bool sim_line_open_pty(sim_line* l, std::string* err) {
    l->kind = sim_line::PTY;
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        *err = sys_error("posix_openpt");
        if (m >= 0) close(m);
        return false;
    }
    const char* path = ptsname(m);
    if (!path) {
        *err = sys_error("ptsname");
        close(m);
        return false;
    }
    l->name = path;
    // Raw mode for both directions: no echo, no line editing, no CR/LF
    // translation, 8 bits. The settings stay with the terminal while the
    // master is open, also across the peer's opens and closes.
    int s = open(path, O_RDWR | O_NOCTTY);
    if (s < 0) {
        *err = sys_error(path);
        close(m);
        return false;
    }
    termios t{};
    if (tcgetattr(s, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        tcsetattr(s, TCSANOW, &t);
    }
    close(s);  // from now on the master sees a hang-up while no peer has it open
    set_nonblock(m);
    l->fd = m;
    return true;
}

bool sim_line_open_tcp(sim_line* l, const std::string& host, int port, std::string* err) {
    l->kind = sim_line::TCP;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int r = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (r != 0) {
        *err = host + ": " + gai_strerror(r);
        return false;
    }
    // The first loopback address of the host that takes the socket: the
    // simulator is never reachable from another machine.
    *err = host + ": not a loopback address";
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (!is_loopback(a->ai_addr)) continue;
        int s = socket(a->ai_family, SOCK_STREAM, 0);
        if (s < 0) {
            *err = sys_error("socket");
            continue;
        }
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, a->ai_addr, a->ai_addrlen) != 0 || listen(s, 4) != 0) {
            *err = sys_error("bind");
            close(s);
            continue;
        }
        sockaddr_storage at{};
        socklen_t len = sizeof at;
        getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
        set_nonblock(s);
        l->listen_fd = s;
        l->name = address_text(at);
        freeaddrinfo(found);
        return true;
    }
    freeaddrinfo(found);
    return false;
}

bool sim_line_poll_peer(sim_line* l) {
    if (l->kind == sim_line::PTY) {
        if (l->fd < 0) return false;
        pollfd p{l->fd, POLLIN, 0};
        if (poll(&p, 1, 0) < 0 || (p.revents & POLLHUP)) return false;
        l->connected = true;
    } else {
        int c = accept(l->listen_fd, nullptr, nullptr);
        if (c < 0) return false;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(c, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        set_nonblock(c);
        l->fd = c;
        l->connected = true;
        l->read_ns = sim_now_ns();
    }
    l->in_q.clear();
    l->out_q.clear();
    l->ff_pending = false;
    l->out_blocked = false;
    l->in_free = l->out_free = 0;
    stream_reset(l);
    return true;
}

bool sim_line_read(sim_line* l, int64_t now) {
    uint8_t buf[4096];
    const int64_t floor = l->read_ns;
    l->read_ns = now;
    for (;;) {
        int64_t arrived;
        ssize_t n = read_stamped(l, buf, sizeof buf, floor, now, &arrived);
        if (n > 0) {
            if (l->kind == sim_line::TCP) {
                // Acknowledge at once, as a serial line would take the bytes:
                // no delayed ACK that holds back the peer's next small write.
                int one = 1;
                setsockopt(l->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
            l->bytes_in += n;
            if (l->kind == sim_line::PTY) trace_line_speed(l);
            for (ssize_t i = 0; i < n; i++) {
                int64_t at = arrived;
                if (l->byte_ns > 0) {
                    at = std::max(arrived, l->in_free) + l->byte_ns;
                    l->in_free = at;
                }
                l->in_q.emplace_back(at, buf[i]);
            }
            if (static_cast<size_t>(n) < sizeof buf) return true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;  // EOF on TCP, EIO on the master once the slave is closed
    }
}

void sim_line_send(sim_line* l, const std::string& bytes, int64_t not_before) {
    if (!l->connected) return;
    for (char c : bytes) {
        uint8_t b = static_cast<uint8_t>(c);
        l->out_q.emplace_back(not_before, b);
        if (b == 0xFF && l->kind == sim_line::TCP) l->out_q.emplace_back(not_before, b);
    }
}

bool sim_line_next_byte(sim_line* l, int64_t now, uint8_t* b, int64_t* at) {
    while (!l->in_q.empty() && l->in_q.front().first <= now) {
        auto [t, c] = l->in_q.front();
        l->in_q.pop_front();
        if (!l->undouble_in) {
            *b = c;
            *at = t;
            return true;
        }
        if (l->ff_pending) {
            l->ff_pending = false;
            if (c == 0xFF) {
                *b = c;
                *at = t;
                return true;
            }
            if (l->kind == sim_line::TCP) {
                sim_trace(l->trace, "telnet command 0xFF 0x%02X dropped", c);
                continue;
            }
            // A lone 0xFF on the serial line: the sender did not double it.
            sim_trace(l->trace, "lone 0xFF before 0x%02X", c);
            l->in_q.emplace_front(t, c);  // delivered as it is on the next call
            *b = 0xFF;
            *at = t;
            return true;
        }
        if (c == 0xFF) {
            l->ff_pending = true;
            continue;
        }
        *b = c;
        *at = t;
        return true;
    }
    return false;
}

void sim_line_stream(sim_line* l, std::function<std::string(size_t max)> more, int64_t start,
                     int64_t every_ns) {
    if (!l->connected) return;
    l->stream_more = std::move(more);
    l->stream_next = start;
    l->stream_every_ns = every_ns;
}

int64_t sim_line_flush(sim_line* l, int64_t now, bool* ok) {
    *ok = true;
    uint8_t buf[4096];
    size_t budget = kFlushBudget;
    while (!l->out_q.empty() || stream_refill(l, now)) {
        size_t n = 0;
        int64_t free_at = l->out_free;
        for (const auto& [nb, c] : l->out_q) {
            int64_t due = nb;
            if (l->byte_ns > 0) due = std::max(nb, free_at) + l->byte_ns;
            if (due > now || n == sizeof buf) break;
            buf[n++] = c;
            free_at = due;
        }
        if (n == 0) return next_batch(l);
        ssize_t w = write(l->fd, buf, n);
        if (w < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                l->out_blocked = true;
                return INT64_MAX;
            }
            *ok = false;
            return INT64_MAX;
        }
        l->out_blocked = static_cast<size_t>(w) < n;
        l->bytes_out += w;
        if (l->stream_queued) l->stream_sent += w;
        // Keep the line clock of the bytes that actually left.
        int64_t t = l->out_free;
        for (ssize_t i = 0; i < w; i++) {
            int64_t nb = l->out_q.front().first;
            if (l->byte_ns > 0) t = std::max(nb, t) + l->byte_ns;
            l->out_q.pop_front();
        }
        if (l->byte_ns > 0) l->out_free = t;
        if (l->out_blocked) return INT64_MAX;
        budget -= std::min(budget, static_cast<size_t>(w));
        if (budget == 0) return now;
    }
    return INT64_MAX;
}

void sim_line_disconnect(sim_line* l) {
    if (l->kind == sim_line::TCP && l->fd >= 0) {
        shutdown(l->fd, SHUT_RDWR);
        close(l->fd);
        l->fd = -1;
    }
    l->connected = false;
    l->in_q.clear();
    l->out_q.clear();
    stream_reset(l);
}

void sim_line_close(sim_line* l) {
    sim_line_disconnect(l);
    if (l->fd >= 0) close(l->fd);
    if (l->listen_fd >= 0) close(l->listen_fd);
    l->fd = l->listen_fd = -1;
}
