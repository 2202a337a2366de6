// Telnet link: a TCP stream to "a.b.c.d[:port]" with IAC (0xFF) doubling.
#pragma once

#include <cstdint>

#include "phys/phys.h"

extern const phys_ops phys_telnet_ops;

int phys_telnet_open(int read_timeout_ms, int second_timeout_ms);
int phys_telnet_handle();
int phys_telnet_close();
int phys_telnet_set_timeouts(int handle, int read_timeout_ms, int second_timeout_ms);
int phys_telnet_write(int handle, const uint8_t* bytes, int n);
int phys_telnet_read(int handle, uint8_t* buf, int n);
int phys_telnet_set_name(const char* name);
int phys_telnet_get_name(const char** name);

// Port of an address text: 10001 without a colon, else the decimal number
// after the first colon (10001 when it holds a non-digit or reaches 65536).
int phys_telnet_port(const char* address);
