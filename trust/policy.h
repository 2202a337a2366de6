// When a package is trusted: with at least one trusted key configured, only
// with a valid signature by one of them; without any, it is not checked,
// unless the site's policy requires signatures: then it is refused.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/minisign.h"
#include "util/result.h"

namespace kestro {

struct SitePolicy;

struct SignaturePolicy {
    // --trusted-key, then KESTRO_TRUSTED_KEYS, then the policy file's
    // trusted_keys and the *.pub of its keys folder.
    std::vector<std::string> key_files;
    std::optional<std::string> signature;  // --signature; else "<package>.minisig"
    // require_signature of the policy file: without a key, every package is refused.
    bool required = false;
    std::string required_by;  // the policy file that requires it
    bool enabled() const { return !key_files.empty(); }
    // Signatures are required and no key is there to check one.
    bool refuses_all() const { return required && key_files.empty(); }
};

// Appends the key files of KESTRO_TRUSTED_KEYS (separated by ':'; empty
// entries are skipped).
void add_keys_from_env(SignaturePolicy& policy);

// Appends the policy file's keys and takes its require_signature.
void add_site_policy(SignaturePolicy& policy, const SitePolicy& site);

// The reason a package is refused when signatures are required and no key
// is configured.
std::string signatures_required_reason(const SignaturePolicy& policy);

// Reads every trusted key file. A file that cannot be read or is no key is
// a setting to correct, not a refused package: SignatureError::Kind
// no_key_file or malformed_key, with the path in the reason.
Result<std::vector<PublicKey>, SignatureError> read_trusted_keys(const SignaturePolicy& policy);

// Reads the signature and verifies the bytes under the keys read before.
Result<Verified, SignatureError> check_signature(std::span<const PublicKey> keys,
                                                 const SignaturePolicy& policy,
                                                 std::string_view package_path,
                                                 std::span<const uint8_t> bytes);

// Reads the trusted keys and the signature and verifies the bytes (as loaded
// for the run: the same buffer is then parsed and sent). Only for an enabled
// policy.
Result<Verified, SignatureError> check_signature(const SignaturePolicy& policy,
                                                 std::string_view package_path,
                                                 std::span<const uint8_t> bytes);

}  // namespace kestro
