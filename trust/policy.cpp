/*
 * Fills a SignaturePolicy from the KESTRO_TRUSTED_KEYS variable and a site policy, and checks one
 * signature file under it: read_trusted_keys loads every key file in key_files order, and
 * check_signature reads the signature file and passes both to verify.
 */
#include "trust/policy.h"

#include <cstdlib>

#include "trust/site_policy.h"
#include "util/text_split.h"

namespace kestro {

void add_keys_from_env(SignaturePolicy& policy) {
    const char* value = getenv("KESTRO_TRUSTED_KEYS");
    if (!value) return;
    // Empty entries are skipped: "a.pub::b.pub:" adds two files.
    for (std::string_view entry : split(value, ':'))
        if (!entry.empty()) policy.key_files.emplace_back(entry);
}

void add_site_policy(SignaturePolicy& policy, const SitePolicy& site) {
    policy.key_files.insert(policy.key_files.end(), site.trusted_keys.begin(),
                            site.trusted_keys.end());
    if (site.require_signature) {
        policy.required = true;
        policy.required_by = site.path;
    }
    // Ids that do not parse are skipped without an error.
    for (const std::string& id : site.revoked_keys)
        if (auto key = parse_key_id_text(id)) policy.revoked.push_back(*key);
    if (site.signatures_required) policy.signatures_required = *site.signatures_required;
    // Once any source sets require_expiry it stays set; the other settings are replaced only when
    // the site gives them.
    policy.require_expiry = policy.require_expiry || site.require_expiry;
    if (site.expiry_warning_days) policy.expiry_warning_days = *site.expiry_warning_days;
    for (const auto& [node, version] : site.minimum_versions)
        policy.floors.push_back({node, version});
}

std::string signatures_required_reason(const SignaturePolicy& policy) {
    return "signatures are required (require_signature in '" + policy.required_by +
           "'), and no trusted key is configured";
}

Result<std::vector<PublicKey>, SignatureError> read_trusted_keys(const SignaturePolicy& policy) {
    std::vector<PublicKey> keys;
    // The first file that fails stops the reading, and the keys keep the order of key_files, so
    // verify's key_index also indexes key_files.
    for (const std::string& file : policy.key_files) {
        auto key = read_public_key_file(file.c_str());
        if (!key) return fail(key.error());
        keys.push_back(*key);
    }
    return keys;
}

Result<Verified, SignatureError> check_signature(const SignaturePolicy& policy,
                                                 std::string_view package_path,
                                                 std::span<const uint8_t> bytes) {
    // Keys are read first, so a bad key file is reported before a missing signature file.
    auto keys = read_trusted_keys(policy);
    if (!keys) return fail(keys.error());
    const std::string sig_path = policy.signature_files.empty() ? signature_path(package_path)
                                                                : policy.signature_files.front();
    auto sig = read_signature_file(sig_path.c_str());
    if (!sig) return fail(sig.error());
    return verify(bytes, *sig, *keys);
}

}  // namespace kestro
