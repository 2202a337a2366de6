#include "util/msg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace kestro {

namespace {

int level = 2;

FILE* log_handle = nullptr;
unsigned log_owner = 0;  // the LogFile that opened log_handle
unsigned last_log_id = 0;
FILE* err_stream = nullptr;             // nullptr: standard error
FILE* out_stream = nullptr;             // nullptr: standard output
char last_error[msg_buffer_size] = "";  // the text of the last msg_error, for the run report

enum class Terminal { undecided, yes, no };
Terminal console_terminal = Terminal::undecided;
bool live_standing = false;  // a live line stands on the console, without its line end

FILE* err() {
    return err_stream ? err_stream : stderr;
}
FILE* out() {
    return out_stream ? out_stream : stdout;
}

// A failed log write gives the log up for the rest of the run; the stream is
// closed so that its descriptor does not linger.
void log_give_up() {
    FILE* f = log_handle;
    log_handle = nullptr;
    log_owner = 0;
    if (f) fclose(f);
    msg_emit_error("Error - writing to log!\n");
}

using MessageText = char[msg_buffer_size];

// Info lines, warnings and the live line show at this level.
bool console_shows_info() {
    return level > 1;
}

void format_into(MessageText& msg_buffer, const char* prefix, const char* fmt, va_list ap) {
    size_t plen = strlen(prefix);
    memcpy(msg_buffer, prefix, plen + 1);
    // A message longer than the buffer is cut at its end.
    vsnprintf(msg_buffer + plen, sizeof msg_buffer - plen, fmt, ap);
}

}  // namespace

void set_msg_level(int l) {
    level = l;
}

int msg_level() {
    return level;
}

void msg_set_streams(FILE* e, FILE* o) {
    err_stream = e;
    out_stream = o;
    console_terminal = Terminal::undecided;
    live_standing = false;  // a line on the old stream is no concern of the new one
}

bool msg_console_is_terminal() {
    if (console_terminal == Terminal::undecided)
        console_terminal = isatty(fileno(err())) ? Terminal::yes : Terminal::no;
    return console_terminal == Terminal::yes;
}

void msg_treat_console_as_terminal(bool terminal) {
    console_terminal = terminal ? Terminal::yes : Terminal::no;
}

void msg_live_end() {
    if (!live_standing) return;
    live_standing = false;
    fputc('\n', err());
    fflush(err());
}

void msg_live(const char* fmt, ...) {
    if (!console_shows_info() || !msg_console_is_terminal()) return;
    MessageText msg_buffer;
    va_list ap;
    va_start(ap, fmt);
    format_into(msg_buffer, "", fmt, ap);
    va_end(ap);
    // Back to the start of the line, the text, and erase what a longer text
    // before it left behind.
    FILE* e = err();
    fputc('\r', e);
    fputs(msg_buffer, e);
    fputs("\x1b[K", e);
    fflush(e);
    live_standing = true;
}

void msg_progress(const char* fmt, ...) {
    MessageText msg_buffer;
    va_list ap;
    va_start(ap, fmt);
    format_into(msg_buffer, "", fmt, ap);
    va_end(ap);
    if (console_shows_info() && !msg_console_is_terminal()) {
        msg_live_end();
        fputs(msg_buffer, err());
        fflush(err());
    }
    log_write(msg_buffer);
}

const char* msg_last_error() {
    return last_error;
}

void msg_forget_last_error() {
    last_error[0] = '\0';
}

FILE* msg_err_stream() {
    return err();
}

void log_write(const char* text) {
    if (!log_handle) return;
    size_t len = strlen(text);
    if (fwrite(text, 1, len, log_handle) != len || ferror(log_handle)) {
        log_give_up();
        return;
    }
    if (fflush(log_handle) != 0) log_give_up();
}

void msg_emit_error(const char* text) {
    if (level > 0) {
        msg_live_end();
        fputs(text, err());
        fflush(err());
    }
    log_write(text);
}

void msg_emit_info(const char* text) {
    if (console_shows_info()) {
        msg_live_end();
        fputs(text, err());
        fflush(err());
    }
    log_write(text);
}

void msg_info(const char* fmt, ...) {
    MessageText msg_buffer;
    va_list ap;
    va_start(ap, fmt);
    format_into(msg_buffer, "", fmt, ap);
    va_end(ap);
    msg_emit_info(msg_buffer);
}

void msg_warn(const char* fmt, ...) {
    MessageText msg_buffer;
    va_list ap;
    va_start(ap, fmt);
    format_into(msg_buffer, "Warning - ", fmt, ap);
    va_end(ap);
    msg_emit_info(msg_buffer);
}

void msg_error(const char* fmt, ...) {
    MessageText msg_buffer;
    va_list ap;
    va_start(ap, fmt);
    format_into(msg_buffer, "Error - ", fmt, ap);
    va_end(ap);
    memcpy(last_error, msg_buffer, sizeof last_error);
    msg_emit_error(msg_buffer);
}

void msg_notice(const char* fmt, ...) {
    MessageText msg_buffer;
    va_list ap;
    va_start(ap, fmt);
    format_into(msg_buffer, "", fmt, ap);
    va_end(ap);
    msg_emit_error(msg_buffer);
}

void msg_echo_char(unsigned char c) {
    if (level > 1) {
        msg_live_end();  // the two streams may well be one terminal
        fputc(c, out());
        if (c == '\r' || c == '\n') fflush(out());
    }
    if (!log_handle) return;
    if (fputc(c, log_handle) == EOF || fflush(log_handle) != 0) log_give_up();
}

namespace {

void report_log_open_failed(const char* path) {
    msg_emit_error("Error - opening log file '");
    msg_emit_error(path);
    msg_emit_error("'!\n");
}

}  // namespace

LogFile::Created LogFile::create_new(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) return Created::name_taken;
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0) ::close(fd);
        report_log_open_failed(path);
        return Created::failed;
    }
    attach(f);
    return Created::yes;
}

bool LogFile::open(const char* path) {
    FILE* f = fopen(path, "wb");
    if (!f) {
        report_log_open_failed(path);
        return false;
    }
    attach(f);
    return true;
}

void LogFile::attach(FILE* f) {
    // Opening again moves the log to the new file; the first one is complete and closed.
    close();
    if (log_handle) fclose(log_handle);
    log_handle = f;
    id_ = log_owner = ++last_log_id;
}

void LogFile::close() {
    if (id_ == 0) return;
    // Only the log this object opened, and only while the sink still has it.
    if (log_owner == id_) {
        fclose(log_handle);
        log_handle = nullptr;
        log_owner = 0;
    }
    id_ = 0;
}

bool LogFile::is_open() const {
    return id_ != 0 && log_owner == id_;
}

bool log_is_open() {
    return log_handle != nullptr;
}

void report_errno(const char* prefix) {
    const char* text = strerror(errno);
    msg_live_end();
    FILE* e = err();
    fprintf(e, "%s: %s\n", prefix, text);
    fflush(e);
}

}  // namespace kestro
