#include "gateway/reply.h"
// PLACEHOLDER: replaced by the real implementation.

gw_reply_status gw_collect_reply(int, uint8_t*, int, int*, std::string_view, int32_t, int*) { return GW_REPLY_TIMEOUT; }
