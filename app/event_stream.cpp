#include "app/event_stream.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "app/exit_status.h"

namespace kestro {

namespace {

using json = nlohmann::ordered_json;

// One line of the stream, built field by field. A line is written for every
// event, and progress comes ten times an image: the line is put together in
// a buffer on the stack, keys and numbers copied as they are. A text with
// anything to escape (quotes, control bytes, bytes beyond ASCII, which may
// not be UTF-8) is left to the JSON library, which escapes it and replaces
// what is no UTF-8 rather than failing the line. A line longer than the
// buffer (a long message full of escapes) goes on in a string.
class Line {
   public:
    explicit Line(int64_t ms) {
        put("{\"ms\":");
        number(ms);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    template <size_t N>
    Line& field(const char (&key)[N], std::string_view value) {
        begin(key);
        text(value);
        return *this;
    }
    // One of this program's own names (a type, a phase, a kind, an
    // outcome): plain ASCII, nothing to escape.
    template <size_t N>
    Line& name(const char (&key)[N], std::string_view value) {
        begin(key);
        put("\"");
        put(value.data(), value.size());
        put("\"");
        return *this;
    }
    template <size_t N>
    Line& field(const char (&key)[N], std::optional<std::string_view> value) {
        if (!value) return null(key);
        return field(key, *value);
    }
    template <size_t N, typename I>
    requires std::is_integral_v<I> &&
        (!std::is_same_v<I, bool>)Line& field(const char (&key)[N], I value) {
        begin(key);
        number(value);
        return *this;
    }
    template <size_t N>
    Line& field(const char (&key)[N], bool value) {
        begin(key);
        if (value)
            put("true");
        else
            put("false");
        return *this;
    }
    // Seconds from milliseconds, as a JSON number with up to three decimals.
    template <size_t N>
    Line& seconds(const char (&key)[N], int64_t ms) {
        begin(key);
        if (ms < 0) {
            put("-");
            ms = -ms;
        }
        number(ms / 1000);
        if (int64_t frac = ms % 1000; frac != 0) {
            char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                              static_cast<char>('0' + frac / 10 % 10),
                              static_cast<char>('0' + frac % 10)};
            size_t len = 4;
            while (digits[len - 1] == '0') len--;
            put(digits, len);
        }
        return *this;
    }
    template <size_t N>
    Line& null(const char (&key)[N]) {
        begin(key);
        put("null");
        return *this;
    }
    // A nested object: `fill` adds its fields.
    template <size_t N, typename Fill>
    Line& object(const char (&key)[N], Fill&& fill) {
        begin(key);
        put("{");
        first_ = true;
        fill(*this);
        put("}");
        return *this;
    }
    // The finished line, with its line end.
    std::string_view finish() {
        put("}\n");
        return spilled_ ? std::string_view(spill_) : std::string_view(buf_.data(), len_);
    }

   private:
    template <size_t N>
    void put(const char (&literal)[N]) {
        put(literal, N - 1);
    }
    // The usual case inline, a copy of a size mostly known here.
    [[gnu::always_inline]] void put(const char* p, size_t n) {
        if (!spilled_ && len_ + n <= buf_.size()) [[likely]] {
            memcpy(buf_.data() + len_, p, n);
            len_ += n;
            return;
        }
        put_spilled(p, n);
    }
    [[gnu::noinline]] void put_spilled(const char* p, size_t n) {
        if (!spilled_) {
            spill_.assign(buf_.data(), len_);
            spilled_ = true;
        }
        spill_.append(p, n);
    }
    // ',"key":' (no comma for an object's first field), in one copy.
    template <size_t N>
    void begin(const char (&key)[N]) {
        char text[N + 3] = {',', '"'};
        memcpy(text + 2, key, N - 1);
        text[N + 1] = '"';
        text[N + 2] = ':';
        if (first_)
            put(text + 1, N + 2);
        else
            put(text, N + 3);
        first_ = false;
    }
    template <typename I>
    void number(I value) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        (void)ec;
        put(digits, static_cast<size_t>(end - digits));
    }
    void text(std::string_view s) {
        const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
        });
        if (!plain) {
            std::string escaped =
                json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
            put(escaped.data(), escaped.size());
            return;
        }
        put("\"");
        put(s.data(), s.size());
        put("\"");
    }

    std::array<char, 512> buf_;
    size_t len_ = 0;
    bool first_ = false;
    bool spilled_ = false;
    std::string spill_;
};

// The fields of a phase: what the step is about, by the step.
void phase_fields(Line& j, const event::Phase& p) {
    using Step = event::Phase::Step;
    j.name("phase", step_name(p.step));
    switch (p.step) {
        case Step::controller:
        case Step::controller_found:
            j.field("image", p.subject);
            break;
        case Step::protocol:
            j.field("version", p.value);
            break;
        case Step::inventory:
            j.field("nodes", p.value);
            break;
        case Step::configuration:
            if (p.subject.empty())
                j.null("name");
            else
                j.field("name", p.subject);
            break;
        case Step::node_update:
        case Step::node_verify:
            j.field("node", p.subject);
            break;
        case Step::unlock:
        case Step::reset:
        case Step::leave:
        case Step::start:
            break;
    }
}

// A text that is null when empty.
std::optional<std::string_view> unless_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

namespace {

// Puts the line of an event the stream has (EventStream::streamed) together in `j`.
void render(const Event& e, Line& j) {
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, event::Message>) {
                j.name("type", ev.level == Level::warning ? "warning" : "error")
                    .name("kind", kind_name(ev.kind))
                    .field("message", without_line_end(ev.text));
            } else if constexpr (std::is_same_v<T, event::Start>) {
                j.name("type", "start")
                    .name("mode", ev.mode)
                    .field("package", ev.package)
                    .object("link",
                            [&](Line& l) {
                                l.name("kind", ev.link_kind).field("address", ev.link_address);
                                if (!ev.line) {
                                    l.null("line");
                                    return;
                                }
                                l.object("line", [&](Line& s) {
                                    s.field("baud", ev.line->baud).name("flow", ev.line->flow);
                                });
                            })
                    .field("started", ev.started_utc);
            } else if constexpr (std::is_same_v<T, event::Package>) {
                j.name("type", "package").field("size", ev.size).field("sha256", ev.sha256);
            } else if constexpr (std::is_same_v<T, event::Signature>) {
                j.name("type", "signature")
                    .name("state", signature_state_name(ev.state))
                    .field("key_id", unless_empty(ev.key_id))
                    .field("trusted_comment", unless_empty(ev.trusted_comment))
                    .field("reason", unless_empty(ev.reason));
            } else if constexpr (std::is_same_v<T, event::Phase>) {
                j.name("type", "phase");
                phase_fields(j, ev);
            } else if constexpr (std::is_same_v<T, event::Progress>) {
                j.name("type", "progress").field("image", ev.image).field("bytes", ev.bytes);
                if (ev.total)
                    j.field("total", *ev.total);
                else
                    j.null("total");
                j.field("retries", ev.retries).field("done", ev.done);
            } else if constexpr (std::is_same_v<T, event::Node>) {
                j.name("type", "node")
                    .field("name", ev.name)
                    .field("kind", std::string_view(&ev.kind, 1))
                    .field("address", ev.address)
                    .field("sub_address", ev.sub_address)
                    .field("version_before", ev.version_before)
                    .field("target_version", ev.target_version)
                    .field("version_after", ev.version_after)
                    .name("result", outcome_name(ev.outcome))
                    .field("downgrade", ev.downgrade)
                    .field("attempts", ev.attempts)
                    .field("bytes_sent", ev.bytes_sent)
                    .seconds("seconds", ev.ms);
            } else if constexpr (std::is_same_v<T, event::End>) {
                j.name("type", "end")
                    .field("exit_status", ev.exit_status)
                    .name("outcome", outcome_text(ev.exit_status));
                if (ev.nodes) {
                    const event::Counts& n = *ev.nodes;
                    j.object("totals", [&](Line& l) {
                        l.field("updated", n.updated)
                            .field("current", n.current)
                            .field("failed", n.failed)
                            .field("unknown", n.unknown)
                            .field("skipped", n.skipped)
                            .field("held_back", n.held_back)
                            .field("downgraded", n.downgraded)
                            .field("state_unknown", n.state_unknown);
                    });
                } else {
                    j.null("totals");
                }
                j.seconds("seconds", ev.duration_ms);
            }
            // The echo, the perror lines and the live line are the terminal's.
        },
        e);
}

}  // namespace

std::string event_json(const Event& e, int64_t ms) {
    if (!EventStream::streamed(e)) return {};
    Line j(ms);
    render(e, j);
    std::string_view line = j.finish();
    line.remove_suffix(1);  // the line end
    return std::string(line);
}

EventStream::EventStream(int fd, bool owned, Clock& clock, int32_t start_ms)
    : fd_(fd), owned_(owned), clock_(clock), start_ms_(start_ms) {}

EventStream::~EventStream() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

bool EventStream::streamed(const Event& e) {
    if (const auto* m = std::get_if<event::Message>(&e))
        return m->level == Level::warning || m->level == Level::error;
    if (const auto* p = std::get_if<event::Progress>(&e)) return p->tenth || p->done;
    return !std::holds_alternative<event::Echo>(e) &&
           !std::holds_alternative<event::SystemError>(e) &&
           !std::holds_alternative<event::BootWait>(e) &&
           !std::holds_alternative<event::LiveEnd>(e);
}

void EventStream::report(const Event& e) {
    if (failed_ != 0 || !streamed(e)) return;
    Line j(clock_.elapsed_ms(start_ms_));
    render(e, j);
    write_line(j.finish());
}

// One write per event, so that a reader never sees half a line from a
// complete write, and nothing waits in a buffer of ours.
void EventStream::write_line(std::string_view line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t r = ::write(fd_, line.data() + done, line.size() - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            failed_ = errno;
            return;
        }
        done += static_cast<size_t>(r);
    }
}

}  // namespace kestro
