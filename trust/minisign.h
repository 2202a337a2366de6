// Detached minisign signatures over a package's bytes.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of
// "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature file is
// four: "untrusted comment: ...", the base64 of the algorithm ("ED": Ed25519
// over the BLAKE2b-512 hash of the bytes; "Ed": legacy, over the bytes
// themselves), the key id and the 64-byte signature; "trusted comment: "
// and the comment text; the base64 of the global signature, Ed25519 over the
// 64 signature bytes followed by the comment text. Lines end in "\n" or
// "\r\n"; the last one may have no line end, and nothing may follow it.
//
// The readers are strict: every deviation from that form is refused with a
// reason that says which line is wrong and how. Nothing here prints; the
// caller shows the error's message().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kestro {

// The key id as the files store it. Minisign shows it as a little-endian
// 64-bit number in hex (see key_id_text).
using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};  // Ed25519
};

enum class SignatureAlgorithm {
    prehashed,  // "ED": over the BLAKE2b-512 hash of the bytes (minisign's default)
    legacy,     // "Ed": over the bytes themselves (minisign -l)
};

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
    KeyId key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;                  // the text after "trusted comment: ", no line end
    std::array<uint8_t, 64> comment_signature{};  // over signature + trusted_comment
};

// A signature that checked out: by trusted[key_index], whose id is key_id.
struct Verified {
    std::string trusted_comment;
    size_t key_index = 0;
    KeyId key_id{};
    SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
};

struct SignatureError {
    enum class Kind {
        no_signature_file,          // the signature file is missing or cannot be read
        no_key_file,                // a public key file is missing or cannot be read
        malformed_signature,        // the signature file is not in minisign's form
        malformed_key,              // a public key file is not in minisign's form
        unknown_key_id,             // signed by a key that is not trusted
        signature_invalid,          // the bytes do not match the signature
        comment_signature_invalid,  // the trusted comment does not match its signature
        crypto_unavailable,         // libsodium could not be initialised
    };
    Kind kind;
    // Why, for example "unknown key id 4203F1B519806173" or "malformed
    // signature file 'v21.dax.minisig': line 2: bad base64".
    std::string reason;
    // A signature or key file that could not be opened or read: its path and
    // the system's reason (0 when the system gave none), shown in perror's
    // form before the message.
    std::string file{};
    int sys_errno = 0;
    // The key the signature names, once the signature file was read (an
    // unknown key, or a signature that does not hold).
    std::optional<KeyId> key_id{};

    // The message, without a prefix: "package signature: <reason>".
    std::string message() const { return "package signature: " + reason; }
};

Result<PublicKey, SignatureError> read_public_key(std::string_view file_text);
Result<PublicKey, SignatureError> read_public_key_file(const char* path);

Result<Signature, SignatureError> read_signature(std::string_view file_text);
Result<Signature, SignatureError> read_signature_file(const char* path);

// Checks that the signature is by one of the trusted keys (the first whose
// id matches), that it holds for `bytes`, and that the global signature
// holds for its trusted comment, in that order. A prehashed signature hashes
// `bytes` in place, in one pass.
Result<Verified, SignatureError> verify(std::span<const uint8_t> bytes, const Signature& signature,
                                        std::span<const PublicKey> trusted);

// The key id as minisign prints it in its comments and messages: the 8
// bytes as a little-endian number in upper-case hex, without leading zeros
// ("4203F1B519806173", "D895AF37DE9205D").
std::string key_id_text(const KeyId& id);

// A key id written as key_id_text writes it: 1 to 16 hex digits, either
// case. None for anything else.
std::optional<KeyId> parse_key_id_text(std::string_view text);

// Where minisign puts the signature of `path`: `path` + ".minisig".
std::string signature_path(std::string_view path);

}  // namespace kestro
