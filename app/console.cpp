/*
 * Renders the run's events as text: report sends each event to one handler, which writes lines to
 * the error stream, the console's echo to the output stream through out_, and a copy of both into
 * the log while one is open. Every line passes through shown_ for its escaped form, so a view from
 * shown() holds only until the next text replaces it. live_standing_ marks a live line left
 * without its line end, and the other writers on the error stream end that line before they write,
 * so nothing is joined to it. A failed log write or close gives the log up, sets log_failed_ and
 * reports one error line.
 */
#include "app/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <string>
#include <type_traits>
#include <utility>

#include "app/exit_status.h"
#include "util/error_text.h"

namespace kestro {

namespace {

// A short text held by value.
struct Field {
    // Room for every text built here; snprintf cuts a longer one and keeps it terminated.
    char text[32];
};

// "512 B/s", "10.9 KiB/s" (cut, not rounded, to the digit shown); "-- B/s"
// before a millisecond has passed.
Field rate_text(uint64_t bytes, int64_t ms) {
    Field f;
    // Without a millisecond there is no rate, and no division by zero.
    if (ms <= 0) {
        snprintf(f.text, sizeof f.text, "-- B/s");
        return f;
    }
    // Bytes per second, truncated: 512 bytes in 1000 ms give 512, which is under 1024 and so is
    // shown in bytes.
    uint64_t per_s = bytes * 1000 / static_cast<uint64_t>(ms);
    if (per_s < 1024) {
        snprintf(f.text, sizeof f.text, "%" PRIu64 " B/s", per_s);
    } else {
        // Tenths of a KiB/s, truncated in the last division: 11200 bytes in 1000 ms give 112000 /
        // 1024 = 109, shown as 10.9 KiB/s.
        uint64_t tenths_kib = bytes * 10000 / static_cast<uint64_t>(ms) / 1024;
        snprintf(f.text, sizeof f.text, "%" PRIu64 ".%" PRIu64 " KiB/s", tenths_kib / 10,
                 tenths_kib % 10);
    }
    return f;
}

// The time the rest takes at the rate so far, in whole seconds rounded up:
// "0:07", "12:30", "1:02:03"; "--:--" while there is no rate.
Field time_left_text(uint64_t done, uint64_t left, int64_t ms) {
    Field f;
    // With nothing done yet or no time passed there is no rate to project from.
    if (done == 0 || ms <= 0) {
        snprintf(f.text, sizeof f.text, "--:--");
        return f;
    }
    // left * ms / done, rounded up: 1204 bytes left after 896 bytes in 80 ms give 97215 / 896 =
    // 108 ms.
    uint64_t left_ms = (left * static_cast<uint64_t>(ms) + done - 1) / done;
    // Any part of a second counts as a whole one: 108 ms gives 1 s, shown as 0:01.
    uint64_t s = (left_ms + 999) / 1000;
    // An hour or more adds an hours field: 3723 s shows as 1:02:03.
    if (s >= 3600)
        snprintf(f.text, sizeof f.text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600,
                 s / 60 % 60, s % 60);
    else
        snprintf(f.text, sizeof f.text, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
    return f;
}

// Writes exactly the view's bytes, so the text needs no terminating NUL.
void put(std::FILE* f, std::string_view text) {
    fwrite(text.data(), 1, text.size(), f);
}

// Info and notice lines carry no prefix; the switch leaves them to the empty text at the end.
std::string_view prefix(Level level) {
    switch (level) {
        case Level::warning:
            return "Warning - ";
        case Level::error:
            return "Error - ";
        case Level::info:
        case Level::notice:
            break;
    }
    return "";
}

}  // namespace

Console::Console(std::FILE* err, std::FILE* out, std::optional<bool> terminal)
    : err_(err), out_(out), terminal_(terminal ? *terminal : isatty(fileno(err)) != 0) {
    // Each byte may become four: "\xNN".
    shown_.reserve(4 * MessageText::size);
    echo_text_.reserve(32);
}

Console::~Console() {
    // Held echo bytes go out first, then the line end of a standing live line; the log closes last
    // so that the echo's held bytes can still reach it.
    end_echo();
    end_live();
    close_log();
}

void Console::report(const Event& e) {
    // Any other event first puts out the bytes held of an unfinished echo character, so they
    // appear before that event's text.
    if (!std::holds_alternative<event::Echo>(e)) end_echo();
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            // Event types not named in this chain, such as the start, the package or a node, show
            // nothing on the console.
            if constexpr (std::is_same_v<T, event::Message>)
                line(ev.level, ev.text);
            else if constexpr (std::is_same_v<T, event::Echo>)
                show_echo(ev.byte);
            else if constexpr (std::is_same_v<T, event::SystemError>)
                show_system_error(ev);
            else if constexpr (std::is_same_v<T, event::Progress>)
                progress(ev);
            else if constexpr (std::is_same_v<T, event::BootWait>)
                live(format_message("poll boot ver: waited %i s, up to %i s more", ev.waited_s,
                                    ev.left_s)
                         .view());
            else if constexpr (std::is_same_v<T, event::LiveEnd>)
                end_live();
            else if constexpr (std::is_same_v<T, event::End>)
                summary(ev);
        },
        e);
}

std::string_view Console::shown(std::string_view text, LineEnds ends) {
    // Replaces what shown_ held, so the returned view stays valid only until the next call that
    // writes shown_.
    shown_.clear();
    append_for_terminal(shown_, text, ends);
    return shown_;
}

void Console::line(Level level, std::string_view text) {
    // Errors and notices show at level 1 and up, info lines and warnings only above 1; the log
    // takes the line either way.
    const bool visible =
        level == Level::error || level == Level::notice ? level_ > 0 : shows_info();
    const std::string_view pre = prefix(level);
    // The message as one text, cut at the size of any formatted message.
    text = text.substr(0, MessageText::size - 1 - pre.size());
    shown_.assign(pre);
    append_for_terminal(shown_, text, LineEnds::lf);
    if (visible) {
        // A standing live line gets its line end first, so the message starts a line of its own.
        end_live();
        put(err_, shown_);
        fflush(err_);
    }
    // Last: a failed write shows a line of its own, in shown_.
    log_write(shown_);
}

void Console::show_echo(uint8_t c) {
    // Appends the byte's shown form to echo_text_, which stays empty while a character's bytes are
    // incomplete.
    echo_.add(c, echo_text_);
    // The output stream is flushed at a carriage return or a line feed, so the echo shows line by
    // line.
    put_echo(c == '\r' || c == '\n');
}

void Console::end_echo() {
    // There is nothing to finish unless bytes of an incomplete character are held.
    if (!echo_.holds()) return;
    // The held bytes' shown form is flushed at once, since the echo ends here.
    echo_.finish(echo_text_);
    put_echo(true);
}

void Console::put_echo(bool flush) {
    if (echo_text_.empty()) return;  // a byte of a character not yet whole
    // The echo shows only above level 1, but it reaches the log at every level.
    if (level_ > 1) {
        end_live();  // the two streams may well be one terminal
        out_.write(echo_text_);
        if (flush) out_.flush();
    }
    // True when no log is open; otherwise the whole text must be written and then flushed.
    const bool logged =
        !log_ || (fwrite(echo_text_.data(), 1, echo_text_.size(), log_) == echo_text_.size() &&
                  fflush(log_) == 0);
    echo_text_.clear();
    if (!logged) log_give_up();
}

void Console::show_system_error(const event::SystemError& e) {
    // A system error shows at every level and is not copied into the log.
    end_live();
    std::string reason = errno_text(e.error);
    put(err_, shown(format_message("%.*s: %s\n", static_cast<int>(e.what.size()), e.what.data(),
                                   reason.c_str())
                        .view(),
                    LineEnds::lf));
    fflush(err_);
}

void Console::progress(const event::Progress& p) {
    const int name_len = static_cast<int>(p.image.size());
    const char* name = p.image.data();
    if (p.done) {
        // 200 ms show as 0.2 s: 200 / 1000 = 0 whole seconds and 200 % 1000 / 100 = 2 tenths, the
        // rest truncated.
        int32_t ms = p.elapsed_ms;
        progress_line(format_message(
                          "xm: %.*s done, %" PRIu64 " B, %" PRId32 ".%" PRId32 " s, %s\n", name_len,
                          name, p.bytes, ms / 1000, ms % 1000 / 100, rate_text(p.bytes, ms).text)
                          .view());
        return;
    }
    // A tenth line needs a known, non-zero total: 896 of 2100 bytes give 89600 / 2100 = 42%.
    if (p.tenth && p.total && *p.total > 0) {
        unsigned percent = static_cast<unsigned>(p.bytes * 100 / *p.total);
        progress_line(format_message("xm: %.*s %u%%, %" PRIu64 "/%" PRIu64 " B, %s, retries %i\n",
                                     name_len, name, percent, p.bytes, *p.total,
                                     rate_text(p.bytes, p.elapsed_ms).text, p.retries)
                          .view());
    }
    // The live line is for a terminal only; elsewhere the tenth lines above stand for it.
    if (!p.live || !terminal_) return;
    char retries[32] = "";
    // Retries are named only when there were some.
    if (p.retries > 0) snprintf(retries, sizeof retries, ", retries %i", p.retries);
    Field rate = rate_text(p.bytes, p.elapsed_ms);
    // Without a total there is neither a percent nor a time left.
    if (!p.total) {
        live(format_message("xm: %.*s %" PRIu64 " B, %s%s", name_len, name, p.bytes, rate.text,
                            retries)
                 .view());
        return;
    }
    const uint64_t total = *p.total;
    // An empty image counts as whole, which avoids a division by zero.
    unsigned percent = total == 0 ? 100u : static_cast<unsigned>(p.bytes * 100 / total);
    live(format_message("xm: %.*s %u%%, %" PRIu64 "/%" PRIu64 " B, %s, %s left%s", name_len, name,
                        percent, p.bytes, total, rate.text,
                        time_left_text(p.bytes, total - p.bytes, p.elapsed_ms).text, retries)
             .view());
}

void Console::summary(const event::End& e) {
    char nodes[160];
    // No counts means that no node was read.
    if (!e.nodes) {
        snprintf(nodes, sizeof nodes, "no nodes read");
    } else {
        const event::Counts& n = *e.nodes;
        // Downgrades are among the updated nodes; skipped and held back
        // nodes are named only when there are some.
        char downgraded[32] = "";
        if (n.downgraded > 0)
            snprintf(downgraded, sizeof downgraded, " (%i downgraded)", n.downgraded);
        // snprintf returns the length it would have written, which can pass the room; each append
        // below runs only while len is still inside nodes.
        size_t len = static_cast<size_t>(
            snprintf(nodes, sizeof nodes, "%i updated%s, %i current, %i failed, %i unknown",
                     n.updated, downgraded, n.current, n.failed, n.unknown));
        if (n.skipped > 0 && len < sizeof nodes)
            len += static_cast<size_t>(
                snprintf(nodes + len, sizeof nodes - len, ", %i skipped", n.skipped));
        if (n.held_back > 0 && len < sizeof nodes)
            len += static_cast<size_t>(
                snprintf(nodes + len, sizeof nodes - len, ", %i held back", n.held_back));
        if (n.state_unknown > 0 && len < sizeof nodes)
            snprintf(nodes + len, sizeof nodes - len, ", %i at unknown state", n.state_unknown);
    }
    // Milliseconds become seconds with one decimal: 12345 ms shows as 12.3 s.
    const double seconds = static_cast<double>(e.duration_ms) / 1000.0;
    // A notice, so the summary shows even at level 1.
    line(Level::notice, format_message("--- Summary: %s (exit status %i): %s, %.1f s\n",
                                       outcome_text(e.exit_status), e.exit_status, nodes, seconds)
                            .view());
}

void Console::progress_line(std::string_view text) {
    text = shown(text, LineEnds::lf);
    // On a terminal the live line stands for this line, so there the line only reaches the log.
    if (shows_info() && !terminal_) {
        end_live();
        put(err_, text);
        fflush(err_);
    }
    log_write(text);
}

void Console::live(std::string_view text) {
    // Shown only to a terminal above level 1; a live text never reaches the log.
    if (!shows_info() || !terminal_) return;
    // Back to the start of the line, the text, and erase what a longer text
    // before it left behind.
    fputc('\r', err_);
    // Line ends are escaped as well, so the text stays on the one row it overwrites.
    put(err_, shown(text, LineEnds::escaped));
    fputs("\x1b[K", err_);
    fflush(err_);
    live_standing_ = true;
}

void Console::end_live() {
    // Cleared before the write, so a second call does nothing.
    if (!live_standing_) return;
    live_standing_ = false;
    fputc('\n', err_);
    fflush(err_);
}

void Console::out_of_memory() {
    end_live();
    // A fixed text through fputs: neither shown_ nor the log is touched.
    fputs("kestro_up: out of memory!\n", err_);
    fflush(err_);
}

void Console::log_write(std::string_view text) {
    if (!log_) return;
    // A short write, or an error already set on the stream, gives the log up.
    if (fwrite(text.data(), 1, text.size(), log_) != text.size() || ferror(log_)) {
        log_give_up();
        return;
    }
    // Flushed for each line, so the file holds every line written so far.
    if (fflush(log_) != 0) log_give_up();
}

// A failed log write gives the log up for the rest of the run; the stream is
// closed so that its descriptor does not linger.
void Console::log_give_up() {
    // log_ is null before line runs, so the error line below does not try the log again and cannot
    // recurse.
    if (log_) fclose(std::exchange(log_, nullptr));
    log_failed_ = true;
    line(Level::error, "writing to log!\n");
}

Console::Created Console::create_log(const char* path) {
    // O_EXCL makes the open fail instead of truncating when the name exists; the file gets mode
    // 0644 and is closed on exec.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A taken name returns without any message, unlike the other failures.
    if (fd < 0 && errno == EEXIST) return Created::name_taken;
    std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        // When fdopen fails no stream owns the descriptor, so it is closed here.
        if (fd >= 0) ::close(fd);
        line(Level::error, format_message("opening log file '%s'!\n", path).view());
        return Created::failed;
    }
    // An open log is closed and replaced only on success; a failed create leaves it open, and the
    // error line above goes into it.
    close_log();
    log_ = f;
    return Created::yes;
}

void Console::close_log() {
    if (!log_) return;
    // log_ is cleared before fclose's result is known, so the error line does not go into the
    // stream being closed; a failed fclose means buffered lines may not have reached the file.
    if (fclose(std::exchange(log_, nullptr)) != 0) {
        log_failed_ = true;
        line(Level::error, "writing to log!\n");
    }
}

}  // namespace kestro
