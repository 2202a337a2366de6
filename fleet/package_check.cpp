/*
 * Builds the signature policy a fleet applies to its packages, and judges one package file by
 * reading it, checking its signature when the policy asks for it, hashing it and parsing it. The
 * first problem found is recorded in a PackageVerdict, and the checks after it are skipped. Only a
 * verdict with no problem, refusal or setup error carries a hash.
 */
#include "fleet/package_check.h"

#include <cerrno>
#include <utility>

#include "package/parser.h"
#include "trust/sha256.h"
#include "trust/site_policy.h"
#include "util/file.h"

namespace kestro::fleet {

// Keys are gathered in order: those from the command line, then those named by the environment,
// then the site policy file's. A policy file that cannot be loaded makes the whole call fail with
// its error.
Result<SignaturePolicy, std::string> signature_policy(const FleetOptions& options) {
    SignaturePolicy policy;
    policy.key_files = options.trusted_keys;
    add_keys_from_env(policy);
    std::optional<std::string_view> config;
    if (options.config) config = *options.config;
    auto site = load_site_policy(config, PolicyPlaces{});
    if (!site) return fail(std::move(site.error()));
    add_site_policy(policy, *site);
    return policy;
}

PackageVerdict check_package(const std::string& path, const SignaturePolicy& policy) {
    PackageVerdict v;
    auto bytes = load_file(path.c_str(), file_limit::package);
    if (!bytes) {
        const FileFailure& f = bytes.error();
        // A file that cannot be read sets only `problem`. A missing file gets its own wording,
        // apart from other open failures.
        if (f.kind == FileError::open && f.sys_errno == ENOENT)
            v.problem = "does not exist";
        else if (f.kind == FileError::not_regular)
            v.problem = "is not a regular file";
        else if (f.kind == FileError::open)
            v.problem = "cannot be read: " + f.reason();
        else
            v.problem = "cannot be read: " + f.reason();
        return v;
    }
    if (bytes->empty()) {
        v.problem = "is empty";
        return v;
    }
    // With signatures required and no key at all, every package is refused before any signature
    // work is done.
    if (policy.refuses_all()) {
        v.refused = signatures_required_reason(policy);
        return v;
    }
    if (policy.enabled()) {
        auto verified = check_signature(policy, path, *bytes);
        if (!verified) {
            using Kind = SignatureError::Kind;
            const Kind kind = verified.error().kind;
            // Errors about the keys themselves go to `setup`, not `refused`. The package was never
            // judged, so a key that cannot be used stays apart from a signature that fails.
            if (kind == Kind::no_key_file || kind == Kind::malformed_key ||
                kind == Kind::crypto_unavailable)
                v.setup = verified.error().message();
            else
                v.refused = verified.error().message();
            return v;
        }
    }
    // The hash is taken before the bytes are moved into the Package, and it is kept even when
    // parsing then fails.
    v.sha256 = sha256_hex(*bytes);
    Package package;
    package.bytes = std::move(*bytes);
    if (auto parsed = parse_package_detailed(package); !parsed) {
        const auto lines = problem_lines(path, parsed.error());
        v.problem = "is not a valid package: " + lines[1];
    }
    return v;
}

}  // namespace kestro::fleet
