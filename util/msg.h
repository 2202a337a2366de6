// Console messages, device echo and the optional log file.
//
// Every text the updater shows goes through these functions: info lines,
// warnings and errors on standard error, the bytes the gateway console sends
// on standard output, and a copy of all of it in the log file when one is
// open. This sink is the one piece of process-wide state the message
// functions need: the console level, the two streams, whether the console is
// a terminal, the live line standing on it, and the log.
//
// Long steps (a transfer, a wait for the boot loader) report their progress
// in one of two forms, by where the console goes. On a terminal a live line
// is rewritten in place; into a pipe, a file or a CI log, and always into the
// log file, a few whole lines stand for it, so that no line there is ever
// joined by carriage returns.
#pragma once

#include <cstdio>

#define MSG_PRINTF(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))

namespace kestro {

inline constexpr int msg_buffer_size = 2048;

// Console threshold: errors and notices show when > 0, info, warnings and
// the gateway's console text when > 1 (quiet mode is 1). The log receives
// every message whatever the level.
void set_msg_level(int level);
int msg_level();

void msg_info(const char* fmt, ...) MSG_PRINTF(1, 2);
void msg_warn(const char* fmt, ...) MSG_PRINTF(1, 2);
void msg_error(const char* fmt, ...) MSG_PRINTF(1, 2);
// A line that shows whenever errors do (also in quiet mode), without a
// prefix: the closing summary of a run.
void msg_notice(const char* fmt, ...) MSG_PRINTF(1, 2);
void msg_echo_char(unsigned char c);

// The live line: one status line on a terminal console, rewritten in place
// by each call ("\r", the text, then erase to the end of the line). Shown
// only when the console is a terminal and its level shows info lines; never
// written to the log. The text is one line without a line end. Whatever the
// console shows next (any message, echo or error report) first ends a
// standing live line with a line feed, so nothing is glued onto it.
void msg_live(const char* fmt, ...) MSG_PRINTF(1, 2);
// Ends a standing live line with a line feed; nothing when none stands.
void msg_live_end();

// A progress line that stands for the live line where there is none: on the
// console only when it is not a terminal (and its level shows info lines),
// in the log always.
void msg_progress(const char* fmt, ...) MSG_PRINTF(1, 2);

// Whether the console's error stream is a terminal: decided once, from the
// stream itself, when first asked after the streams were set.
bool msg_console_is_terminal();
// Tests: treat the console as a terminal (or not) whatever its stream is,
// until the streams are set again.
void msg_treat_console_as_terminal(bool terminal);

// Finished texts (prefix already applied).
void msg_emit_error(const char* text);
void msg_emit_info(const char* text);
void log_write(const char* text);

// A failed system call in the C library's perror form: "<prefix>: <error
// text>\n" from the current errno, on the console's error stream only (never
// in the log file).
void report_errno(const char* prefix);

// Where the console output goes; standard error and standard output unless a
// test redirects them. Passing nullptr restores the standard stream. Whether
// the console is a terminal is decided afresh for the new error stream.
void msg_set_streams(FILE* err, FILE* out);
FILE* msg_err_stream();

bool log_is_open();

// The last message of msg_error (with its "Error - " prefix), or "" when
// there was none since the start or the last msg_forget_last_error().
const char* msg_last_error();
void msg_forget_last_error();

// The log file of a run. While the object holds an open log, every message
// is copied into it; the destructor closes it. A failed write gives the log
// up for the rest of the run ("Error - writing to log!"). Opening a second
// log takes the messages over from the first, which is closed.
class LogFile {
   public:
    LogFile() = default;
    ~LogFile() { close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates (or truncates) the file; false after "Error - opening log file '%s'!".
    bool open(const char* path);
    // Creates the file only if no file of that name exists.
    enum class Created { yes, name_taken, failed };
    Created create_new(const char* path);
    void close();
    bool is_open() const;

   private:
    void attach(FILE* f);
    unsigned id_ = 0;  // which open of the log this object holds (0: none)
};

}  // namespace kestro
