#include "trust/policy.h"

#include <cstdlib>

namespace kestro {

void add_keys_from_env(SignaturePolicy& policy) {
    const char* value = getenv("KESTRO_TRUSTED_KEYS");
    if (!value) return;
    std::string_view rest(value);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) policy.key_files.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
}

Result<Verified, SignatureError> check_signature(const SignaturePolicy& policy,
                                                 std::string_view package_path,
                                                 std::span<const uint8_t> bytes) {
    std::vector<PublicKey> keys;
    for (const std::string& file : policy.key_files) {
        auto key = read_public_key_file(file.c_str());
        if (!key) return fail(key.error());
        keys.push_back(*key);
    }
    std::string sig_path = policy.signature ? *policy.signature : signature_path(package_path);
    auto sig = read_signature_file(sig_path.c_str());
    if (!sig) return fail(sig.error());
    return verify(bytes, *sig, keys);
}

}  // namespace kestro
