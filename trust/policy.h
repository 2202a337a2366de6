// When a package is trusted: with at least one trusted key configured, only
// with valid signatures by enough of them (signatures_required distinct
// keys, none revoked, none expired); without any key, it is not checked,
// unless the site's policy requires signatures: then it is refused.
// trust/verdict.h applies these rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/minisign.h"
#include "util/result.h"

namespace kestro {

struct SitePolicy;

// The lowest version a node's target may have: "1.04" for "RLY2b 1.04".
struct VersionFloor {
    std::string node;
    std::string version;
};

struct SignaturePolicy {
    // --trusted-key, then KESTRO_TRUSTED_KEYS, then the policy file's
    // trusted_keys and the *.pub of its keys folder.
    std::vector<std::string> key_files;
    // Each --signature, read besides "<package>.minisig" and every
    // "<package>.*.minisig".
    std::vector<std::string> signature_files;
    // require_signature of the policy file: without a key, every package is refused.
    bool required = false;
    std::string required_by;  // the policy file that requires it
    // The rest of the site's rules (trust/site_policy.h).
    std::vector<KeyId> revoked;
    int32_t signatures_required = 1;
    bool require_expiry = false;
    int32_t expiry_warning_days = 30;
    std::vector<VersionFloor> floors;
    bool enabled() const { return !key_files.empty(); }
    // Signatures are required and no key is there to check one.
    bool refuses_all() const { return required && key_files.empty(); }
};

// Appends the key files of KESTRO_TRUSTED_KEYS (separated by ':'; empty
// entries are skipped).
void add_keys_from_env(SignaturePolicy& policy);

// Appends the policy file's keys and takes its rules: require_signature,
// revoked_keys, signatures_required, require_expiry, expiry_warning_days,
// minimum_versions.
void add_site_policy(SignaturePolicy& policy, const SitePolicy& site);

// The reason a package is refused when signatures are required and no key
// is configured.
std::string signatures_required_reason(const SignaturePolicy& policy);

// Reads every trusted key file. A file that cannot be read or is no key is
// a setting to correct, not a refused package: SignatureError::Kind
// no_key_file or malformed_key, with the path in the reason.
Result<std::vector<PublicKey>, SignatureError> read_trusted_keys(const SignaturePolicy& policy);

// One signature file under the keys, without the site's other rules: the
// first --signature, else "<package>.minisig". trust/verdict.h has the whole
// check.
Result<Verified, SignatureError> check_signature(const SignaturePolicy& policy,
                                                 std::string_view package_path,
                                                 std::span<const uint8_t> bytes);

}  // namespace kestro
