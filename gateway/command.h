// Boot command frames: "BOOT_GW_COMMAND:" + one letter + optional payload.
#pragma once

#include <cstdint>

enum { GW_FRAME_MAX = 64, GW_PREFIX_LEN = 16 };

// Command letters understood by the controller's boot loader and firmware.
enum : char {
    GW_CMD_RESET = 'r',
    GW_CMD_VERSION_POLL = 'v',
    GW_CMD_FLASH = 'F',
    GW_CMD_UPLOAD = 'u',
    GW_CMD_PROTOCOL = 'P',
    GW_CMD_INVENTORY = 'A',
    GW_CMD_NODE_UPDATE = 'Y',
    GW_CMD_NODE_VERSION = 'V',
    GW_CMD_START = 's',
};

// 0 when the whole frame went out, -4 otherwise (reported).
int gw_send_command(int handle, char letter, const uint8_t* payload, int n);
// Discards input until the link is quiet for one read time-out: 0, or -2 on a read error.
int gw_drain_input(int handle);
