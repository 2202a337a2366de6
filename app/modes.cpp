// The run modes' actions: the controller reset at exit, the update of every
// outdated node, and the interactive menu.
#include <cstdio>
#include <vector>

#include "app/session.h"
#include "gateway/command.h"
#include "gateway/report.h"
#include "gateway/update.h"
#include "phys/phys.h"
#include "util/msg.h"
#include "util/util.h"

namespace {

constexpr char menu_prompt[] = "- (u)pdate, (v)iew, (e)xit, (s)tart, s(t)ay?\n";

// The chooser's key for the k-th known node (k from 1): '1'..'9', then 'a'..'z'.
// Beyond the 35th the keys run on past 'z' and cannot be typed as a choice.
int chooser_key(int k) {
    return k <= 9 ? '0' + k : 'a' + (k - 10);
}

// The value a chooser key stands for, or -1 for a character that is no key.
int chooser_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return -1;
}

node_entry* known_node(list_cell* inventory, int k) {
    for (list_cell* c = inventory->next; c; c = c->next) {
        auto* node = static_cast<node_entry*>(c->item);
        if ((node->flags & NODE_KNOWN) && --k == 0) return node;
    }
    return nullptr;
}

// The controller starts its firmware on 's'; 0 when the command went out.
int start_firmware() {
    int handle = phys_handle();
    msg_info("--- Start firmware\n");
    int result = -1;
    if (handle != -1) {
        util_sleep_ms(600);
        result = gw_send_command(handle, GW_CMD_START, nullptr, 0);
        util_sleep_ms(400);
    }
    if (result >= 0) return 0;
    msg_error("start failed, ctrl still active!\n");
    msg_warn("errors encountered while updating!\n");
    return result;
}

enum chooser_outcome { CHOOSER_AGAIN, CHOOSER_END };

// The node chooser after 'u'. CHOOSER_AGAIN goes back to the menu prompt;
// CHOOSER_END ends the menu with *result.
chooser_outcome choose_and_update(int handle, update_package* pkg, list_cell* inventory,
                                  std::FILE* in, int* result) {
    msg_info("- choose node to update\n  0 - all\n");
    int listed = 0;
    for (const list_cell* c = inventory->next; c; c = c->next) {
        const auto* node = static_cast<const node_entry*>(c->item);
        if (node->flags & NODE_KNOWN) {
            listed++;
            msg_info("  %c - %s\n", chooser_key(listed), node->name);
        }
    }

    int ch;
    do {
        ch = getc(in);
    } while (ch == ' ' || ch == '\r' || ch == '\n');
    if (ch == EOF) {
        util_at_exit(gw_exit_via_reset);
        *result = 0;
        return CHOOSER_END;
    }
    int value = chooser_value(ch);
    if (value < 0 || value > listed) {
        msg_error("invalid node\n");
        return CHOOSER_AGAIN;
    }

    int r = value == 0 ? node_update_pending(handle, inventory->next, pkg->protocol_version)
                       : node_update(handle, known_node(inventory, value), pkg->protocol_version);
    if (r == 0) return CHOOSER_AGAIN;
    util_at_exit(gw_exit_via_reset);
    if (r < 0) msg_warn("errors encountered while updating!\n");
    *result = r;
    return CHOOSER_END;
}

}  // namespace

void gw_exit_via_reset() {
    int handle = phys_handle();
    msg_info("--- Exit via reset\n");
    if (handle == -1) {
        msg_error("reset failed, ctrl still active!\n");
        return;
    }
    util_sleep_ms(1200);
    int r = gw_send_command(handle, GW_CMD_RESET, nullptr, 0);
    util_sleep_ms(400);
    if (r < 0) msg_error("reset failed, ctrl still active!\n");
}

// Nodes that were to be updated and are not up to date now: given up after
// their retries (a refusing node, a wrong version, no version line).
static int count_not_brought_up(const std::vector<node_entry*>& pending) {
    int n = 0;
    for (const node_entry* node : pending)
        if (!(node->flags & NODE_UP_TO_DATE)) n++;
    return n;
}

int run_updates(int handle, update_package* pkg, list_cell* inventory, const char* config_name) {
    msg_info("--- Do updates\n");
    std::vector<node_entry*> pending;
    for (const list_cell* c = inventory->next; c; c = c->next) {
        auto* node = static_cast<node_entry*>(c->item);
        if (node->flags & NODE_UPDATE_PENDING) pending.push_back(node);
    }
    int r = node_update_pending(handle, inventory->next, pkg->protocol_version);
    msg_info("--- Versions after update\n");
    report_versions(inventory, config_name);
    // A node given up keeps the run going for the others, but the run must not
    // end as a success: a script has only the exit status to go by.
    int failed = r == 0 ? count_not_brought_up(pending) : 0;
    if (failed > 0) {
        msg_error("%i node(s) not brought up to date\n", failed);
        r = -1;
    }
    if (r < 0) msg_warn("errors encountered while updating!\n");
    return r;
}

int run_interactive(int handle, update_package* pkg, list_cell* inventory, const char* config_name,
                    std::FILE* in) {
    msg_info("--- Interactive mode\n");
    for (;;) {
        msg_info("%s", menu_prompt);
        bool prompt_again = false;
        while (!prompt_again) {
            int ch = getc(in);
            switch (ch) {
                case EOF:
                case 'e':
                    util_at_exit(gw_exit_via_reset);
                    return 0;
                case 'v':
                    report_versions(inventory, config_name);
                    prompt_again = true;
                    break;
                case 's':
                    return start_firmware();
                case 't':
                    // The controller stays as it is: no reset at exit.
                    return 0;
                case 'u': {
                    int result = 0;
                    if (choose_and_update(handle, pkg, inventory, in, &result) == CHOOSER_END)
                        return result;
                    prompt_again = true;
                    break;
                }
                default:
                    // Line ends and stray characters: read on without a new prompt.
                    break;
            }
        }
    }
}
