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

// One transfer, kept by the caller of xm_send or xm_receive on its stack.
struct xm_state {
    uint8_t frame[XM_FRAME];  // header, number, complement, 128 data bytes, checksum
    int32_t frame_len;        // bytes of frame to send (132, or 1 for EOT); receiver: last read
    uint8_t* data;            // sender: the caller's image; receiver: the growing buffer
    uint32_t data_len;        // sender: image length; receiver: expected (all bits: unknown)
    int32_t pos;              // offset of the current block's data; receiver: bytes received
    uint32_t block;           // current block from 1; receiver: the block expected next
    uint32_t block_count;     // data_len / 128 rounded up
    int32_t retries;          // NAKs for the current frame; -1 until the transfer started
    int32_t total_retries;    // retries of all frames acknowledged so far
    uint32_t line_flags;      // bit 0: a progress line ending in "\r" stands on the console
};

// Sends len bytes; 0 when the receiver acknowledged the EOT, else an XM_ERR_ code.
// The link's read time-out is 3000 ms during the transfer and 200 ms afterwards.
int xm_send(const uint8_t* data, uint32_t len);
// After a failed send: 0 when the receiver confirmed the cancel (or had
// cancelled already), else an XM_ERR_ code. Leaves the read time-out at 200 ms.
int xm_cancel();
// Receives into a new heap buffer (expected_len 0: unknown). Once the transfer
// has started, *data (possibly none, the caller frees it) and *len are handed
// out whatever the result; after a failure *len counts the bytes that arrived.
int xm_receive(uint8_t** data, uint32_t* len, uint32_t expected_len);

// The steps of the transfers.
int xm_send_init(xm_state* st, const uint8_t* data, uint32_t len);
int xm_next_frame(xm_state* st);  // 0: a frame is ready, 1: the EOT was acknowledged
void xm_progress(xm_state* st);   // the start line, a block line ("\r") or the EOT line
int xm_send_step(xm_state* st);   // one response and the frame answering it: 0, 1 (done) or < 0
void xm_end_line(xm_state* st);   // ends a standing progress line with "\n"
int xm_finish();                  // read time-out back to the 200 ms default
int xm_recv_init(xm_state* st, uint32_t expected_len);
int xm_recv_step(xm_state* st);  // check the last frame, answer, read the next: 0, 1 (done) or < 0
