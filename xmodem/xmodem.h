// XMODEM, checksum variant, 128-byte blocks, over the active link.
#pragma once

#include <cstdint>

enum {
    XM_SOH = 0x01,
    XM_EOT = 0x04,
    XM_ACK = 0x06,
    XM_NAK = 0x15,
    XM_CAN = 0x18,
    XM_PAD = 0x1A,
};

enum {
    XM_ERR_READ = -6,
    XM_ERR_WRITE = -7,
    XM_ERR_TIMEOUT = -33,
    XM_ERR_CANCEL = -34,
    XM_ERR_GARBAGE = -35,
    XM_ERR_RETRIES = -36,
};

enum { XM_BLOCK = 128, XM_FRAME = 132, XM_MAX_RETRIES = 9, XM_TIMEOUT_MS = 3000 };

struct xm_state {
    uint8_t frame[XM_FRAME];
    int32_t frame_len;
    uint8_t* data;
    uint32_t data_len;
    int32_t pos;
    uint32_t block;
    uint32_t block_count;
    int32_t retries;
    int32_t total_retries;
    uint32_t line_flags;
};

int xm_send(const uint8_t* data, uint32_t len);
int xm_cancel();
int xm_receive(uint8_t** data, uint32_t* len, uint32_t expected_len);

int xm_send_init(xm_state* st, const uint8_t* data, uint32_t len);
int xm_next_frame(xm_state* st);
void xm_progress(xm_state* st);
int xm_send_step(xm_state* st);
void xm_end_line(xm_state* st);
int xm_finish();
int xm_recv_init(xm_state* st, uint32_t expected_len);
int xm_recv_step(xm_state* st);
