/*
 * Sends every link operation through phys_table, the table of one link's functions that
 * phys_select copies in from the serial or the telnet table. link_connect gives the order the
 * calls need: select the link, give it its name, then open it. The time-outs pass through
 * phys_map_timeout on their way to the link. phys_handle and phys_close answer -1 and 0 on an
 * empty table, but every other call jumps straight into the table, so phys_select must have run
 * first.
 */
#include "phys/phys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/options.h"
#include "phys/rs232.h"
#include "phys/telnet.h"
#include "util/msg.h"

phys_ops phys_table = {};

int phys_map_timeout(int ms) {
    // Examples: -1 becomes 200, -2 stays -2 and 0 stays 0.
    return (ms < 0 && ms != -2) ? PHYS_DEFAULT_TIMEOUT_MS : ms;
}

int phys_open(int read_timeout_ms, int second_timeout_ms) {
    return phys_table.open(phys_map_timeout(read_timeout_ms), phys_map_timeout(second_timeout_ms));
}

int phys_handle() {
    return phys_table.handle ? phys_table.handle() : -1;
}

int phys_close() {
    return phys_table.close ? phys_table.close() : 0;
}

int phys_set_timeouts(int handle, int read_timeout_ms, int second_timeout_ms) {
    return phys_table.set_timeouts(handle, phys_map_timeout(read_timeout_ms),
                                   phys_map_timeout(second_timeout_ms));
}

int phys_write(int handle, const uint8_t* bytes, int n) {
    return phys_table.write(handle, bytes, n);
}

int phys_read(int handle, uint8_t* buf, int n) {
    return phys_table.read(handle, buf, n);
}

int phys_set_name(const char* name) {
    // Without a name the link is not touched and keeps whatever name it had.
    if (!name) return 0;
    return phys_table.set_name(name);
}

int phys_get_name(const char** name) {
    return phys_table.get_name(name);
}

int phys_select(int link_type) {
    switch (link_type) {
        case LINK_SERIAL:
            // The whole table is copied by value, so a later select replaces every entry.
            phys_table = phys_rs232_ops;
            return 0;
        case LINK_TELNET:
            phys_table = phys_telnet_ops;
            return 0;
        default:
            return -1;
    }
}

int link_connect(const run_options* opts) {
    int r = phys_select(opts->link_type);
    if (r < 0) return r;
    // The name must be set before open, which reads it. The result of setting it is ignored.
    phys_set_name(opts->link_name);
    return phys_open(opts->read_timeout_ms, opts->second_timeout_ms);
}

void phys_report_errno(const char* prefix) {
    // errno is read before any other call can overwrite it.
    const char* text = strerror(errno);
    FILE* err = msg_err_stream();
    fprintf(err, "%s: %s\n", prefix, text);
    fflush(err);
}
