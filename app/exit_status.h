// The process exit statuses: one table for every error a run can end with.
// The README's exit-status table says the same.
#pragma once

#include "gateway/error.h"
#include "link/link.h"
#include "package/parser.h"
#include "trust/minisign.h"
#include "util/abort.h"
#include "util/file.h"

namespace kestro {

inline constexpr int exit_ok = 0;
inline constexpr int exit_usage = 1;  // command line, settings, -v
inline constexpr int exit_out_of_memory = 1;
// A run that went well but whose log (-l), run report (--json), event
// stream (--events) or standard output could not be written in full; also
// --help and --version when standard output does not take them.
inline constexpr int exit_record_failed = 1;
// The link is unusable (lost, or a gateway that never stops sending): worth a
// retry once the line or the gateway has been seen to.
inline constexpr int exit_link_unusable = 7;
inline constexpr int exit_signature_refused = 8;

// The outcome of a run by its exit status: "done", "failed", "refused",
// "link unusable" or "stopped".
const char* outcome_text(int exit_status);

int exit_status(FileError e);
int exit_status(PackageError e);
int exit_status(LinkError e);
int exit_status(GatewayError e);
// A package refused for its signature or an unusable signature file (8),
// or a trusted key file that cannot be read or is no key (1, a setting).
int exit_status(const SignatureError& e);
// 128 + the signal for a run stopped by a signal.
int exit_status(const RunAbort& a);

}  // namespace kestro
