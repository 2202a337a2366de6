// Serial link: 115200 8N1 with RTS/CTS, reads bounded by VTIME polls of 0.2 s.
#pragma once

#include <cstdint>

#include "phys/phys.h"

extern const phys_ops phys_rs232_ops;

int phys_rs232_open(int read_timeout_ms, int second_timeout_ms);
int phys_rs232_handle();
int phys_rs232_close();
int phys_rs232_set_timeouts(int handle, int read_timeout_ms, int second_timeout_ms);
int phys_rs232_write(int handle, const uint8_t* bytes, int n);
int phys_rs232_read(int handle, uint8_t* buf, int n);
int phys_rs232_set_name(const char* name);
int phys_rs232_get_name(const char** name);
int phys_rs232_setup(int fd);
