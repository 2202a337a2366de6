// What a run reports: one stream of typed events.
//
// Every layer that has something to say about a run says it as an event to
// the Reporter it was given: a line for the operator, a byte of the gateway
// console's echo, a phase entered, the progress of a transfer, the outcome of
// a node, the end of the run. The program entry decides what becomes of
// them: the console text and its live line, the log file, the JSON run
// report and the JSON Lines event stream are each a rendering of the same
// events. No layer below the program entry writes to a stream on its own.
//
// Events hold views (texts, names) that are valid only for the call of
// report(): a sink that keeps something copies it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#define REPORT_PRINTF(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))

namespace kestro {

// How much a line matters: what the console shows at each level and whether
// it carries a prefix ("Warning - ", "Error - ").
enum class Level : uint8_t {
    info,     // shown unless quiet
    warning,  // shown unless quiet, "Warning - "
    error,    // shown also when quiet, "Error - "
    notice,   // shown also when quiet, no prefix (the closing summary)
};

// What a warning or an error is about, for programs that watch a run.
enum class ErrorKind : uint8_t {
    none,         // an info line or a notice
    usage,        // the command line or a setting
    file,         // a file could not be read or written
    package,      // the package is invalid
    signature,    // the package's signature was refused
    link,         // the serial port or the TCP connection
    gateway,      // the controller, its boot loader or its replies
    transfer,     // an XMODEM transfer
    node,         // a node's update or its version read-back
    downgrade,    // a node's package version is lower than the one it runs
    log,          // the log file
    report,       // the run report, the event stream or standard output
    interrupted,  // a signal stopped the run
    memory,       // out of memory
};

// Why a kind of problem is reported: the name the event stream gives it.
std::string_view kind_name(ErrorKind kind);

// The cause of a failure, in words a program can act on: the event stream,
// the run report and kestro-fleet carry it (the list is in kestro_up(1) and
// both JSON Schemas). `none` is no failure (JSON null). Finer than ErrorKind:
// a busy console and a silent line are both the gateway's, but only one is
// worth a retry later.
enum class Cause : uint8_t {
    none,
    usage_error,                 // the command line or a setting
    file_error,                  // a file could not be read or written
    package_invalid,             // the package file is not a valid package
    signature_refused,           // the package's signatures were refused
    console_busy,                // another session holds the gateway console
    no_console_answer,           // the console never answered the access codes
    boot_loader_silent,          // the controller's boot loader did not answer
    controller_images_refused,   // the boot loader took none of the controller images
    gateway_error,               // the controller's replies made no sense
    no_configuration_fits,       // no configuration of the package fits the inventory
    node_no_answer,              // a node never answered the update command
    node_image_refused,          // a node refused its image
    node_transfer_failed,        // a node's image did not go through
    wrong_version_after_update,  // a node reports another version after its update
    version_query_failed,        // a node's version could not be read back
    downgrade,                   // a node is brought to a lower version (a warning)
    downgrade_refused,           // a downgrade the site's rule refuses
    link_lost,                   // the serial port or the TCP connection failed
    link_unusable,               // a line that never falls quiet, or no line at all
    record_failed,               // the log, run report, event stream or standard output
    interrupted,                 // a signal stopped the run
    out_of_memory,
};

// The word for a cause; "none" for Cause::none (written as null).
std::string_view cause_name(Cause cause);
// The cause a warning or error of this kind has when its reporter named none.
Cause cause_of(ErrorKind kind);

namespace event {

// A line (or the rest of one) for the operator, without its prefix. Info
// lines of one report line may come in pieces; a piece without a line end
// is continued by the next message.
struct Message {
    Level level = Level::info;
    ErrorKind kind = ErrorKind::none;
    std::string_view text;
    Cause cause = Cause::none;  // none: the kind's own (cause_of)
};

// A byte the gateway console sent while it was watched (the unlock).
struct Echo {
    uint8_t byte = 0;
};

// A failed system call in the C library's perror form: "<what>: <reason>".
// The console only: the log never holds these lines.
struct SystemError {
    std::string_view what;
    int error = 0;  // the errno value
};

// A step of the run entered. `subject` names what the step is about (the
// controller image tried, the configuration matched, the node); `value`
// carries a number where the step has one (the protocol version, the nodes
// in the inventory).
struct Phase {
    enum class Step : uint8_t {
        unlock,            // the console's access codes
        controller,        // a controller image tried (subject: its name)
        controller_found,  // the boot loader accepted it (subject: its name)
        protocol,          // the boot protocol version is known (value)
        inventory,         // the inventory was read (value: its lines)
        configuration,     // the configuration matched (subject; empty: none fits)
        node_update,       // a node's image goes out (subject: the node)
        node_verify,       // a node's version is read back (subject: the node)
        reset,             // the end of the run: the controller is reset
        leave,             // ... left in its boot loader
        start,             // ... its firmware started
    };
    Step step = Step::unlock;
    std::string_view subject;
    int value = 0;
};

// The progress of an XMODEM transfer. `bytes` are the image bytes the
// receiver acknowledged so far (whole blocks, at most the image's size);
// `elapsed_ms` counts from the receiver's first NAK.
struct Progress {
    std::string_view image;
    uint64_t bytes = 0;
    std::optional<uint64_t> total;  // none: a receive of unknown length
    int retries = 0;
    int32_t elapsed_ms = 0;
    std::optional<int32_t> at_ms;  // the clock's now_ms() when the bytes were counted
    bool live = false;   // due for the live line (at most ten times a second, and at 100 %)
    bool tenth = false;  // the acknowledged bytes reached a further tenth of the image
    bool done = false;   // the receiver acknowledged the end of the transfer
};

// The wait for the controller's boot loader: seconds waited and the most it
// may still take.
struct BootWait {
    int waited_s = 0;
    int left_s = 0;
};

// A live line on the console stands no more (the step it showed ended).
struct LiveEnd {};

// How a run ended for one node of the inventory.
enum class NodeOutcome : uint8_t {
    updated,    // an image went out and the node reports the package's version
    current,    // it reported the package's version already
    failed,     // updates were tried and did not bring it up to date
    unknown,    // the package has no record of it
    skipped,    // outdated, but not updated in this run (the mode, a stop, no image)
    held_back,  // a downgrade the site's rule refuses: not flashed
    // It took an image ('k') and no version was read back afterwards (the
    // transfer was cut off or failed, the run was stopped): what it runs
    // now is not known.
    state_unknown,
};

struct Node {
    std::string_view name;
    char kind = 0;
    uint32_t address = 0;
    uint32_t sub_address = 0;
    std::string_view version_before;
    std::optional<std::string_view> target_version;  // none: the package lacks the node
    std::optional<std::string_view> version_after;   // none: not known after a transfer
    NodeOutcome outcome = NodeOutcome::skipped;
    bool downgrade = false;  // the package's version is lower than version_before
    int attempts = 0;
    uint64_t bytes_sent = 0;
    int64_t ms = 0;
    Cause cause = Cause::none;  // why a failed node failed
};

struct Counts {
    int updated = 0;
    int current = 0;
    int failed = 0;
    int unknown = 0;
    int skipped = 0;
    int held_back = 0;
    int downgraded = 0;  // of the updated nodes, those brought to a lower version
    int state_unknown = 0;
    void add(NodeOutcome outcome, bool downgrade);
    bool operator==(const Counts&) const = default;
};

// The first event of a run: what it was asked to do.
// The serial line a run sets: on the serial link, or on the device server's
// serial side over RFC 2217 (8N1 always).
struct LineUsed {
    uint32_t baud = 0;
    std::string_view flow;  // "rtscts", "none"
};

struct Start {
    std::string_view mode;  // "update", "view", "interactive", "stop", "reset"
    std::string_view package;
    std::string_view link_kind;  // "serial", "telnet", "rfc2217"
    std::string_view link_address;
    std::string_view started_utc;  // ISO 8601, e.g. "2026-12-17T05:01:02Z"
    std::optional<LineUsed> line;  // none on a plain telnet link: it sets no line
    std::string_view policy_file;  // the host's policy file read; empty: none
};

// The package file was read.
struct Package {
    uint64_t size = 0;
    std::optional<std::string_view> sha256;  // only when a run report asks for it
};

// One signature file of the package and what became of it.
struct SignatureEntry {
    std::string_view file;
    std::string_view key_id;           // empty: the file was not read that far
    std::string_view trusted_comment;  // empty: it did not verify
    std::string_view expires;          // YYYY-MM-DD; empty: no date
    bool counted = false;
    std::string_view reason;  // why it did not count
};

// What became of the package's signature: the verdict (the first signature
// that counted, or the reason of the refusal) and every signature read.
struct Signature {
    enum class State : uint8_t { not_checked, verified, refused };
    State state = State::not_checked;
    std::string_view key_id;
    std::string_view trusted_comment;
    std::string_view reason;  // why it was refused
    std::span<const SignatureEntry> signatures;
};

// The last event of every run that got past its command line.
struct End {
    int exit_status = 0;
    std::optional<Counts> nodes;  // none: no inventory was read
    int64_t duration_ms = 0;
    Cause cause = Cause::none;  // of the failure that decided the exit status
};

}  // namespace event

using Event = std::variant<event::Message, event::Echo, event::SystemError, event::Start,
                           event::Package, event::Signature, event::Phase, event::Progress,
                           event::BootWait, event::LiveEnd, event::Node, event::End>;

std::string_view outcome_name(event::NodeOutcome outcome);
std::string_view step_name(event::Phase::Step step);
std::string_view signature_state_name(event::Signature::State state);

// A formatted message of at most 2 KiB (a longer one is cut at its end),
// held by value: no allocation on the way to the console.
struct MessageText {
    static constexpr size_t size = 2048;
    char text[size];
    size_t len = 0;
    std::string_view view() const { return {text, len}; }
};
MessageText format_message(const char* fmt, ...) REPORT_PRINTF(1, 2);
MessageText format_message_v(const char* fmt, va_list ap);

// A message's text without its line end, as the report and the event
// stream show it.
std::string_view without_line_end(std::string_view text);

// Where a layer reports what it does. The formatting helpers build a message
// event; a message longer than 2 KiB is cut at its end.
class Reporter {
   public:
    virtual ~Reporter() = default;
    virtual void report(const Event& e) = 0;
    // Whether a live line would be shown (a terminal, at a level that shows
    // info lines): a long step that has nothing else due need not even read
    // the clock for one.
    virtual bool shows_live() const { return false; }

    void info(const char* fmt, ...) REPORT_PRINTF(2, 3);
    void warn(ErrorKind kind, const char* fmt, ...) REPORT_PRINTF(3, 4);
    void error(ErrorKind kind, const char* fmt, ...) REPORT_PRINTF(3, 4);
    // A warning or an error with the cause it has (instead of its kind's own).
    void warn(ErrorKind kind, Cause cause, const char* fmt, ...) REPORT_PRINTF(4, 5);
    void error(ErrorKind kind, Cause cause, const char* fmt, ...) REPORT_PRINTF(4, 5);
    void notice(const char* fmt, ...) REPORT_PRINTF(2, 3);
    // A finished text, as it is.
    void message(Level level, ErrorKind kind, std::string_view text, Cause cause = Cause::none) {
        report(event::Message{level, kind, text, cause});
    }
    // A failed system call, with errno as it stands.
    void system_error(std::string_view what);
    void system_error(std::string_view what, int error) { report(event::SystemError{what, error}); }
    void echo(uint8_t byte) { report(event::Echo{byte}); }
    void phase(event::Phase::Step step, std::string_view subject = {}, int value = 0) {
        report(event::Phase{step, subject, value});
    }
    void live_end() { report(event::LiveEnd{}); }
};

// A reporter that drops everything (tools and tests that need no output).
class NullReporter final : public Reporter {
   public:
    void report(const Event&) override {}
};

}  // namespace kestro
