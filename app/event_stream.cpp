#include "app/event_stream.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <type_traits>

#include "app/exit_status.h"

namespace kestro {

namespace {

using json = nlohmann::ordered_json;

// A key as a line holds it, with the comma before it: ,"key":  Put
// together at compile time, so that a field's key costs one copy of a
// constant.
template <size_t N>
struct Key {
    static constexpr size_t size = N + 3;
    char text[size] = {};
    constexpr Key(const char (&key)[N]) {
        text[0] = ',';
        text[1] = '"';
        for (size_t i = 0; i + 1 < N; i++) text[2 + i] = key[i];
        text[N + 1] = '"';
        text[N + 2] = ':';
    }
};

// The type of a line as the line holds it: ,"type":"name"  Put together
// at compile time like a key.
template <size_t N>
struct TypeField {
    static constexpr char lead[] = ",\"type\":\"";
    static constexpr size_t size = sizeof lead - 1 + N;
    char text[size] = {};
    constexpr TypeField(const char (&name)[N]) {
        for (size_t i = 0; i + 1 < sizeof lead; i++) text[i] = lead[i];
        for (size_t i = 0; i + 1 < N; i++) text[sizeof lead - 1 + i] = name[i];
        text[size - 1] = '"';
    }
};

// A copy of a short text (most are names and versions) without a call:
// two copies of a known size that overlap as much as needed.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, size_t n) {
    if (n >= 8) {
        if (n > 16) {
            memcpy(to, from, n);
            return;
        }
        uint64_t first;
        uint64_t last;
        memcpy(&first, from, 8);
        memcpy(&last, from + n - 8, 8);
        memcpy(to, &first, 8);
        memcpy(to + n - 8, &last, 8);
    } else if (n >= 4) {
        uint32_t first;
        uint32_t last;
        memcpy(&first, from, 4);
        memcpy(&last, from + n - 4, 4);
        memcpy(to, &first, 4);
        memcpy(to + n - 4, &last, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Whether two texts of `n` bytes are the same, for a short one without a
// call, as copy_short copies it.
[[gnu::always_inline]] inline bool same_text(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        if (n > 16) return memcmp(a, b, n) == 0;
        uint64_t a_first, a_last, b_first, b_last;
        memcpy(&a_first, a, 8);
        memcpy(&a_last, a + n - 8, 8);
        memcpy(&b_first, b, 8);
        memcpy(&b_last, b + n - 8, 8);
        return ((a_first ^ b_first) | (a_last ^ b_last)) == 0;
    }
    if (n >= 4) {
        uint32_t a_first, a_last, b_first, b_last;
        memcpy(&a_first, a, 4);
        memcpy(&a_last, a + n - 4, 4);
        memcpy(&b_first, b, 4);
        memcpy(&b_last, b + n - 4, 4);
        return ((a_first ^ b_first) | (a_last ^ b_last)) == 0;
    }
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Whether a text goes in a line as it is, between quotes: printable ASCII
// without a quote or a backslash. Every text of every line is looked at, so
// eight bytes are looked at together: a byte below 0x20 leaves its top bit
// set when 0x20 is taken from it (and it had none of its own); one from 0x7F
// up has it set once 1 is added, or had it already; a quote or a backslash
// is a zero byte once xor-ed with it. A borrow or a carry between bytes
// only ever follows a byte that was found anyway.
constexpr uint64_t each_byte(uint8_t b) {
    return 0x0101010101010101u * b;
}

// The top bit of each byte of `w` that needs escaping, and maybe of bytes
// after one that does.
constexpr uint64_t escape_bits(uint64_t w) {
    const uint64_t below_space = (w - each_byte(0x20)) & ~w;
    const uint64_t from_del = (w + each_byte(0x01)) | w;
    const uint64_t q = w ^ each_byte('"');
    const uint64_t b = w ^ each_byte('\\');
    const uint64_t quote = (q - each_byte(0x01)) & ~q;
    const uint64_t backslash = (b - each_byte(0x01)) & ~b;
    return (below_space | from_del | quote | backslash) & each_byte(0x80);
}

bool plain_text(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    if (n > 16) {
        uint64_t bits = 0;
        uint64_t w;
        size_t at = 0;
        for (; at + 8 < n; at += 8) {
            memcpy(&w, p + at, 8);
            bits |= escape_bits(w);
        }
        // The last eight bytes, some of them looked at already.
        memcpy(&w, p + n - 8, 8);
        return (bits | escape_bits(w)) == 0;
    }
    // A short text (the most, names and versions) as two words that overlap
    // as much as needed, as copy_short copies it: its first and last eight
    // bytes, or four; below four, its first, middle and last bytes, and
    // plain ones for the rest.
    uint64_t first;
    uint64_t last;
    if (n >= 8) {
        memcpy(&first, p, 8);
        memcpy(&last, p + n - 8, 8);
    } else if (n >= 4) {
        uint32_t first4;
        uint32_t last4;
        memcpy(&first4, p, 4);
        memcpy(&last4, p + n - 4, 4);
        first = first4 | static_cast<uint64_t>(last4) << 32;
        last = first;
    } else if (n > 0) {
        first = (each_byte('a') << 24) | static_cast<uint8_t>(p[0]) |
                static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8 |
                static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16;
        last = first;
    } else {
        return true;
    }
    return (escape_bits(first) | escape_bits(last)) == 0;
}

// The most a number takes in a line: the 20 digits of a 64-bit integer and
// a sign.
constexpr size_t number_room = 21;

// "00", "01", ... "99": a number is written two digits at a time.
constexpr std::array<char, 200> digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; i++) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

template <typename U>
[[gnu::always_inline]] inline unsigned digit_count(U u) {
    for (unsigned n = 1;; n += 4) {
        if (u < 10) return n;
        if (u < 100) return n + 1;
        if (u < 1000) return n + 2;
        if (u < 10000) return n + 3;
        u /= 10000;
    }
}

// Writes `u` in decimal at `at` and returns the end of it: from its last
// two digits to its first, each pair one copy from the table.
template <typename U>
[[gnu::always_inline]] inline char* unsigned_decimal(char* at, U u) {
    if (u < 10) {
        *at = static_cast<char>('0' + u);
        return at + 1;
    }
    if (u < 100) {
        memcpy(at, &digit_pairs[2 * u], 2);
        return at + 2;
    }
    char* const end = at + digit_count(u);
    char* p = end;
    while (u >= 100) {
        const U rest = u / 100;
        const auto pair = static_cast<unsigned>(u - rest * 100);
        p -= 2;
        memcpy(p, &digit_pairs[2 * pair], 2);
        u = rest;
    }
    if (u >= 10)
        memcpy(p - 2, &digit_pairs[2 * u], 2);
    else
        p[-1] = static_cast<char>('0' + u);
    return end;
}

// Writes `value` in decimal at `at`, where number_room bytes are free, and
// returns the end of it. The numbers of a line (times, bytes, counts) are
// mostly small: they are written with 32-bit arithmetic where they fit.
template <typename I>
[[gnu::always_inline]] inline char* decimal(char* at, I value) {
    using U = std::make_unsigned_t<I>;
    U u = static_cast<U>(value);
    if constexpr (std::is_signed_v<I>) {
        if (value < 0) {
            *at++ = '-';
            u = static_cast<U>(U{0} - u);
        }
    }
    if constexpr (sizeof(U) > sizeof(uint32_t)) {
        if (u > UINT32_MAX) return unsigned_decimal(at, static_cast<uint64_t>(u));
    }
    return unsigned_decimal(at, static_cast<uint32_t>(u));
}

// One line of the stream, built field by field. A line is written for every
// event, and progress comes ten times an image: the line is put together in
// a buffer on the stack, keys and numbers copied as they are. A text with
// anything to escape (quotes, control bytes, bytes beyond ASCII, which may
// not be UTF-8) is left to the JSON library, which escapes it and replaces
// what is no UTF-8 rather than failing the line. A line longer than the
// buffer (a long message full of escapes) goes on in a string.
class Line {
   public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // The opening of an event's line: its time.
    Line& start(int64_t ms) {
        put("{\"ms\":");
        digits(ms);
        return *this;
    }
    template <TypeField T>
    Line& type() {
        put(T.text, T.size);
        return *this;
    }
    template <Key K>
    Line& field(std::string_view value) {
        key<K>();
        text(value);
        return *this;
    }
    // One of this program's own names (a type, a phase, a kind, an
    // outcome): plain ASCII, nothing to escape.
    template <Key K>
    Line& name(std::string_view value) {
        key<K>();
        quoted(value);
        return *this;
    }
    template <Key K>
    Line& field(std::optional<std::string_view> value) {
        if (!value) return null<K>();
        return field<K>(*value);
    }
    template <Key K, typename I>
    requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)Line& field(I value) {
        key<K>();
        digits(value);
        return *this;
    }
    template <Key K>
    Line& field(bool value) {
        key<K>();
        if (value)
            put("true");
        else
            put("false");
        return *this;
    }
    // Seconds from milliseconds, as a JSON number with up to three decimals.
    template <Key K>
    Line& seconds(int64_t ms) {
        key<K>();
        if (ms < 0) {
            put("-");
            ms = -ms;
        }
        digits(ms / 1000);
        if (int64_t frac = ms % 1000; frac != 0) {
            char text[4] = {'.', static_cast<char>('0' + frac / 100),
                            static_cast<char>('0' + frac / 10 % 10),
                            static_cast<char>('0' + frac % 10)};
            size_t len = 4;
            while (text[len - 1] == '0') len--;
            put(text, len);
        }
        return *this;
    }
    template <Key K>
    Line& null() {
        key<K>();
        put("null");
        return *this;
    }
    // A nested object: `fill` adds its fields.
    template <Key K, typename Fill>
    Line& object(Fill&& fill) {
        key<K>();
        put("{");
        first_ = true;
        fill(*this);
        put("}");
        return *this;
    }
    // An array of objects: `fill(line, item)` adds each one's fields.
    template <Key K, typename Item, typename Fill>
    Line& array(std::span<const Item> items, Fill&& fill) {
        key<K>();
        put("[");
        for (size_t i = 0; i < items.size(); i++) {
            if (i != 0) put(",");
            put("{");
            first_ = true;
            fill(*this, items[i]);
            put("}");
        }
        put("]");
        return *this;
    }
    // ',"key":' (no comma for an object's first field).
    template <Key K>
    Line& key() {
        if (first_) [[unlikely]] {
            put(K.text + 1, K.size - 1);
            first_ = false;
        } else {
            put(K.text, K.size);
        }
        return *this;
    }
    // What the line holds so far.
    std::string_view view() const {
        return spilled_ ? std::string_view(spill_)
                        : std::string_view(buf_, static_cast<size_t>(at_ - buf_));
    }
    // The finished line, with its line end.
    std::string_view finish() {
        put("}\n");
        return view();
    }

   private:
    template <size_t N>
    void put(const char (&literal)[N]) {
        put(literal, N - 1);
    }
    // The usual case inline, a copy of a size mostly known here. Once the
    // line went on in a string, no room is left in the buffer.
    [[gnu::always_inline]] void put(const char* p, size_t n) {
        if (n <= static_cast<size_t>(end_ - at_)) [[likely]] {
            memcpy(at_, p, n);
            at_ += n;
            return;
        }
        put_spilled(p, n);
    }
    [[gnu::noinline]] void put_spilled(const char* p, size_t n) {
        if (!spilled_) {
            spill_.assign(buf_, static_cast<size_t>(at_ - buf_));
            spilled_ = true;
            end_ = at_;
        }
        spill_.append(p, n);
    }
    template <typename I>
    void digits(I value) {
        if (static_cast<size_t>(end_ - at_) >= number_room) [[likely]] {
            at_ = decimal(at_, value);
            return;
        }
        char text[number_room];
        put(text, static_cast<size_t>(decimal(text, value) - text));
    }
    [[gnu::always_inline]] void quoted(std::string_view s) {
        if (s.size() + 2 <= static_cast<size_t>(end_ - at_)) [[likely]] {
            *at_++ = '"';
            copy_short(at_, s.data(), s.size());
            at_ += s.size();
            *at_++ = '"';
            return;
        }
        put("\"");
        put(s.data(), s.size());
        put("\"");
    }
    [[gnu::always_inline]] void text(std::string_view s) {
        if (plain_text(s)) [[likely]]
            quoted(s);
        else
            escaped(s);
    }
    [[gnu::noinline]] void escaped(std::string_view s) {
        std::string json_text =
            json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
        put(json_text.data(), json_text.size());
    }

    char buf_[512];
    char* at_ = buf_;
    char* end_ = buf_ + sizeof buf_;
    bool first_ = false;
    bool spilled_ = false;
    std::string spill_;
};

// The fields of a phase: what the step is about, by the step.
void phase_fields(Line& j, const event::Phase& p) {
    using Step = event::Phase::Step;
    j.name<"phase">(step_name(p.step));
    switch (p.step) {
        case Step::controller:
        case Step::controller_found:
            j.field<"image">(p.subject);
            break;
        case Step::protocol:
            j.field<"version">(p.value);
            break;
        case Step::inventory:
            j.field<"nodes">(p.value);
            break;
        case Step::configuration:
            if (p.subject.empty())
                j.null<"name">();
            else
                j.field<"name">(p.subject);
            break;
        case Step::node_update:
        case Step::node_verify:
            j.field<"node">(p.subject);
            break;
        case Step::unlock:
        case Step::reset:
        case Step::leave:
        case Step::start:
            break;
    }
}

// The fields of a progress line, by the event.
void progress_fields(Line& j, const event::Progress& p) {
    j.type<"progress">().field<"image">(p.image).field<"bytes">(p.bytes);
    if (p.total)
        j.field<"total">(*p.total);
    else
        j.null<"total">();
    j.field<"retries">(p.retries).field<"done">(p.done);
}

// The three constant parts of a progress line that is put together from
// parts (EventStream::write_progress).
constexpr char progress_open[] = "{\"ms\":";
constexpr char progress_done[] = ",\"done\":true}\n";
constexpr char progress_not_done[] = ",\"done\":false}\n";

// A text that is null when empty.
std::optional<std::string_view> unless_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

namespace {

// A cause, or null for none.
void cause_field(Line& j, Cause cause) {
    if (cause == Cause::none)
        j.null<"cause">();
    else
        j.name<"cause">(cause_name(cause));
}

// The fields of each type of line, after the time.
void fields(Line& j, const event::Message& ev) {
    if (ev.level == Level::warning)
        j.type<"warning">();
    else
        j.type<"error">();
    const Cause cause = ev.cause != Cause::none ? ev.cause : cause_of(ev.kind);
    j.name<"kind">(kind_name(ev.kind))
        .name<"cause">(cause_name(cause))
        .field<"message">(without_line_end(ev.text));
}

void fields(Line& j, const event::Start& ev) {
    j.type<"start">()
        .name<"mode">(ev.mode)
        .field<"package">(ev.package)
        .object<"link">([&](Line& l) {
            l.name<"kind">(ev.link_kind).field<"address">(ev.link_address);
            // A plain telnet link sets no serial line.
            if (!ev.line) {
                l.null<"line">();
                return;
            }
            l.object<"line">(
                [&](Line& s) { s.field<"baud">(ev.line->baud).name<"flow">(ev.line->flow); });
        })
        .field<"started">(ev.started_utc);
}

void fields(Line& j, const event::Package& ev) {
    j.type<"package">().field<"size">(ev.size).field<"sha256">(ev.sha256);
}

void fields(Line& j, const event::Signature& ev) {
    j.type<"signature">()
        .name<"state">(signature_state_name(ev.state))
        .field<"key_id">(unless_empty(ev.key_id))
        .field<"trusted_comment">(unless_empty(ev.trusted_comment))
        .field<"reason">(unless_empty(ev.reason))
        .array<"signatures", event::SignatureEntry>(
            ev.signatures, [](Line& l, const event::SignatureEntry& e) {
                l.field<"file">(e.file)
                    .field<"key_id">(unless_empty(e.key_id))
                    .field<"trusted_comment">(unless_empty(e.trusted_comment))
                    .field<"expires">(unless_empty(e.expires))
                    .field<"counted">(e.counted)
                    .field<"reason">(unless_empty(e.reason));
            });
}

void fields(Line& j, const event::Phase& ev) {
    j.type<"phase">();
    phase_fields(j, ev);
}

void fields(Line& j, const event::Progress& ev) {
    progress_fields(j, ev);
}

void fields(Line& j, const event::Node& ev) {
    j.type<"node">()
        .field<"name">(ev.name)
        .field<"kind">(std::string_view(&ev.kind, 1))
        .field<"address">(ev.address)
        .field<"sub_address">(ev.sub_address)
        .field<"version_before">(ev.version_before)
        .field<"target_version">(ev.target_version)
        .field<"version_after">(ev.version_after)
        .name<"result">(outcome_name(ev.outcome));
    cause_field(j, ev.cause);
    j.field<"downgrade">(ev.downgrade)
        .field<"attempts">(ev.attempts)
        .field<"bytes_sent">(ev.bytes_sent)
        .seconds<"seconds">(ev.ms);
}

void fields(Line& j, const event::End& ev) {
    j.type<"end">()
        .field<"exit_status">(ev.exit_status)
        .name<"outcome">(outcome_text(ev.exit_status));
    cause_field(j, ev.cause);
    if (ev.nodes) {
        const event::Counts& n = *ev.nodes;
        j.object<"totals">([&](Line& l) {
            l.field<"updated">(n.updated)
                .field<"current">(n.current)
                .field<"failed">(n.failed)
                .field<"unknown">(n.unknown)
                .field<"skipped">(n.skipped)
                .field<"held_back">(n.held_back)
                .field<"downgraded">(n.downgraded)
                .field<"state_unknown">(n.state_unknown);
        });
    } else {
        j.null<"totals">();
    }
    j.seconds<"seconds">(ev.duration_ms);
}

// The echo, the perror lines, the boot wait and the live line are the
// terminal's: they have no line.
void fields(Line&, const event::Echo&) {}
void fields(Line&, const event::SystemError&) {}
void fields(Line&, const event::BootWait&) {}
void fields(Line&, const event::LiveEnd&) {}

// Puts the line of an event the stream has (EventStream::streamed) together in `j`.
void render(const Event& e, Line& j) {
    std::visit([&](const auto& ev) { fields(j, ev); }, e);
}

}  // namespace

std::string event_json(const Event& e, int64_t ms) {
    if (!EventStream::streamed(e)) return {};
    Line j;
    j.start(ms);
    render(e, j);
    std::string_view line = j.finish();
    line.remove_suffix(1);  // the line end
    return std::string(line);
}

EventStream::EventStream(int fd, bool owned, Clock& clock, int32_t start_ms,
                         const int32_t& wait_limit_ms)
    : fd_(fd), owned_(owned), clock_(clock), start_ms_(start_ms), wait_limit_ms_(wait_limit_ms) {}

EventStream::~EventStream() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

// The clock's elapsed_ms(), from its microseconds with one division: the
// same milliseconds of the clock, wrapped to 32 bits, that now_ms() puts
// together from seconds and microseconds.
int32_t EventStream::elapsed_ms() {
    const auto now_ms = static_cast<uint32_t>(static_cast<uint64_t>(clock_.now_us() / 1000));
    return static_cast<int32_t>(now_ms - static_cast<uint32_t>(start_ms_));
}

void EventStream::write_event(const Event& e) {
    if (failed_ != 0) return;
    Line j;
    j.start(elapsed_ms());
    render(e, j);
    write_line(j.finish());
}

[[gnu::always_inline]] inline bool EventStream::ProgressParts::holds(
    const event::Progress& p) const {
    return usable && p.image.size() == image_len && p.total.has_value() == has_total &&
           (!has_total || *p.total == total) && same_text(image, p.image.data(), image_len);
}

void EventStream::ProgressParts::put_together(const event::Progress& p) {
    usable = false;
    if (p.image.size() > sizeof image) return;
    Line h;
    h.type<"progress">().field<"image">(p.image).key<"bytes">();
    Line t;
    if (p.total)
        t.field<"total">(*p.total);
    else
        t.null<"total">();
    t.key<"retries">();
    if (h.view().size() > sizeof head || t.view().size() > sizeof tail) return;
    head_len = h.view().copy(head, sizeof head);
    tail_len = t.view().copy(tail, sizeof tail);
    image_len = p.image.copy(image, sizeof image);
    has_total = p.total.has_value();
    total = p.total.value_or(0);
    usable = true;
}

// A progress line from the parts of its image put together before, and
// the numbers that change: the time, the bytes and the retries. The parts
// are copied whole (a copy of a known size needs no call), then the line
// goes on after their end.
void EventStream::write_progress(const event::Progress& p) {
    if (failed_ != 0) return;
    // The transfer read the clock for this line already.
    const int32_t ms = p.at_ms ? Clock::ms_between(start_ms_, *p.at_ms) : elapsed_ms();
    ProgressParts& parts = progress_;
    if (!parts.holds(p)) parts.put_together(p);
    if (!parts.usable) {
        Line j;
        j.start(ms);
        progress_fields(j, p);
        write_line(j.finish());
        return;
    }
    // The opening, three numbers, the parts and the end.
    char line[sizeof progress_open + 3 * number_room + sizeof parts.head + sizeof parts.tail +
              sizeof progress_not_done];
    char* at = line;
    memcpy(at, progress_open, sizeof progress_open - 1);
    at += sizeof progress_open - 1;
    at = decimal(at, ms);
    memcpy(at, parts.head, sizeof parts.head);
    at += parts.head_len;
    at = decimal(at, p.bytes);
    memcpy(at, parts.tail, sizeof parts.tail);
    at += parts.tail_len;
    at = decimal(at, p.retries);
    if (p.done) {
        memcpy(at, progress_done, sizeof progress_done - 1);
        at += sizeof progress_done - 1;
    } else {
        memcpy(at, progress_not_done, sizeof progress_not_done - 1);
        at += sizeof progress_not_done - 1;
    }
    write_line(std::string_view(line, static_cast<size_t>(at - line)));
}

// One write per event, so that a reader never sees half a line from a
// complete write, and nothing waits in a buffer of ours.
void EventStream::write_line(std::string_view line) {
    failed_ = write_all(fd_, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()),
                        WriteWait{wait_limit_ms_});
}

}  // namespace kestro
