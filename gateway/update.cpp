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

#include <array>
#include <cstring>

#include "gateway/command.h"
#include "gateway/reply.h"
#include "gateway/version_text.h"
#include "util/abort.h"
#include "util/clock.h"
#include "xmodem/xmodem.h"

namespace kestro {

namespace {

constexpr int update_tries = 3;        // retries after the first attempt
constexpr int verify_tries = 3;        // retries after the first 'V' query
constexpr int command_pause_ms = 600;  // before every 'Y' and 'V'
constexpr int answer_timeout_ms = 1500;
constexpr int failed_send_pause_ms = 4000;
constexpr int end_mark_timeout_ms = 4000;
constexpr int32_t version_line_limit_ms = 5000;
constexpr size_t version_line_max = 95;

// Attempt codes shown in the warnings.
constexpr int code_link = -1;
constexpr int code_no_answer = -100;
constexpr int code_bad_answer = -101;
constexpr int code_refused = -102;
constexpr int code_cancelled = -94;
constexpr int code_write_failed = -4;
// The image went out and the node reports another version than the
// package's: no message shows this code.
constexpr int code_wrong_version = -103;

// What each attempt code means, in words for the line after a failure, and
// as the cause of the failure.
struct CodeMeaning {
    int code;
    std::string_view text;
    Cause cause;
};
constexpr CodeMeaning update_causes[] = {
    {code_no_answer, "did not answer its update command", Cause::node_no_answer},
    {code_bad_answer, "answered its update command with neither 'k' nor 'n'",
     Cause::node_no_answer},
    {code_refused, "refused its image ('n' to its update command)", Cause::node_image_refused},
    {code_cancelled, "cancelled the transfer of its image (CAN)", Cause::node_transfer_failed},
    // -128 less the transfer's own code (transfer_code)
    {-95, "stopped answering while its image went out", Cause::node_transfer_failed},
    {-93, "answered its image with bytes that are no XMODEM", Cause::node_transfer_failed},
    {-92, "refused one block of its image too many times", Cause::node_transfer_failed},
    {code_wrong_version, "did not report the package's version after its update",
     Cause::wrong_version_after_update},
};
constexpr CodeMeaning verify_causes[] = {
    {code_write_failed, "the version query could not be written to the line",
     Cause::version_query_failed},
    {code_bad_answer, "no whole version line came back within 5 s", Cause::version_query_failed},
    {code_refused, "the version line did not name the node", Cause::version_query_failed},
};

// How often each cause came up for one node.
template <size_t N>
class CauseCount {
   public:
    // names_node: the texts are about the node, named before them.
    CauseCount(const CodeMeaning (&causes)[N], bool names_node)
        : causes_(causes), names_node_(names_node) {}
    // Counts `code`; its index, or N for a code without words.
    size_t add(int code) {
        for (size_t i = 0; i < N; i++) {
            if (causes_[i].code != code) continue;
            counts_[i]++;
            return i;
        }
        return N;
    }
    // The cause a code stands for; a code without words is a transfer's.
    Cause cause_of(int code) const {
        for (const CodeMeaning& m : causes_)
            if (m.code == code) return m.cause;
        return Cause::node_transfer_failed;
    }
    // The line after the error that gives a node up: what its last code
    // means and how often it came. A notice: quiet mode shows it with the
    // error, and it is no error of its own in the report or the stream.
    void tell(Reporter& report, const Node& node, int code, int tries, const char* tries_name) {
        const size_t i = add(code);
        if (i == N) return;
        MessageText text = format_message(
            "- cause: %s%s%.*s: %i time%s in %i %s\n", names_node_ ? node.c_name() : "",
            names_node_ ? " " : "", static_cast<int>(causes_[i].text.size()),
            causes_[i].text.data(), counts_[i], counts_[i] == 1 ? "" : "s", tries, tries_name);
        report.message(Level::notice, ErrorKind::none, text.view());
    }

   private:
    const CodeMeaning (&causes_)[N];
    bool names_node_;
    std::array<int, N> counts_{};
};

// The line broke under a node's update: whatever the node was doing, the
// link is the cause.
void report_link_broken(Link& link, const Node& node, NodeState& state) {
    state.cause = Cause::link_lost;
    link.report().error(ErrorKind::node, Cause::link_lost,
                        "comms broken, node %s at unknown state!\n", node.c_name());
}

Failure<GatewayError> link_failure(Link& link, const Node& node, NodeState& state) {
    report_link_broken(link, node, state);
    return fail(GatewayError::node_link_broken);
}

void clear_pending(NodeState& state) {
    state.flags &= static_cast<uint8_t>(~NODE_UPDATE_PENDING);
}

// A node given up: the error that says so (`error`), with the cause its last
// code stands for, then the line that names that cause in words.
template <size_t N>
void give_up(Link& link, const Node& node, NodeState& state, CauseCount<N>& causes, int code,
             int tries, const char* tries_name, const MessageText& error) {
    state.cause = causes.cause_of(code);
    link.report().message(Level::error, ErrorKind::node, error.view(), state.cause);
    causes.tell(link.report(), node, code, tries, tries_name);
    clear_pending(state);
}

// From here on the node's version is unknown: "ABCd 1.9" reads "ABCd ?".
void mark_image_sent(const Node& node, NodeState& state) {
    state.flags |= NODE_UPDATED;
    state.flags &= static_cast<uint8_t>(~NODE_VERSION_READ);
    state.cur_version[node.name_len + 1] = '?';
    state.cur_version[node.name_len + 2] = '\0';
}

// The attempt code of a failed image transfer (the node's receiver is
// cancelled already: xm::send does that on failure).
int transfer_code(xm::Error e) {
    if (e == xm::Error::cancel) return code_cancelled;
    if (e == xm::Error::read || e == xm::Error::write) return code_link;  // the link failed
    return -128 - xm::code(e);  // -33 .. -36 give -95 .. -92
}

bool version_matches(const Node& node, const NodeState& state) {
    return std::string_view(state.cur_version.data()) == node.target_version;
}

enum class Verified { up_to_date, wrong_version, given_up, link_failure };

// Reads the node's version back after an image went out.
Verified verify_node(Link& link, const Node& node, NodeState& state, const AddressPayload& payload,
                     uint8_t protocol_version) {
    link.report().phase(event::Phase::Step::node_verify, node.name());
    CauseCount causes(verify_causes, false);
    for (int verifies_left = verify_tries;; verifies_left--) {
        if (!drain_input(link)) return Verified::link_failure;
        link.clock().sleep_ms(command_pause_ms);
        int code = 0;
        if (!send_command(link, Command::node_version, payload.view())) {
            code = code_write_failed;  // a query that did not go out is asked again
        } else {
            uint8_t line[version_line_max];
            size_t received = 0;
            ReplyStatus st = collect_reply(link, line, received, "\n", version_line_limit_ms - 1);
            if (st == ReplyStatus::read_error) {
                link.report().error(ErrorKind::node, Cause::link_lost, "read %i\n", -1);
                return Verified::link_failure;
            }
            std::string_view text(reinterpret_cast<const char*>(line), received);
            if (st != ReplyStatus::complete)
                code = code_bad_answer;
            else if (!check_version_line(link.report(), node, state, text, protocol_version))
                code = code_refused;
        }

        if (code == 0) {
            if (version_matches(node, state)) {
                link.report().info("- update %s ok\n", node.c_name());
                state.flags |= NODE_UP_TO_DATE;
                clear_pending(state);
                return Verified::up_to_date;
            }
            link.report().warn(ErrorKind::node, Cause::wrong_version_after_update,
                               "wrong response from %s after update:\nwant %.*s\n.got %s\n",
                               node.c_name(), static_cast<int>(node.target_version.size()),
                               node.target_version.data(), state.cur_version.data());
            return Verified::wrong_version;
        }
        if (verifies_left == 0) {
            give_up(link, node, state, causes, code, verify_tries + 1, "queries",
                    format_message("node ver %s error %i, giving up.\n", node.c_name(), code));
            return Verified::given_up;
        }
        link.report().warn(ErrorKind::node, causes.cause_of(code),
                           "node ver %s error %i, %i tries left.\n", node.c_name(), code,
                           verifies_left);
        causes.add(code);
    }
}

// After an update command that got no answer, or an answer that was neither
// 'k' nor 'n': the node may have accepted it and opened its receiver all the
// same (its 'k' late or garbled). Left open, that receiver would take the
// bytes of the next command as image data, and an address byte 0x04 as its
// EOT: the node would complete an image that is not its own. So it is
// cancelled as a given-up transfer is (CAN CAN, then the line drained) before
// anything else goes to it. False when the link failed.
bool cancel_open_receiver(Link& link) {
    return static_cast<bool>(xm::cancel(link));
}

// One 'Y' and what follows it, up to the end mark. Returns the attempt code:
// 0 when the image went out (the verification decides), or a failure code.
// `retry`: an attempt before this one failed; the line is drained once more
// right before the 'Y', so that a late answer to an earlier one, come during
// the pause, is not read as the answer to this one.
int update_attempt(Link& link, const Node& node, NodeState& state, const AddressPayload& payload,
                   bool retry) {
    link.clock().sleep_ms(command_pause_ms);
    if (retry && !drain_input(link)) return code_link;
    state.stats.attempts++;
    link.set_read_timeout(answer_timeout_ms);
    link.before_transfer();  // the 'Y' starts the node's XMODEM receiver
    if (auto sent = send_command(link, Command::node_update, payload.view()); !sent) {
        link.report().error(ErrorKind::node, Cause::link_lost, "send cmd failed: %i\n",
                            code_write_failed);
        return code_link;
    }

    uint8_t answer = 0;
    IoResult r = link.read_byte(answer);
    if (!r || *r == 0) {
        link.report().error(ErrorKind::node, r ? Cause::node_no_answer : Cause::link_lost,
                            "no response: %i\n", io_code(r));
        if (!r) return code_link;
        return cancel_open_receiver(link) ? code_no_answer : code_link;
    }
    if (answer == 'n') {
        link.report().warn(ErrorKind::node, Cause::node_image_refused, "got nok\n");
        return code_refused;
    }
    if (answer != 'k') {
        link.report().error(ErrorKind::node, Cause::node_no_answer, "invalid response %02x\n",
                            answer);
        return cancel_open_receiver(link) ? code_bad_answer : code_link;
    }

    // The node takes its image from here on: whatever becomes of the
    // transfer (a stop or a lost link included), its version is unknown
    // until it is read again.
    mark_image_sent(node, state);
    Result<void, xm::Error> sent = xm::send(link, node.image, node.name());
    if (!sent) {
        int code = transfer_code(sent.error());
        link.report().error(ErrorKind::node,
                            code == code_link ? Cause::link_lost : Cause::node_transfer_failed,
                            "send failed: %i\n", xm::code(sent.error()));
        link.clock().sleep_ms(failed_send_pause_ms);
        return code;
    }

    link.set_read_timeout(end_mark_timeout_ms);
    uint8_t mark[2];
    r = link.read(mark);
    if (!r || *r < 2) {
        link.report().warn(ErrorKind::node, r ? Cause::node_transfer_failed : Cause::link_lost,
                           "no end mark: %i\n", io_code(r));
        return r ? 0 : code_link;
    }
    if (mark[0] == 'z' && mark[1] == '\n') link.report().info("got end mark\n");
    return 0;
}

}  // namespace

AddressPayload node_address_payload(const Node& node, uint8_t protocol_version) {
    AddressPayload p;
    if (protocol_version == 1) {
        for (int i = 0; i < 4; i++) {
            p.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(node.addr >> (24 - 8 * i));
            p.bytes[static_cast<size_t>(4 + i)] =
                static_cast<uint8_t>(node.sub_addr >> (24 - 8 * i));
        }
        p.len = 8;
    } else {
        p.bytes[0] = static_cast<uint8_t>(node.addr);
        p.bytes[1] = static_cast<uint8_t>(node.sub_addr);
        p.len = 2;
    }
    return p;
}

bool check_version_line(Reporter& report, const Node& node, NodeState& state, std::string_view line,
                        uint8_t protocol_version) {
    // The name stands behind the type letter, the number and the ':'.
    const size_t offset = protocol_version == 1 ? 10 : 4;
    if (line.size() < offset + node.name_len || line.substr(offset, node.name_len) != node.name()) {
        // The line as a C string: up to the first NUL byte it may hold.
        std::string shown(line.substr(0, line.find('\0')));
        report.warn(ErrorKind::node, Cause::version_query_failed, "wrong verstr for %s: %s\n",
                    node.c_name(), shown.c_str());
        return false;
    }
    copy_version(state.cur_version, line.substr(offset));
    state.flags |= NODE_VERSION_READ;
    return true;
}

namespace {

Result<NodeResult, GatewayError> update_node_on_link(Link& link, const Node& node, NodeState& state,
                                                     uint8_t protocol_version) {
    link.report().phase(event::Phase::Step::node_update, node.name());
    link.report().info("-- update %s\n", node.c_name());
    const AddressPayload payload = node_address_payload(node, protocol_version);

    if (!drain_input(link)) {
        link.set_read_timeout(-1);
        return link_failure(link, node, state);
    }
    CauseCount causes(update_causes, true);
    for (int updates_left = update_tries;; updates_left--) {
        int code = update_attempt(link, node, state, payload, updates_left < update_tries);
        const int attempts = update_tries + 1 - updates_left;
        link.set_read_timeout(-1);

        if (code == 0) {
            switch (verify_node(link, node, state, payload, protocol_version)) {
                case Verified::up_to_date:
                    return NodeResult::up_to_date;
                case Verified::given_up:
                    return NodeResult::given_up;
                case Verified::link_failure:
                    return link_failure(link, node, state);
                case Verified::wrong_version:
                    code = code_wrong_version;
                    break;
            }
        } else if (code == code_link) {
            return link_failure(link, node, state);
        }

        // The wrong version's lines name no code.
        const bool wrong_version = code == code_wrong_version;
        if (updates_left == 0) {
            give_up(link, node, state, causes, code, attempts, "attempts",
                    wrong_version ? format_message("giving up.\n")
                                  : format_message("node update %s error %i, giving up.\n",
                                                   node.c_name(), code));
            return NodeResult::given_up;
        }
        if (wrong_version)
            link.report().warn(ErrorKind::node, causes.cause_of(code), "%i tries left.\n",
                               updates_left);
        else
            link.report().warn(ErrorKind::node, causes.cause_of(code),
                               "node update %s error %i, %i tries left.\n", node.c_name(), code,
                               updates_left);
        causes.add(code);

        if (!drain_input(link)) {
            link.set_read_timeout(-1);
            return link_failure(link, node, state);
        }
    }
}

// Adds what an update took to the node's figures, however it ends.
class StatsKeeper {
   public:
    StatsKeeper(Link& link, NodeState& state)
        : link_(link),
          state_(state),
          start_ms_(link.clock().now_ms()),
          start_bytes_(link.bytes_written()) {}
    ~StatsKeeper() {
        state_.stats.ms += link_.clock().elapsed_ms(start_ms_);
        state_.stats.bytes_sent += link_.bytes_written() - start_bytes_;
    }
    StatsKeeper(const StatsKeeper&) = delete;
    StatsKeeper& operator=(const StatsKeeper&) = delete;

   private:
    Link& link_;
    NodeState& state_;
    int32_t start_ms_;
    uint64_t start_bytes_;
};

}  // namespace

Result<NodeResult, GatewayError> update_node(Link& link, const Node& node, NodeState& state,
                                             uint8_t protocol_version) {
    StatsKeeper keeper(link, state);
    state.cause = Cause::none;
    try {
        return update_node_on_link(link, node, state, protocol_version);
    } catch (const RunAbort& abort) {
        switch (abort.kind) {
            case RunAbort::Kind::link_lost:
                report_link_broken(link, node, state);
                break;
            case RunAbort::Kind::keeps_sending:
                state.cause = Cause::link_unusable;
                break;
            case RunAbort::Kind::interrupted:
                state.cause = Cause::interrupted;
                break;
        }
        throw;
    }
}

Result<int, GatewayError> update_pending(Link& link, Inventory& inventory,
                                         uint8_t protocol_version) {
    int given_up = 0;
    for (const FoundNode& f : inventory) {
        NodeState& state = inventory.state(f);
        if (!(state.flags & NODE_UPDATE_PENDING)) continue;
        auto r = update_node(link, f.node(), state, protocol_version);
        if (!r) return fail(r.error());
        if (*r == NodeResult::given_up) given_up++;
    }
    return given_up;
}

}  // namespace kestro
