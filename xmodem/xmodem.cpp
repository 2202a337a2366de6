#include "xmodem/xmodem.h"
// PLACEHOLDER: replaced by the real implementation.

int xm_send(const uint8_t*, uint32_t) { return XM_ERR_TIMEOUT; }
int xm_cancel() { return XM_ERR_TIMEOUT; }
int xm_receive(uint8_t**, uint32_t*, uint32_t) { return XM_ERR_TIMEOUT; }
