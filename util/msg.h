// Console messages, device echo and the optional log file.
//
// Every text the updater shows goes through these functions: info lines,
// warnings and errors on standard error, the bytes the gateway console sends
// on standard output, and a copy of all of it in the log file when one is
// open. This sink is the one piece of process-wide state the message
// functions need: the console level, the two streams and the log.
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

// Finished texts (prefix already applied).
void msg_emit_error(const char* text);
void msg_emit_info(const char* text);
void log_write(const char* text);

// A failed system call in the C library's perror form: "<prefix>: <error
// text>\n" from the current errno, on the console's error stream only (never
// in the log file).
void report_errno(const char* prefix);

// Where the console output goes; standard error and standard output unless a
// test redirects them. Passing nullptr restores the standard stream.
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
