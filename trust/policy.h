// When a package is trusted: with at least one trusted key configured, only
// with a valid signature by one of them; without any, it is not checked.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/minisign.h"
#include "util/result.h"

namespace kestro {

struct SignaturePolicy {
    std::vector<std::string> key_files;    // --trusted-key, then KESTRO_TRUSTED_KEYS
    std::optional<std::string> signature;  // --signature; else "<package>.minisig"
    bool enabled() const { return !key_files.empty(); }
};

// Appends the key files of KESTRO_TRUSTED_KEYS (separated by ':'; empty
// entries are skipped).
void add_keys_from_env(SignaturePolicy& policy);

// Reads the trusted keys and the signature and verifies the bytes (as loaded
// for the run: the same buffer is then parsed and sent). Only for an enabled
// policy.
Result<Verified, SignatureError> check_signature(const SignaturePolicy& policy,
                                                 std::string_view package_path,
                                                 std::span<const uint8_t> bytes);

}  // namespace kestro
