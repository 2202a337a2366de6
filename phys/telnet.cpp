#include "phys/telnet.h"
// PLACEHOLDER: replaced by the real implementation.

int phys_telnet_open(int, int) { return -1; }
int phys_telnet_handle() { return -1; }
int phys_telnet_close() { return 0; }
int phys_telnet_set_timeouts(int, int, int) { return 0; }
int phys_telnet_write(int, const uint8_t*, int) { return -1; }
int phys_telnet_read(int, uint8_t*, int) { return -1; }
int phys_telnet_set_name(const char*) { return 0; }
int phys_telnet_get_name(const char**) { return 0; }
int phys_telnet_port(const char*) { return 10001; }
const phys_ops phys_telnet_ops = {phys_telnet_open, phys_telnet_handle, phys_telnet_close, phys_telnet_set_timeouts, phys_telnet_write, phys_telnet_read, phys_telnet_set_name, phys_telnet_get_name};
