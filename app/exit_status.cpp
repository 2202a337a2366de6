// Every error that can end a run, and the exit status it gives. The README's
// exit-status table is the same table, seen from the operator's side.
#include "app/exit_status.h"

namespace kestro {

// clang-format off
const char* outcome_text(int exit_status) {
    if (exit_status == exit_ok) return "done";
    if (exit_status == exit_link_unusable) return "link unusable";
    if (exit_status == exit_signature_refused) return "refused";
    if (exit_status > 128) return "stopped";
    return "failed";
}

int exit_status(FileError e) {
    switch (e) {
        case FileError::open:         return 1;
        case FileError::not_regular:  return 1;
        case FileError::too_large:    return 5;
        case FileError::no_memory:    return 5;
        case FileError::read:         return 6;
        case FileError::create:       return 1;
        case FileError::write:        return 6;
        case FileError::no_reader:    return 1;
        case FileError::block_device: return 1;
    }
    return 1;
}

int exit_status(PackageError e) {
    switch (e) {
        case PackageError::header:         return 1;
        case PackageError::no_line_end:    return 2;
        case PackageError::unknown_record: return 3;
        case PackageError::node_record:    return 4;
        case PackageError::ctrl_record:    return 5;
        case PackageError::config_record:  return 6;
        case PackageError::no_controller:  return 1;
    }
    return 1;
}

int exit_status(LinkError) {
    return 1;  // the link could not be opened
}

int exit_status(GatewayError e) {
    switch (e) {
        case GatewayError::console_busy:         return 2;
        case GatewayError::unlock_failed:        return 2;
        case GatewayError::boot_loader_silent:   return 2;
        case GatewayError::no_controller:        return 2;
        case GatewayError::controller_unreached: return 2;
        case GatewayError::command_write:        return 4;
        case GatewayError::reply_read:           return 3;
        case GatewayError::reply_invalid:        return 1;
        case GatewayError::version_unreadable:   return 2;
        case GatewayError::version_unsupported:  return 1;
        case GatewayError::node_link_broken:     return 1;
        case GatewayError::nodes_given_up:       return 1;
        case GatewayError::start_failed:         return 4;
    }
    return 1;
}

int exit_status(const SignatureError& e) {
    // A trusted key file that cannot be read (missing, a FIFO, too large) or
    // is no key is a setting to correct; anything else refuses the package.
    if (e.kind == SignatureError::Kind::no_key_file ||
        e.kind == SignatureError::Kind::malformed_key)
        return exit_usage;
    return exit_signature_refused;
}

int exit_status(const RunAbort& a) {
    switch (a.kind) {
        case RunAbort::Kind::interrupted:   return 128 + a.signal;
        case RunAbort::Kind::link_lost:     return exit_link_unusable;
        case RunAbort::Kind::keeps_sending: return exit_link_unusable;
    }
    return 1;
}
// clang-format on

}  // namespace kestro
