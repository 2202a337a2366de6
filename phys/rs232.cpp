#include "phys/rs232.h"
// PLACEHOLDER: replaced by the real implementation.

int phys_rs232_open(int, int) { return -1; }
int phys_rs232_handle() { return -1; }
int phys_rs232_close() { return 0; }
int phys_rs232_set_timeouts(int, int, int) { return 0; }
int phys_rs232_write(int, const uint8_t*, int) { return -1; }
int phys_rs232_read(int, uint8_t*, int) { return -1; }
int phys_rs232_set_name(const char*) { return 0; }
int phys_rs232_get_name(const char**) { return 0; }
int phys_rs232_setup(int) { return -1; }
const phys_ops phys_rs232_ops = {phys_rs232_open, phys_rs232_handle, phys_rs232_close, phys_rs232_set_timeouts, phys_rs232_write, phys_rs232_read, phys_rs232_set_name, phys_rs232_get_name};
