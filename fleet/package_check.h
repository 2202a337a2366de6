// The fleet's packages: each read, signature-checked and parsed once, before
// anything runs.
#pragma once

#include <optional>
#include <string>

#include "fleet/options.h"
#include "trust/policy.h"
#include "util/result.h"

namespace kestro::fleet {

struct PackageVerdict {
    std::optional<std::string> problem;  // after "package 'NAME' "
    std::optional<std::string> refused;  // the signature's refusal
    std::optional<std::string> setup;    // a trusted key that cannot be used
    std::string sha256;
};

// The same policy kestro_up applies to a package: the trusted keys of the
// command line, KESTRO_TRUSTED_KEYS and the host's policy file (--config,
// KESTRO_CONFIG or the default file: its keys, its keys folder and
// require_signature). With any key, a package needs a valid signature by one
// of them; with signatures required and no key, every package is refused.
// The error says why the policy file cannot be used.
Result<SignaturePolicy, std::string> signature_policy(const FleetOptions& options);

PackageVerdict check_package(const std::string& path, const SignaturePolicy& policy);

}  // namespace kestro::fleet
