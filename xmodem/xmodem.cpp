// XMODEM in its checksum form: 128-byte blocks, a one-byte block number with
// its complement and an 8-bit sum of the data bytes. The gateway's boot loader
// is the receiver and paces the transfer with NAK and ACK; we send.
#include "xmodem/xmodem.h"

#include <algorithm>
#include <cstring>

#include "phys/phys.h"
#include "util/msg.h"
#include "util/util.h"

namespace {

enum { LINE_OPEN = 1 };  // line_flags: a progress line ending in "\r" stands on the console

uint32_t blocks_for(uint32_t len) {
    return len / XM_BLOCK + (len % XM_BLOCK != 0 ? 1 : 0);
}

uint8_t block_sum(const uint8_t* bytes) {
    unsigned sum = 0;
    for (int i = 0; i < XM_BLOCK; i++) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// Sends the frame as it stands in one write; a short write ends the transfer.
int send_frame(xm_state* st) {
    int written = phys_write(phys_handle(), st->frame, st->frame_len);
    if (written < st->frame_len) {
        xm_end_line(st);
        msg_error("xm write error: %i\n", written);
        return XM_ERR_WRITE;
    }
    return 0;
}

void report_garbage(uint8_t c) {
    msg_info("xm: garbage '%c' (0x%02x)\n", c, c);
}

}  // namespace

int xm_send_init(xm_state* st, const uint8_t* data, uint32_t len) {
    st->block_count = blocks_for(len);
    // The sender only reads the caller's image.
    st->data = const_cast<uint8_t*>(data);
    st->data_len = len;
    st->frame_len = XM_FRAME;
    st->frame[0] = XM_SOH;
    st->pos = -XM_BLOCK;
    st->block = 0;
    st->retries = 0;
    st->total_retries = 0;
    st->line_flags = 0;
    xm_next_frame(st);
    st->retries = -1;  // nothing sent yet: the receiver's first NAK starts the transfer
    return phys_set_timeouts(phys_handle(), XM_TIMEOUT_MS, -1);
}

int xm_next_frame(xm_state* st) {
    st->total_retries += st->retries;
    st->retries = 0;

    if (st->block == st->block_count) {
        if (st->frame[0] == XM_EOT) return 1;  // the EOT was acknowledged
        st->frame[0] = XM_EOT;
        st->frame_len = 1;
        st->pos = static_cast<int32_t>(st->data_len);
        return 0;
    }

    st->block++;
    st->frame[1] = static_cast<uint8_t>(st->block);
    st->frame[2] = static_cast<uint8_t>(255 - st->frame[1]);
    st->pos += XM_BLOCK;
    uint8_t* payload = st->frame + 3;
    uint32_t left = st->data_len - static_cast<uint32_t>(st->pos);
    uint32_t take = std::min<uint32_t>(left, XM_BLOCK);
    memcpy(payload, st->data + st->pos, take);
    memset(payload + take, XM_PAD, XM_BLOCK - take);
    st->frame[XM_FRAME - 1] = block_sum(payload);
    return 0;
}

void xm_progress(xm_state* st) {
    if (st->pos == 0 && st->retries == -1) {
        msg_info("xm: start, %u blocks, %u B\n", st->block_count, st->data_len);
    } else if (st->frame[0] == XM_EOT) {
        xm_end_line(st);
        msg_info("xm: eot, total retries %i\n", st->total_retries);
    } else {
        msg_info("xm: block %u/%u, retry %i  \r", st->block, st->block_count, st->retries);
        st->line_flags |= LINE_OPEN;
    }
}

int xm_send_step(xm_state* st) {
    uint8_t c = 0;
    int got = phys_read(phys_handle(), &c, 1);
    if (got <= 0) {
        xm_end_line(st);
        return got < 0 ? XM_ERR_READ : XM_ERR_TIMEOUT;
    }
    switch (c) {
        case XM_ACK:
            if (xm_next_frame(st) == 1) return 1;
            break;
        case XM_NAK:
            if (++st->retries > XM_MAX_RETRIES) {
                xm_end_line(st);
                return XM_ERR_RETRIES;
            }
            break;
        case XM_CAN:
            xm_end_line(st);
            msg_info("xm: cancel\n");
            return XM_ERR_CANCEL;
        default:
            xm_end_line(st);
            report_garbage(c);
            return XM_ERR_GARBAGE;
    }
    return send_frame(st);
}

void xm_end_line(xm_state* st) {
    if (!(st->line_flags & LINE_OPEN)) return;
    msg_info("\n");
    st->line_flags &= ~static_cast<uint32_t>(LINE_OPEN);
}

int xm_finish() {
    return phys_set_timeouts(phys_handle(), -1, -2);
}

int xm_send(const uint8_t* data, uint32_t len) {
    xm_state st{};
    int r = xm_send_init(&st, data, len);
    if (r < 0) return r;
    do {
        xm_progress(&st);
        r = xm_send_step(&st);
    } while (r == 0);
    xm_finish();
    return r < 0 ? r : 0;
}

namespace {

// One response byte of the receiver during a cancel: 0 when it is still
// waiting (ACK, NAK) or has cancelled (CAN), 1 for any other byte (stored in
// *c), or the read's failure code.
int cancel_read(uint8_t* c) {
    int got = phys_read(phys_handle(), c, 1);
    if (got < 0) return XM_ERR_READ;
    if (got == 0) return XM_ERR_TIMEOUT;
    return (*c == XM_ACK || *c == XM_NAK || *c == XM_CAN) ? 0 : 1;
}

int cancel_exchange() {
    uint8_t c = 0;
    int r = cancel_read(&c);
    if (r < 0) return r;
    if (r == 1) {
        report_garbage(c);
        return XM_ERR_GARBAGE;
    }
    if (c == XM_CAN) return 0;  // the receiver gave up by itself

    // ACK or NAK: the receiver still waits for data.
    static const uint8_t cancel[2] = {XM_CAN, XM_CAN};
    int written = phys_write(phys_handle(), cancel, 2);
    if (written < 2) {
        msg_error("xm write error: %i\n", written);
        return XM_ERR_WRITE;
    }
    r = cancel_read(&c);
    if (r < 0) return r;
    return r == 1 ? XM_ERR_RETRIES : 0;
}

}  // namespace

int xm_cancel() {
    int r = phys_set_timeouts(phys_handle(), XM_TIMEOUT_MS, -2);
    if (r != 0) return r;
    r = cancel_exchange();
    xm_finish();
    return r;
}

int xm_recv_init(xm_state* st, uint32_t expected_len) {
    st->data_len = expected_len ? expected_len : UINT32_MAX;
    st->block_count = blocks_for(expected_len);
    st->retries = -1;
    st->block = 1;
    st->frame[0] = 0;
    st->frame_len = 0;
    st->data = nullptr;
    st->pos = 0;
    st->total_retries = 0;
    st->line_flags = 0;
    return phys_set_timeouts(phys_handle(), XM_TIMEOUT_MS, -2);
}

namespace {

bool frame_is_expected_block(const xm_state* st) {
    const uint8_t* f = st->frame;
    return st->frame_len == XM_FRAME && f[0] == XM_SOH && f[1] == static_cast<uint8_t>(st->block) &&
           f[2] == static_cast<uint8_t>(255 - f[1]) && f[XM_FRAME - 1] == block_sum(f + 3);
}

// The length handed out after the EOT: what arrived, unless that is exactly
// the expected length rounded up to whole blocks (the sender's padding).
void fix_final_length(xm_state* st) {
    uint32_t received = static_cast<uint32_t>(st->pos);
    if (received > st->data_len && received - 1 == (st->data_len | (XM_BLOCK - 1))) return;
    st->data_len = received;
}

}  // namespace

int xm_recv_step(xm_state* st) {
    uint8_t answer;
    if (frame_is_expected_block(st)) {
        size_t size = static_cast<size_t>(st->pos) + XM_BLOCK;
        // util_realloc ends the program when memory runs out.
        st->data = static_cast<uint8_t*>(util_realloc(st->data, size));
        memcpy(st->data + st->pos, st->frame + 3, XM_BLOCK);
        st->pos += XM_BLOCK;
        st->block++;
        st->total_retries += st->retries;
        st->retries = 0;
        answer = XM_ACK;
    } else if (st->frame_len == 1 && st->frame[0] == XM_EOT) {
        fix_final_length(st);
        st->block++;
        st->total_retries += st->retries;
        st->retries = 0;
        static const uint8_t ack = XM_ACK;
        int written = phys_write(phys_handle(), &ack, 1);
        if (written <= 0) {
            xm_end_line(st);
            msg_error("xm write error: %i\n", written);
            return XM_ERR_WRITE;
        }
        return 1;
    } else {
        // Nothing yet (the start NAK), a short or damaged frame, or a
        // repeated block.
        if (++st->retries > XM_MAX_RETRIES) {
            xm_end_line(st);
            return XM_ERR_RETRIES;
        }
        answer = XM_NAK;
    }

    int written = phys_write(phys_handle(), &answer, 1);
    if (written <= 0) {
        xm_end_line(st);
        msg_error("xm write error: %i\n", written);
        return XM_ERR_WRITE;
    }
    // The header byte first: a lone EOT is answered at once instead of after
    // the read time-out, which the sender waits out for its ACK as well.
    int got = phys_read(phys_handle(), st->frame, 1);
    if (got == 1 && st->frame[0] != XM_EOT) {
        int rest = phys_read(phys_handle(), st->frame + 1, XM_FRAME - 1);
        got = rest < 0 ? rest : 1 + rest;
    }
    if (got < 0) {
        xm_end_line(st);
        msg_error("xm read error: %i\n", got);
        return XM_ERR_READ;
    }
    st->frame_len = got;
    return 0;
}

int xm_receive(uint8_t** data, uint32_t* len, uint32_t expected_len) {
    xm_state st{};
    int r = xm_recv_init(&st, expected_len);
    if (r < 0) return r;
    do {
        xm_progress(&st);
        r = xm_recv_step(&st);
    } while (r == 0);
    xm_finish();
    *data = st.data;
    // After a failure the expected length says nothing about the buffer: hand
    // out the bytes that did arrive.
    *len = r < 0 ? static_cast<uint32_t>(st.pos) : st.data_len;
    return r < 0 ? r : 0;
}
