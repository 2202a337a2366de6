// Updating one node behind the controller.
//
//   'Y' + address  ->  'k' (accepted) or 'n' (refused), within 1500 ms
//   the node image by XMODEM, then the end mark "z\n" within 4000 ms
//   'V' + address  ->  one line with the node's version, within 5000 ms
//
// A failed attempt is repeated with a new 'Y' (at most four attempts), a
// failed 'V' query with a new 'V' (at most four per verification). A node that
// cannot be brought up to date is given up and the run goes on; only a link
// failure stops it, because the state of the node is then unknown.
#include "gateway/update.h"

#include <cstring>

#include "gateway/command.h"
#include "gateway/reply.h"
#include "gateway/version_text.h"
#include "phys/phys.h"
#include "util/msg.h"
#include "util/util.h"
#include "xmodem/xmodem.h"

namespace {

constexpr int UPDATE_TRIES = 3;        // retries after the first attempt
constexpr int VERIFY_TRIES = 3;        // retries after the first 'V' query
constexpr int COMMAND_PAUSE_MS = 600;  // before every 'Y' and 'V'
constexpr int ANSWER_TIMEOUT_MS = 1500;
constexpr int FAILED_SEND_PAUSE_MS = 4000;
constexpr int END_MARK_TIMEOUT_MS = 4000;
constexpr int VERSION_LINE_LIMIT_MS = 5000;
constexpr int VERSION_LINE_MAX = 95;

// Attempt codes shown in the warnings.
enum {
    CODE_LINK = -1,
    CODE_NO_ANSWER = -100,
    CODE_BAD_ANSWER = -101,
    CODE_REFUSED = -102,
    CODE_CANCELLED = -94,
};

int link_failure(const node_entry* node) {
    msg_error("comms broken, node %s at unknown state!\n", node->name);
    return -1;
}

void clear_pending(node_entry* node) {
    node->flags &= static_cast<uint8_t>(~NODE_UPDATE_PENDING);
}

// From here on the node's version is unknown: "ABCd 1.9" reads "ABCd ?".
void mark_image_sent(node_entry* node) {
    node->flags |= NODE_UPDATED;
    node->flags &= static_cast<uint8_t>(~NODE_VERSION_READ);
    node->cur_version[node->name_len + 1] = '?';
    node->cur_version[node->name_len + 2] = '\0';
}

// The attempt code of a failed image transfer.
int transfer_code(int r) {
    if (r == XM_ERR_CANCEL) {
        int c = xm_cancel();
        if (c >= 0) return CODE_CANCELLED;
        r = c;
    }
    if (r >= -31) return CODE_LINK;  // the link failed under XMODEM (-6, -7)
    return -128 - r;                 // -33 .. -36 give -95 .. -92
}

enum class verify_result { done, retry, link_failure };

// Reads the node's version back after an image went out. `done`: the node is
// up to date or was given up (result 0 of node_update).
verify_result verify_node(int* handle, node_entry* node, const uint8_t* payload, int payload_len,
                          uint8_t protocol_version, int update_tries) {
    for (int verify_tries = VERIFY_TRIES;; verify_tries--) {
        if (gw_drain_input(*handle) < 0) return verify_result::link_failure;
        util_sleep_ms(COMMAND_PAUSE_MS);
        int code = gw_send_command(*handle, GW_CMD_NODE_VERSION, payload, payload_len);
        if (code == 0) {
            char line[VERSION_LINE_MAX + 1];
            int received = 0;
            int read_result = 0;
            gw_reply_status st =
                gw_collect_reply(*handle, reinterpret_cast<uint8_t*>(line), VERSION_LINE_MAX,
                                 &received, "\n", VERSION_LINE_LIMIT_MS - 1, &read_result);
            if (st == GW_REPLY_READ_ERROR) {
                msg_error("read %i\n", read_result);
                return verify_result::link_failure;
            }
            line[received] = '\0';
            code = st == GW_REPLY_COMPLETE
                       ? node_check_version_line(node, line, received, protocol_version)
                       : CODE_BAD_ANSWER;
        }
        *handle = phys_handle();
        if (*handle == -1) return verify_result::link_failure;

        if (code == 0) {
            if (strcmp(node->cur_version, node->target_version) == 0) {
                msg_info("- update %s ok\n", node->name);
                node->flags |= NODE_UP_TO_DATE;
                clear_pending(node);
                return verify_result::done;
            }
            msg_warn("wrong response from %s after update:\nwant %s\n.got %s\n", node->name,
                     node->target_version, node->cur_version);
            if (update_tries == 0) {
                msg_error("giving up.\n");
                clear_pending(node);
                return verify_result::done;
            }
            msg_warn("%i tries left.\n", update_tries);
            return verify_result::retry;
        }
        if (verify_tries == 0) {
            msg_error("node ver %s error %i, giving up.\n", node->name, code);
            clear_pending(node);
            return verify_result::done;
        }
        msg_warn("node ver %s error %i, %i tries left.\n", node->name, code, verify_tries);
    }
}

// One 'Y' and what follows it, up to the end mark. Returns the attempt code:
// 0 when the image went out (the verification decides), or a failure code.
int update_attempt(int handle, node_entry* node, const uint8_t* payload, int payload_len) {
    util_sleep_ms(COMMAND_PAUSE_MS);
    phys_set_timeouts(handle, ANSWER_TIMEOUT_MS, -2);
    int r = gw_send_command(handle, GW_CMD_NODE_UPDATE, payload, payload_len);
    if (r < 0) {
        msg_error("send cmd failed: %i\n", r);
        return CODE_LINK;
    }

    uint8_t answer = 0;
    r = phys_read(handle, &answer, 1);
    if (r <= 0) {
        msg_error("no response: %i\n", r);
        return r == 0 ? CODE_NO_ANSWER : CODE_LINK;
    }
    if (answer == 'n') {
        msg_warn("got nok\n");
        return CODE_REFUSED;
    }
    if (answer != 'k') {
        msg_error("invalid response %02x\n", answer);
        return CODE_BAD_ANSWER;
    }

    int x = xm_send(node->image, node->image_len);
    mark_image_sent(node);
    if (x < 0) {
        msg_error("send failed: %i\n", x);
        int code = transfer_code(x);
        util_sleep_ms(FAILED_SEND_PAUSE_MS);
        return code;
    }

    phys_set_timeouts(handle, END_MARK_TIMEOUT_MS, -2);
    uint8_t mark[2];
    r = phys_read(handle, mark, 2);
    if (r < 2) {
        msg_warn("no end mark: %i\n", r);
        return r < 0 ? CODE_LINK : 0;
    }
    if (mark[0] == 'z' && mark[1] == '\n') msg_info("got end mark\n");
    return 0;
}

}  // namespace

int node_address_payload(const node_entry* node, uint8_t protocol_version, uint8_t out[8]) {
    if (protocol_version == 1) {
        for (int i = 0; i < 4; i++) {
            out[i] = static_cast<uint8_t>(node->addr >> (24 - 8 * i));
            out[4 + i] = static_cast<uint8_t>(node->sub_addr >> (24 - 8 * i));
        }
        return 8;
    }
    out[0] = static_cast<uint8_t>(node->addr);
    out[1] = static_cast<uint8_t>(node->sub_addr);
    return 2;
}

int node_check_version_line(node_entry* node, const char* line, int len, uint8_t protocol_version) {
    // The name stands behind the type letter, the number and the ':'.
    const int offset = protocol_version == 1 ? 10 : 4;
    if (len < offset + node->name_len || memcmp(line + offset, node->name, node->name_len) != 0) {
        msg_warn("wrong verstr for %s: %s\n", node->name, line);
        return CODE_REFUSED;
    }
    node_copy_version(node->cur_version, line + offset, len - offset);
    node->flags |= NODE_VERSION_READ;
    return 0;
}

int node_update(int handle, node_entry* node, uint8_t protocol_version) {
    msg_info("-- update %s\n", node->name);
    uint8_t payload[8];
    const int payload_len = node_address_payload(node, protocol_version, payload);

    if (gw_drain_input(handle) < 0) {
        phys_set_timeouts(handle, -1, -2);
        return link_failure(node);
    }
    for (int update_tries = UPDATE_TRIES;; update_tries--) {
        int code = update_attempt(handle, node, payload, payload_len);
        phys_set_timeouts(handle, -1, -2);
        handle = phys_handle();
        if (handle == -1) return link_failure(node);

        if (code == 0) {
            switch (
                verify_node(&handle, node, payload, payload_len, protocol_version, update_tries)) {
                case verify_result::done:
                    return 0;
                case verify_result::link_failure:
                    return link_failure(node);
                case verify_result::retry:
                    break;
            }
        } else if (code == CODE_LINK) {
            return link_failure(node);
        } else if (update_tries == 0) {
            msg_error("node update %s error %i, giving up.\n", node->name, code);
            clear_pending(node);
            return 0;
        } else {
            msg_warn("node update %s error %i, %i tries left.\n", node->name, code, update_tries);
        }

        if (gw_drain_input(handle) < 0) {
            phys_set_timeouts(handle, -1, -2);
            return link_failure(node);
        }
    }
}

int node_update_pending(int handle, list_cell* first, uint8_t protocol_version) {
    for (list_cell* cell = first; cell; cell = cell->next) {
        auto* node = static_cast<node_entry*>(cell->item);
        if (!(node->flags & NODE_UPDATE_PENDING)) continue;
        int r = node_update(handle, node, protocol_version);
        if (r != 0) return r;
    }
    return 0;
}
