#include "tests/support/fake_link.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/msg.h"
#include "util/util.h"

namespace fake {

namespace {
VirtualClock* g_clock = nullptr;
FakeLink* g_link = nullptr;

int64_t vnow_us() {
    return g_clock->now_us();
}
}  // namespace

void record_sleep(int64_t us) {
    g_clock->now_us_ += us;
    g_clock->sleeps_ms_.push_back(us / 1000);
    if (g_link) {
        g_link->events.push_back(
            {Event::Sleep, g_clock->elapsed_ms(), {}, static_cast<int>(us / 1000)});
    }
}

namespace {
const util_clock virtual_clock_ops = {vnow_us, record_sleep};
}

VirtualClock::VirtualClock(int64_t start_us) : start_us_(start_us), now_us_(start_us) {
    g_clock = this;
    util_set_clock(&virtual_clock_ops);
}

VirtualClock::~VirtualClock() {
    util_set_clock(nullptr);
    g_clock = nullptr;
}

namespace {
int op_open(int, int) {
    return 0;
}
int op_handle() {
    return g_link->handle_value;
}
int op_close() {
    g_link->closes++;
    g_link->events.push_back({Event::Close, g_clock->elapsed_ms(), {}, 0});
    g_link->handle_value = -1;
    return 0;
}
int op_set_timeouts(int, int r, int s) {
    return g_link->set_timeouts(r, s);
}
int op_write(int, const uint8_t* b, int n) {
    return g_link->write(b, n);
}
int op_read(int, uint8_t* b, int n) {
    return g_link->read(b, n);
}
int op_set_name(const char*) {
    return 0;
}
int op_get_name(const char** name) {
    *name = "fake";
    return 0;
}
const phys_ops fake_ops = {op_open,  op_handle, op_close,    op_set_timeouts,
                           op_write, op_read,   op_set_name, op_get_name};
}  // namespace

FakeLink::FakeLink() : saved_(phys_table) {
    g_link = this;
    phys_table = fake_ops;
}

FakeLink::~FakeLink() {
    phys_table = saved_;
    g_link = nullptr;
}

FakeLink* FakeLink::current() {
    return g_link;
}

void FakeLink::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!input_.empty() && input_.back().kind == Chunk::Bytes)
        input_.back().bytes.append(bytes);
    else
        input_.push_back({Chunk::Bytes, std::string(bytes), 0});
}

void FakeLink::feed(std::span<const uint8_t> bytes) {
    feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void FakeLink::feed_silence() {
    input_.push_back({Chunk::Silence, {}, 0});
}

void FakeLink::feed_read_error(int result) {
    input_.push_back({Chunk::Error, {}, result});
}

void FakeLink::fail_next_write(int result) {
    write_results_.push_back(result);
}

std::string FakeLink::pending_input() const {
    std::string s;
    for (const auto& c : input_)
        if (c.kind == Chunk::Bytes) s += c.bytes;
    return s;
}

std::vector<int> FakeLink::values(Event::Kind kind) const {
    std::vector<int> v;
    for (const auto& e : events)
        if (e.kind == kind) v.push_back(e.value);
    return v;
}

std::vector<std::string> FakeLink::writes() const {
    std::vector<std::string> v;
    for (const auto& e : events)
        if (e.kind == Event::Write) v.push_back(e.bytes);
    return v;
}

int FakeLink::read(uint8_t* buf, int n) {
    int got = 0;
    while (got < n) {
        if (input_.empty() || input_.front().kind == Chunk::Silence) {
            // Nothing more arrives within the read time-out.
            if (!input_.empty()) input_.pop_front();
            clock_.advance_ms(read_timeout_ms);
            events.push_back({Event::Timeout, clock_.elapsed_ms(), {}, read_timeout_ms});
            return got;
        }
        Chunk& c = input_.front();
        if (c.kind == Chunk::Error) {
            if (got > 0) return got;
            int r = c.result;
            input_.pop_front();
            events.push_back({Event::ReadError, clock_.elapsed_ms(), {}, r});
            return r;
        }
        size_t take = std::min(c.bytes.size(), static_cast<size_t>(n - got));
        memcpy(buf + got, c.bytes.data(), take);
        got += static_cast<int>(take);
        c.bytes.erase(0, take);
        if (c.bytes.empty()) input_.pop_front();
    }
    return got;
}

int FakeLink::write(const uint8_t* bytes, int n) {
    std::string_view w(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    int result = n;
    if (!write_results_.empty()) {
        result = write_results_.front();
        write_results_.pop_front();
    }
    events.push_back({Event::Write, clock_.elapsed_ms(), std::string(w), result});
    if (result < 0) return result;
    written.append(w.substr(0, static_cast<size_t>(std::min(result, n))));
    if (on_write) on_write(*this, w);
    return result;
}

int FakeLink::set_timeouts(int read_ms, int second_ms) {
    read_timeout_ms = read_ms;
    events.push_back({Event::SetTimeouts, clock_.elapsed_ms(), {}, read_ms, second_ms});
    return 0;
}

Capture::Capture() : err_(tmpfile()), out_(tmpfile()) {
    msg_set_streams(err_, out_);
}

Capture::~Capture() {
    msg_set_streams(nullptr, nullptr);
    fclose(err_);
    fclose(out_);
}

std::string Capture::read_all(FILE* f) {
    fflush(f);
    long end = ftell(f);
    std::string s(static_cast<size_t>(end), '\0');
    rewind(f);
    size_t got = fread(s.data(), 1, s.size(), f);
    s.resize(got);
    fseek(f, 0, SEEK_END);
    return s;
}

std::string Capture::err() {
    return read_all(err_);
}
std::string Capture::out() {
    return read_all(out_);
}

void Capture::clear() {
    fflush(err_);
    fflush(out_);
    if (ftruncate(fileno(err_), 0) != 0 || ftruncate(fileno(out_), 0) != 0) return;
    rewind(err_);
    rewind(out_);
}

std::string hex(std::string_view bytes) {
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X ", c);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

}  // namespace fake
