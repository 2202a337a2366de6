// What can end a run inside the gateway protocol.
#pragma once

#include "util/report.h"

namespace kestro {

enum class GatewayError {
    console_busy,          // another session holds the console (its busy text came)
    unlock_failed,         // the unlock dialogue broke: a code or a read failed
    boot_loader_silent,    // no boot loader answered the polls of any try
    no_controller,         // the boot loader took none of the controller images
    controller_unreached,  // every try failed on the line before a boot loader answered
    command_write,         // a boot command could not be written
    reply_read,            // a read failed while a reply came in
    reply_invalid,         // a reply that does not have the expected form
    version_unreadable,    // the protocol version digits cannot be read
    version_unsupported,   // a protocol version this updater does not speak
    node_link_broken,      // the link failed while a node was updated
    nodes_given_up,        // nodes were given up after their retries
    start_failed,          // the controller's firmware could not be started
};

// The cause an error stands for. Nodes given up have their own causes (the
// first one given up names the run's); for them this is none.
constexpr Cause cause_of(GatewayError e) {
    switch (e) {
        case GatewayError::console_busy:
            return Cause::console_busy;
        case GatewayError::unlock_failed:
            return Cause::no_console_answer;
        case GatewayError::boot_loader_silent:
            return Cause::boot_loader_silent;
        case GatewayError::no_controller:
            return Cause::controller_images_refused;
        case GatewayError::controller_unreached:
        case GatewayError::command_write:
        case GatewayError::reply_read:
        case GatewayError::node_link_broken:
        case GatewayError::start_failed:
            return Cause::link_lost;
        case GatewayError::reply_invalid:
        case GatewayError::version_unreadable:
        case GatewayError::version_unsupported:
            return Cause::gateway_error;
        case GatewayError::nodes_given_up:
            break;
    }
    return Cause::none;
}

}  // namespace kestro
