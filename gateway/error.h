// What can end a run inside the gateway protocol.
#pragma once

namespace kestro {

enum class GatewayError {
    unlock_failed,        // the console is busy or the unlock dialogue broke
    no_controller,        // no controller image was accepted
    command_write,        // a boot command could not be written
    reply_read,           // a read failed while a reply came in
    reply_invalid,        // a reply that does not have the expected form
    version_unreadable,   // the protocol version digits cannot be read
    version_unsupported,  // a protocol version this updater does not speak
    node_link_broken,     // the link failed while a node was updated
    nodes_given_up,       // nodes were given up after their retries
    start_failed,         // the controller's firmware could not be started
};

}  // namespace kestro
