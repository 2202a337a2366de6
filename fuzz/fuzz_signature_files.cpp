// libFuzzer target for the minisign file readers and the verifier.
//
// The input is read both as a public key file and as a signature file. A
// signature that reads is checked against a fixed package with a fixed
// trusted key, whose real signatures of that package are among the seeds
// (fuzz/corpus/signature_files), so the verifier's every step is reached. A
// public key that reads is used to check the fixed key's own signature of
// the package. Besides the sanitizers, the results are checked against what
// the readers promise: each error is of the reader's kind with a reason in
// its form, a trusted comment is one line of the input, and only the fixed
// key verifies its signature.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "trust/minisign.h"

namespace {

using kestro::SignatureError;
using Kind = SignatureError::Kind;

// The key pair was made with minisign for this target; its secret key is
// not kept.
constexpr std::string_view fixed_key_file =
    "untrusted comment: minisign public key 915960A20E04F80\n"
    "RWSAT+AgCpYVCS79SbOGDO6rKiAJrxw8jbX3zH/RBAhcMJpFdcJU5Un5\n";

constexpr std::string_view fixed_signature_file =
    "untrusted comment: signature from minisign secret key\n"
    "RUSAT+AgCpYVCdDdGYdeyYjRkGFMWH6XX/fX+pAjxUWG2XHcDcGJzNkp5sTjEmQ2WUBNBwD03WBzyxGro3lrNa7nYDhe0e"
    "vpQwI=\n"
    "trusted comment: fuzz package 1.0\n"
    "s6l0JNoqPg4T9j4CULSywt4S2u4F0wLX0uOtGMGGjZ6uhmg7OZx8yC7kvBP3bo91pjO5auf3dAcPPMTDgCyRDQ==\n";

constexpr std::string_view fixed_package = "kestro fuzz package\n";

void require(bool ok) {
    if (!ok) abort();
}

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::span<const uint8_t> package_bytes() {
    return {reinterpret_cast<const uint8_t*>(fixed_package.data()), fixed_package.size()};
}

struct Fixed {
    kestro::PublicKey key;
    kestro::Signature signature;
};

const Fixed& fixed() {
    static const Fixed f = [] {
        auto key = kestro::read_public_key(fixed_key_file);
        auto sig = kestro::read_signature(fixed_signature_file);
        require(key && sig);
        kestro::PublicKey trusted[] = {*key};
        require(kestro::verify(package_bytes(), *sig, trusted).ok());
        return Fixed{*key, *sig};
    }();
    return f;
}

void check_key_file(std::string_view text) {
    auto key = kestro::read_public_key(text);
    if (!key) {
        require(key.error().kind == Kind::malformed_key);
        require(starts_with(key.error().reason, "malformed public key file: "));
        return;
    }
    kestro::PublicKey trusted[] = {*key};
    auto v = kestro::verify(package_bytes(), fixed().signature, trusted);
    if (v) {
        require(key->id == fixed().key.id && key->key == fixed().key.key);
    } else {
        Kind k = v.error().kind;
        require(k == Kind::unknown_key_id || k == Kind::signature_invalid ||
                k == Kind::comment_signature_invalid);
        require(k != Kind::unknown_key_id || key->id != fixed().key.id);
    }
}

void check_signature_file(std::string_view text) {
    auto sig = kestro::read_signature(text);
    if (!sig) {
        require(sig.error().kind == Kind::malformed_signature);
        require(starts_with(sig.error().reason, "malformed signature file: "));
        return;
    }
    const std::string& comment = sig->trusted_comment;
    require(comment.find('\n') == std::string::npos);
    require(text.find("\ntrusted comment: " + comment) != std::string_view::npos);

    kestro::PublicKey trusted[] = {fixed().key};
    auto v = kestro::verify(package_bytes(), *sig, trusted);
    if (v) {
        require(v->key_index == 0 && v->key_id == fixed().key.id);
        require(v->trusted_comment == comment && v->algorithm == sig->algorithm);
    } else {
        Kind k = v.error().kind;
        require(k == Kind::unknown_key_id || k == Kind::signature_invalid ||
                k == Kind::comment_signature_invalid);
        require((k == Kind::unknown_key_id) == (sig->key_id != fixed().key.id));
        require(!v.error().reason.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_key_file(text);
    check_signature_file(text);
    return 0;
}
