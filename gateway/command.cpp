#include "gateway/command.h"

#include <cstring>

#include "phys/phys.h"
#include "util/msg.h"

int gw_send_command(int handle, char letter, const uint8_t* payload, int n) {
    static constexpr char prefix[] = "BOOT_GW_COMMAND:";
    static_assert(sizeof prefix - 1 == GW_PREFIX_LEN);
    if (n < 0 || n > GW_FRAME_MAX - GW_PREFIX_LEN - 1) {
        // The frame buffer holds at most 47 payload bytes; no command sends more than 8.
        msg_error("write cmd '%c' %i / %i\n", letter, -1, GW_PREFIX_LEN + 1 + n);
        return -4;
    }
    uint8_t frame[GW_FRAME_MAX];
    memcpy(frame, prefix, GW_PREFIX_LEN);
    frame[GW_PREFIX_LEN] = static_cast<uint8_t>(letter);
    if (n > 0) memcpy(frame + GW_PREFIX_LEN + 1, payload, static_cast<size_t>(n));
    int len = GW_PREFIX_LEN + 1 + n;
    int r = phys_write(handle, frame, len);
    if (r < len) {
        msg_error("write cmd '%c' %i / %i\n", letter, r, len);
        return -4;
    }
    return 0;
}

int gw_drain_input(int handle) {
    uint8_t c;
    for (;;) {
        int r = phys_read(handle, &c, 1);
        if (r > 0) continue;  // pending console or boot loader output: discarded
        if (r == 0) return 0;
        msg_error("flush %i\n", r);
        return -2;
    }
}
