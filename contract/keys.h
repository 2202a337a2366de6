// The keys of the event lines and the run report, each spelled once: the
// writer puts them and the reader looks them up by these names, so that a
// key cannot be renamed on one side only.
#pragma once

namespace kestro::contract::key {

// Every event line.
inline constexpr char ms[] = "ms";
inline constexpr char type[] = "type";

// Shared by several objects.
inline constexpr char name[] = "name";
inline constexpr char kind[] = "kind";
inline constexpr char address[] = "address";
inline constexpr char cause[] = "cause";
inline constexpr char seconds[] = "seconds";
inline constexpr char totals[] = "totals";
inline constexpr char outcome[] = "outcome";
inline constexpr char exit_status[] = "exit_status";
inline constexpr char mode[] = "mode";
inline constexpr char package[] = "package";
inline constexpr char link[] = "link";
inline constexpr char line[] = "line";
inline constexpr char baud[] = "baud";
inline constexpr char flow[] = "flow";
inline constexpr char started[] = "started";
inline constexpr char size[] = "size";
inline constexpr char sha256[] = "sha256";
inline constexpr char state[] = "state";
inline constexpr char key_id[] = "key_id";
inline constexpr char trusted_comment[] = "trusted_comment";
inline constexpr char reason[] = "reason";
inline constexpr char version[] = "version";

// phase
inline constexpr char phase[] = "phase";
inline constexpr char image[] = "image";
inline constexpr char nodes[] = "nodes";
inline constexpr char node[] = "node";

// progress
inline constexpr char bytes[] = "bytes";
inline constexpr char total[] = "total";
inline constexpr char retries[] = "retries";
inline constexpr char done[] = "done";

// A node's outcome (a node line, an entry of the report's nodes).
inline constexpr char sub_address[] = "sub_address";
inline constexpr char version_before[] = "version_before";
inline constexpr char target_version[] = "target_version";
inline constexpr char version_after[] = "version_after";
inline constexpr char result[] = "result";
inline constexpr char downgrade[] = "downgrade";
inline constexpr char attempts[] = "attempts";
inline constexpr char bytes_sent[] = "bytes_sent";

// warning, error
inline constexpr char message[] = "message";

// Totals of the nodes by their outcome.
inline constexpr char updated[] = "updated";
inline constexpr char current[] = "current";
inline constexpr char failed[] = "failed";
inline constexpr char unknown[] = "unknown";
inline constexpr char skipped[] = "skipped";
inline constexpr char held_back[] = "held_back";
inline constexpr char downgraded[] = "downgraded";
inline constexpr char state_unknown[] = "state_unknown";

// The run report.
inline constexpr char schema_version[] = "schema_version";
inline constexpr char tool[] = "tool";
inline constexpr char build[] = "build";
inline constexpr char elapsed_seconds[] = "elapsed_seconds";
inline constexpr char policy_file[] = "policy_file";
inline constexpr char path[] = "path";
inline constexpr char signature[] = "signature";
inline constexpr char controller_image[] = "controller_image";
inline constexpr char protocol_version[] = "protocol_version";
inline constexpr char configuration[] = "configuration";
inline constexpr char inventory_read[] = "inventory_read";
inline constexpr char error[] = "error";

}  // namespace kestro::contract::key
