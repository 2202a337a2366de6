/*
 * Formats text into bounded message buffers and turns the run's enums (error kinds, causes, node
 * outcomes, steps, signature states) into the words the event stream and reports use. Each
 * printf-style Reporter helper formats into a MessageText on its own stack, then passes the view
 * to message(), which wraps it in an event::Message for report(). That view lives only as long as
 * the helper's call. cause_of gives the default Cause for a warning or error that names none, and
 * Counts::add tallies node outcomes for the end event.
 */
#include "util/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kestro {

// The caller owns ap and must va_end it afterwards; it is consumed here, so it cannot be reused
// for a second format.
MessageText format_message_v(const char* fmt, va_list ap) {
    MessageText t;
    // vsnprintf stores at most sizeof text bytes including the terminator and returns the length
    // the whole text would have had; a negative n means formatting failed.
    int n = vsnprintf(t.text, sizeof t.text, fmt, ap);
    // Clamps to what was stored: a 3000-character text gives n = 3000 but only 2047 characters and
    // the terminator fit, so len is 2047. On n <= 0 len stays 0 and the view is empty.
    if (n > 0) t.len = std::min(static_cast<size_t>(n), sizeof t.text - 1);
    return t;
}

MessageText format_message(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    MessageText t = format_message_v(fmt, ap);
    va_end(ap);
    return t;
}

// Strips every trailing '\n' and '\r', so "done\r\n\n" becomes "done"; a text of line ends only
// becomes empty.
std::string_view without_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::none:
            return "none";
        case ErrorKind::usage:
            return "usage";
        case ErrorKind::file:
            return "file";
        case ErrorKind::package:
            return "package";
        case ErrorKind::signature:
            return "signature";
        case ErrorKind::link:
            return "link";
        case ErrorKind::gateway:
            return "gateway";
        case ErrorKind::transfer:
            return "transfer";
        case ErrorKind::node:
            return "node";
        case ErrorKind::downgrade:
            return "downgrade";
        case ErrorKind::log:
            return "log";
        case ErrorKind::report:
            return "report";
        case ErrorKind::interrupted:
            return "interrupted";
        case ErrorKind::memory:
            return "memory";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to ErrorKind; it
    // reads as "none".
    return "none";
}

std::string_view cause_name(Cause cause) {
    switch (cause) {
        case Cause::none:
            return "none";
        case Cause::usage_error:
            return "usage_error";
        case Cause::file_error:
            return "file_error";
        case Cause::package_invalid:
            return "package_invalid";
        case Cause::signature_refused:
            return "signature_refused";
        case Cause::console_busy:
            return "console_busy";
        case Cause::no_console_answer:
            return "no_console_answer";
        case Cause::boot_loader_silent:
            return "boot_loader_silent";
        case Cause::controller_images_refused:
            return "controller_images_refused";
        case Cause::gateway_error:
            return "gateway_error";
        case Cause::no_configuration_fits:
            return "no_configuration_fits";
        case Cause::node_no_answer:
            return "node_no_answer";
        case Cause::node_image_refused:
            return "node_image_refused";
        case Cause::node_transfer_failed:
            return "node_transfer_failed";
        case Cause::wrong_version_after_update:
            return "wrong_version_after_update";
        case Cause::version_query_failed:
            return "version_query_failed";
        case Cause::downgrade:
            return "downgrade";
        case Cause::downgrade_refused:
            return "downgrade_refused";
        case Cause::link_lost:
            return "link_lost";
        case Cause::link_unusable:
            return "link_unusable";
        case Cause::record_failed:
            return "record_failed";
        case Cause::interrupted:
            return "interrupted";
        case Cause::out_of_memory:
            return "out_of_memory";
    }
    // As in kind_name, a value outside the enumerators reads as "none", the word written as JSON
    // null.
    return "none";
}

// One cause per kind; the finer causes such as console_busy, link_lost or node_image_refused
// appear only when a reporter names them through the warn and error overloads that take a Cause.
Cause cause_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::none:
            return Cause::none;
        case ErrorKind::usage:
            return Cause::usage_error;
        case ErrorKind::file:
            return Cause::file_error;
        case ErrorKind::package:
            return Cause::package_invalid;
        case ErrorKind::signature:
            return Cause::signature_refused;
        case ErrorKind::link:
            // Most of the link's own errors are about opening or setting it
            // up; a link that went away mid-run says so itself (link_lost).
            return Cause::link_unusable;
        case ErrorKind::gateway:
            return Cause::gateway_error;
        case ErrorKind::transfer:
            return Cause::node_transfer_failed;
        case ErrorKind::node:
            // A node message without a cause of its own is taken as a failed version read-back.
            return Cause::version_query_failed;
        case ErrorKind::downgrade:
            return Cause::downgrade_refused;
        case ErrorKind::log:
        // Log failures and report, event stream or standard output failures share one cause.
        case ErrorKind::report:
            return Cause::record_failed;
        case ErrorKind::interrupted:
            return Cause::interrupted;
        case ErrorKind::memory:
            return Cause::out_of_memory;
    }
    return Cause::none;
}

std::string_view outcome_name(event::NodeOutcome outcome) {
    switch (outcome) {
        case event::NodeOutcome::updated:
            return "updated";
        case event::NodeOutcome::current:
            return "current";
        case event::NodeOutcome::failed:
            return "failed";
        case event::NodeOutcome::unknown:
            return "unknown";
        case event::NodeOutcome::skipped:
            return "skipped";
        case event::NodeOutcome::held_back:
            return "held_back";
        case event::NodeOutcome::state_unknown:
            return "state_unknown";
    }
    // The fallback matches the outcome an event::Node starts with.
    return "skipped";
}

std::string_view step_name(event::Phase::Step step) {
    using Step = event::Phase::Step;
    switch (step) {
        case Step::unlock:
            return "unlock";
        case Step::controller:
            return "controller";
        case Step::controller_found:
            return "controller_found";
        case Step::protocol:
            return "protocol";
        case Step::inventory:
            return "inventory";
        case Step::configuration:
            return "configuration";
        case Step::node_update:
            return "node_update";
        case Step::node_verify:
            return "node_verify";
        case Step::reset:
            return "reset";
        case Step::leave:
            return "leave";
        case Step::start:
            return "start";
    }
    return "unlock";
}

std::string_view signature_state_name(event::Signature::State state) {
    switch (state) {
        case event::Signature::State::not_checked:
            return "not_checked";
        case event::Signature::State::verified:
            return "verified";
        case event::Signature::State::refused:
            return "refused";
    }
    return "not_checked";
}

// updated counts every updated node and downgraded only those among them with the flag set, so
// downgraded never exceeds updated. The flag is ignored for other outcomes: a held_back downgrade
// counts only in held_back.
void event::Counts::add(NodeOutcome outcome, bool downgrade) {
    switch (outcome) {
        case NodeOutcome::updated:
            updated++;
            if (downgrade) downgraded++;
            break;
        case NodeOutcome::current:
            current++;
            break;
        case NodeOutcome::failed:
            failed++;
            break;
        case NodeOutcome::unknown:
            unknown++;
            break;
        case NodeOutcome::skipped:
            skipped++;
            break;
        case NodeOutcome::held_back:
            held_back++;
            break;
        case NodeOutcome::state_unknown:
            state_unknown++;
            break;
    }
}

// The va_list is ended before message() is called; the text is cut at 2047 characters. Info and
// notice lines always carry ErrorKind::none.
void Reporter::info(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    MessageText t = format_message_v(fmt, ap);
    va_end(ap);
    message(Level::info, ErrorKind::none, t.view());
}

void Reporter::warn(ErrorKind kind, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    MessageText t = format_message_v(fmt, ap);
    va_end(ap);
    message(Level::warning, kind, t.view());
}

void Reporter::error(ErrorKind kind, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    MessageText t = format_message_v(fmt, ap);
    va_end(ap);
    message(Level::error, kind, t.view());
}

// These overloads pass the named cause; the others leave Cause::none, which stands for the kind's
// own cause from cause_of.
void Reporter::warn(ErrorKind kind, Cause cause, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    MessageText t = format_message_v(fmt, ap);
    va_end(ap);
    message(Level::warning, kind, t.view(), cause);
}

void Reporter::error(ErrorKind kind, Cause cause, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    MessageText t = format_message_v(fmt, ap);
    va_end(ap);
    message(Level::error, kind, t.view(), cause);
}

void Reporter::notice(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    MessageText t = format_message_v(fmt, ap);
    va_end(ap);
    message(Level::notice, ErrorKind::none, t.view());
}

// errno is read at this call, so it must come before any other call that could change it.
void Reporter::system_error(std::string_view what) {
    system_error(what, errno);
}

}  // namespace kestro
