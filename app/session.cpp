// The run on an open link, and the run modes' actions: the update of every
// outdated node and the interactive menu.
#include "app/session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "gateway/control.h"
#include "gateway/discover.h"
#include "gateway/protocol.h"
#include "gateway/report.h"
#include "gateway/update.h"
#include "gateway/version_order.h"
#include "util/stop.h"

namespace kestro {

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

// The next character of the menu's input. The wait for it ends at once when
// a stop is requested (a signal), like every other wait of the run.
int next_char(std::FILE* in) {
    int fd = fileno(in);
    if (fd >= 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_wakeup_fd(), POLLIN, 0}};
        while (poll(p, 2, -1) < 0 && errno == EINTR) check_stop();
    }
    check_stop();
    return getc(in);
}

const FoundNode* known_node(const Inventory& inventory, int k) {
    for (const FoundNode& f : inventory)
        if (f.known() && --k == 0) return &f;
    return nullptr;
}

// Whether a chosen node's update is a downgrade from the version it reports
// now; it is named, and under the refuse rule declined: held back.
bool declined_downgrade(Reporter& report, const Node& node, NodeState& state, DowngradeRule rule) {
    std::string_view found = state.cur_version.data();
    if (!is_downgrade(found, node.target_version)) return false;
    const bool refuse = rule == DowngradeRule::refuse;
    warn_downgrade(report, found, node.target_version, refuse);
    if (refuse) state.flags |= NODE_HELD_BACK;
    return refuse;
}

// The nodes given up during the menu, each once, and the cause of the first.
struct GivenUp {
    std::vector<const Node*> nodes;
    Cause first = Cause::none;

    void note(const Node& node, Cause cause) {
        if (std::find(nodes.begin(), nodes.end(), &node) != nodes.end()) return;
        if (nodes.empty()) first = cause;
        nodes.push_back(&node);
    }
};

// The end of the menu for an error of the updates.
Outcome failed_update(Link& link, GatewayError e, const Inventory& inventory) {
    const Cause cause = failure_cause(e, inventory);
    link.report().warn(ErrorKind::node, cause, "errors encountered while updating!\n");
    return Outcome{e, ControllerEnd::reset, cause};
}

// The node chooser after 'u': no outcome means back to the menu prompt.
// Nodes given up are noted in `given_up`.
std::optional<Outcome> choose_and_update(Link& link, Inventory& inventory, uint8_t protocol_version,
                                         std::FILE* in, GivenUp& given_up, DowngradeRule rule) {
    link.report().info("- choose node to update\n  0 - all\n");
    int listed = 0;
    for (const FoundNode& f : inventory) {
        if (!f.known()) continue;
        listed++;
        link.report().info("  %c - %s\n", chooser_key(listed), f.node().c_name());
    }

    int ch;
    do {
        ch = next_char(in);
    } while (ch == ' ' || ch == '\r' || ch == '\n');
    if (ch == EOF) return Outcome{std::nullopt, ControllerEnd::reset};
    int value = chooser_value(ch);
    if (value < 0 || value > listed) {
        link.report().error(ErrorKind::usage, "invalid node\n");
        return std::nullopt;
    }

    if (value == 0) {
        // Declined nodes sit this update out and stay pending for the menu.
        std::vector<NodeState*> declined;
        for (const FoundNode& f : inventory) {
            NodeState& state = inventory.state(f);
            if (!(state.flags & NODE_UPDATE_PENDING)) continue;
            if (declined_downgrade(link.report(), f.node(), state, rule)) {
                state.flags &= static_cast<uint8_t>(~NODE_UPDATE_PENDING);
                declined.push_back(&state);
            }
        }
        std::vector<const FoundNode*> pending;
        for (const FoundNode& f : inventory)
            if (inventory.state(f).flags & NODE_UPDATE_PENDING) pending.push_back(&f);
        auto r = update_pending(link, inventory, protocol_version);
        for (NodeState* state : declined) state->flags |= NODE_UPDATE_PENDING;
        if (r) {
            for (const FoundNode* f : pending) {
                const NodeState& state = inventory.state(*f);
                if (!(state.flags & NODE_UP_TO_DATE)) given_up.note(f->node(), state.cause);
            }
            return std::nullopt;
        }
        return failed_update(link, r.error(), inventory);
    }
    const FoundNode& found = *known_node(inventory, value);
    if (declined_downgrade(link.report(), found.node(), inventory.state(found), rule))
        return std::nullopt;
    NodeState& state = inventory.state(found);
    auto r = update_node(link, found.node(), state, protocol_version);
    if (r) {
        if (*r == NodeResult::given_up) given_up.note(found.node(), state.cause);
        return std::nullopt;
    }
    return failed_update(link, r.error(), inventory);
}

// A node given up keeps the run going for the others, but the run must not
// end as a success: a script has only the exit status to go by.
Result<void, GatewayError> given_up_error(Link& link, int given_up, const Inventory& inventory) {
    if (given_up == 0) return {};
    link.report().error(ErrorKind::node, first_failure_cause(inventory),
                        "%i node(s) not brought up to date\n", given_up);
    return fail(GatewayError::nodes_given_up);
}

// The end of a run that failed before the inventory.
Outcome failed(GatewayError e, ControllerEnd end) {
    return {e, end, cause_of(e)};
}

}  // namespace

Cause failure_cause(GatewayError e, const Inventory& inventory) {
    if (e != GatewayError::nodes_given_up) return cause_of(e);
    return first_failure_cause(inventory);
}

Outcome Session::run() {
    if (auto unlocked = console_unlock(link_, codes_); !unlocked)
        return failed(unlocked.error(), ControllerEnd::nothing);

    if (mode_ == RunMode::reset) return {std::nullopt, ControllerEnd::reset};
    // Once the controller was told to reset into its boot loader, a run that
    // stops early resets it again, unless the mode leaves it there anyway.
    const ControllerEnd entered =
        mode_ == RunMode::stop ? ControllerEnd::leave : ControllerEnd::reset;
    auto ctrl = discover_controller(link_, pkg_, [&] { end_if_stopped_ = entered; });
    if (!ctrl) return failed(ctrl.error(), ControllerEnd::nothing);
    controller_ = *ctrl;
    if (mode_ == RunMode::stop) return {std::nullopt, ControllerEnd::leave};

    auto version = query_protocol_version(link_, pkg_.format_version);
    if (!version) return failed(version.error(), end_if_stopped_);
    protocol_version_ = *version;

    auto match = inventory_and_match(link_, pkg_, *version);
    if (!match) return failed(match.error(), end_if_stopped_);
    inventory_ = std::move(match->inventory);
    config_ = match->config;
    inventory_read_ = true;
    name_downgrades(link_.report(), inventory_,
                    mode_ == RunMode::update && downgrade_ == DowngradeRule::refuse);
    return run_mode();
}

Outcome Session::run_mode() {
    switch (mode_) {
        case RunMode::view:
            return {std::nullopt, ControllerEnd::reset};
        case RunMode::interactive:
            return run_interactive(link_, inventory_, config_, *protocol_version_, menu_input_,
                                   downgrade_);
        case RunMode::update:
        case RunMode::reset:
        case RunMode::stop:
            break;
    }
    auto r = run_updates(link_, inventory_, config_, *protocol_version_);
    if (r) return {std::nullopt, ControllerEnd::reset};
    return {r.error(), ControllerEnd::reset, failure_cause(r.error(), inventory_)};
}

bool finish_controller(Link& link, ControllerEnd end) {
    switch (end) {
        case ControllerEnd::reset:
            reset_controller(link);
            return true;
        case ControllerEnd::start:
            return start_firmware(link);
        case ControllerEnd::leave:
            link.report().phase(event::Phase::Step::leave);
            return true;
        case ControllerEnd::nothing:
            return true;
    }
    return true;
}

void name_downgrades(Reporter& report, Inventory& inventory, bool hold) {
    std::vector<const NodeState*> named;  // a node listed twice is named once
    for (const FoundNode& f : inventory) {
        NodeState& state = inventory.state(f);
        if (!(state.flags & NODE_DOWNGRADE) || !(state.flags & NODE_UPDATE_PENDING)) continue;
        if (std::find(named.begin(), named.end(), &state) != named.end()) continue;
        named.push_back(&state);
        warn_downgrade(report, state.cur_version.data(), f.node().target_version, hold);
        if (hold) {
            state.flags &= static_cast<uint8_t>(~NODE_UPDATE_PENDING);
            state.flags |= NODE_HELD_BACK;
        }
    }
}

Result<void, GatewayError> run_updates(Link& link, Inventory& inventory,
                                       const Configuration* config, uint8_t protocol_version) {
    link.report().info("--- Do updates\n");
    auto any = [&](uint8_t flag) {
        return std::any_of(inventory.begin(), inventory.end(),
                           [&](const FoundNode& f) { return inventory.state(f).flags & flag; });
    };
    if (!any(NODE_UPDATE_PENDING))
        link.report().info(any(NODE_HELD_BACK) ? "no node to update: downgrades held back\n"
                                               : "all nodes up to date\n");
    auto updated = update_pending(link, inventory, protocol_version);
    link.report().info("--- Versions after update\n");
    report_versions(link.report(), inventory, config);
    Result<void, GatewayError> r =
        updated ? given_up_error(link, *updated, inventory) : fail(updated.error());
    if (!r)
        link.report().warn(ErrorKind::node, failure_cause(r.error(), inventory),
                           "errors encountered while updating!\n");
    return r;
}

Outcome run_interactive(Link& link, Inventory& inventory, const Configuration* config,
                        uint8_t protocol_version, std::FILE* in, DowngradeRule downgrade) {
    link.report().info("--- Interactive mode\n");
    GivenUp given_up;
    // However the menu is left, a node given up on the way makes it a
    // failure, even when a later try brought it up to date: the first one
    // given up names the cause.
    auto leave = [&](ControllerEnd end) -> Outcome {
        if (given_up.nodes.empty()) return {std::nullopt, end};
        link.report().error(ErrorKind::node, given_up.first,
                            "%i node(s) given up during the menu\n",
                            static_cast<int>(given_up.nodes.size()));
        return {GatewayError::nodes_given_up, end, given_up.first};
    };
    for (;;) {
        link.report().info("%s", menu_prompt);
        bool prompt_again = false;
        while (!prompt_again) {
            int ch = next_char(in);
            switch (ch) {
                case EOF:
                case 'e':
                    return leave(ControllerEnd::reset);
                case 'v':
                    report_versions(link.report(), inventory, config);
                    prompt_again = true;
                    break;
                case 's':
                    return leave(ControllerEnd::start);
                case 't':
                    // The controller stays as it is: no reset at the end.
                    return leave(ControllerEnd::leave);
                case 'u':
                    if (auto end = choose_and_update(link, inventory, protocol_version, in,
                                                     given_up, downgrade)) {
                        if (end->error) return *end;
                        return leave(end->end);
                    }
                    prompt_again = true;
                    break;
                default:
                    // Line ends and stray characters: read on without a new prompt.
                    break;
            }
        }
    }
}

}  // namespace kestro
