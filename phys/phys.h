// The link to the gateway console: one table of operations, filled once for
// the serial port or the TCP (telnet) connection. Nothing above this layer
// knows which link is in use.
//
// Time-outs are milliseconds. Both links send every byte 0xFF as 0xFF 0xFF;
// only the telnet link undoes the doubling on input.
#pragma once

#include <cstdint>

enum { LINK_SERIAL = 1, LINK_TELNET = 2 };
enum { PHYS_DEFAULT_TIMEOUT_MS = 200 };

struct phys_ops {
    int (*open)(int read_timeout_ms, int second_timeout_ms);
    int (*handle)();
    int (*close)();
    int (*set_timeouts)(int handle, int read_timeout_ms, int second_timeout_ms);
    int (*write)(int handle, const uint8_t* bytes, int n);
    int (*read)(int handle, uint8_t* buf, int n);
    int (*set_name)(const char* name);
    int (*get_name)(const char** name);
};

// The process-wide table. Empty until phys_select (or a test) fills it.
extern phys_ops phys_table;

int phys_open(int read_timeout_ms, int second_timeout_ms);
int phys_handle();
int phys_close();
int phys_set_timeouts(int handle, int read_timeout_ms, int second_timeout_ms);
int phys_write(int handle, const uint8_t* bytes, int n);
int phys_read(int handle, uint8_t* buf, int n);
int phys_set_name(const char* name);
int phys_get_name(const char** name);

// A negative time-out other than -2 means the 200 ms default.
int phys_map_timeout(int ms);

int phys_select(int link_type);

// A failed system call of a link, in the C library's perror form:
// "<prefix>: <error text>\n" from the current errno, on the console's error
// stream only (never in the log file).
void phys_report_errno(const char* prefix);

struct run_options;
int link_connect(const run_options* opts);
