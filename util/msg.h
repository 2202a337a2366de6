// Console messages, device echo and the optional log file.
//
// Every text the updater shows goes through these functions: info lines and
// warnings and errors on standard error, the bytes the gateway console sends
// on standard output, and a copy of all of it in the log file when one is open.
#pragma once

#include <cstdio>

#define MSG_PRINTF(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))

// Console threshold: errors show when > 0, info and warnings when > 1.
// The log receives every message whatever the level.
extern int msg_level;

enum { MSG_BUFFER_SIZE = 2048 };

void msg_info(const char* fmt, ...) MSG_PRINTF(1, 2);
void msg_warn(const char* fmt, ...) MSG_PRINTF(1, 2);
void msg_error(const char* fmt, ...) MSG_PRINTF(1, 2);
void msg_echo_char(unsigned char c);

// Finished texts (prefix already applied).
void msg_emit_error(const char* text);
void msg_emit_info(const char* text);
void log_write(const char* text);

int log_open(const char* path);
void log_close();
bool log_is_open();

// Where the console output goes; standard error and standard output unless a
// test redirects them. Passing nullptr restores the standard stream.
void msg_set_streams(FILE* err, FILE* out);
FILE* msg_err_stream();
