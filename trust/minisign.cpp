/*
 * Reads minisign public key and signature files into fixed-size structs and checks a signature
 * against a list of trusted keys with libsodium. Both readers walk the text with Lines, take the
 * untrusted comment through prefixed_line, decode each base64 line into a fixed array with
 * base64_line, and end with no_more_lines, so each error names the line that broke the form.
 * FileFault carries the error kind and file label through these steps. The *_file variants load
 * the file first and turn a load failure into no_key_file or no_signature_file. verify finds the
 * key by id, checks the signature over the bytes or their hash, then the global signature.
 */
#include "trust/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "util/file.h"
#include "util/hex_digits.h"

namespace kestro {

namespace {

using Kind = SignatureError::Kind;

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The lines of a file, each without its "\n" or "\r\n". The last line may
// lack a line end; a '\r' anywhere else stays part of its line.
class Lines {
   public:
    explicit Lines(std::string_view text) : rest_(text) {}

    // The next line, or nothing when the text has been used up.
    std::optional<std::string_view> next() {
        // Nothing remains after a final "\n", so "a\n" yields one line and not a second empty one,
        // while "a\n\n" yields "a" and then "".
        if (done()) return std::nullopt;
        // number_ counts the lines already returned, so when next() finds nothing the missing line
        // is number() + 1.
        number_++;
        size_t end = rest_.find('\n');
        std::string_view line = rest_.substr(0, end);
        // With no '\n' left, the whole rest is this last line and the text is used up; otherwise
        // the '\n' goes with it.
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        // Only a '\r' right before a '\n' is dropped: a last line "b\r" with no line end keeps its
        // '\r', which then fails the base64 alphabet check.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return line;
    }
    bool done() const { return rest_.empty(); }
    int number() const { return number_; }

   private:
    std::string_view rest_;
    int number_ = 0;
};

// Builds the errors of one file: "malformed signature file 'x': line 2: ...".
class FileFault {
   public:
    FileFault(Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}

    // Every message starts with "malformed " and the label, whichever step failed, and keeps the
    // kind chosen for the whole file.
    Failure<SignatureError> operator()(const std::string& what) const {
        return fail(SignatureError{kind_, "malformed " + label_ + ": " + what});
    }
    Failure<SignatureError> at(int line, const std::string& what) const {
        return (*this)("line " + std::to_string(line) + ": " + what);
    }

   private:
    Kind kind_;
    std::string label_;
};

// Upper-case hex pairs separated by spaces, used to show wrong algorithm bytes: {0x4A, 0x0F} gives
// "4A 0F".
std::string hex(std::span<const uint8_t> bytes) {
    constexpr const char* digits = upper_hex_digits;
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// The next line of `lines`, which must start with `prefix`; the text after it.
Result<std::string_view, SignatureError> prefixed_line(Lines& lines, std::string_view prefix,
                                                       const FileFault& fault) {
    auto line = lines.next();
    if (!line) return fault.at(lines.number() + 1, "missing");
    // The prefix match is exact and case-sensitive; the text after it may be empty.
    if (!line->starts_with(prefix)) {
        return fault.at(lines.number(), "does not start with '" + std::string(prefix) + "'");
    }
    return line->substr(prefix.size());
}

// '=' passes anywhere here; where padding may stand is left to the decoder.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// The next line of `lines` as base64 (with padding, nothing else on the
// line) of exactly out.size() bytes, decoded into `out`.
Result<void, SignatureError> base64_line(Lines& lines, std::span<uint8_t> out,
                                         const FileFault& fault) {
    auto line = lines.next();
    if (!line) return fault.at(lines.number() + 1, "missing");
    int n = lines.number();
    // A blank line gets its own reason instead of a decoding or length error.
    if (line->empty()) return fault.at(n, "empty");
    // libsodium 1.0.18 decodes every byte from 0x80 up as '/', so the
    // alphabet is checked here; the decoder checks the padding and the
    // unused bits.
    if (!std::all_of(line->begin(), line->end(), is_base64_char)) {
        return fault.at(n, "bad base64");
    }
    // Room for whatever the line decodes to, so that a line of the wrong
    // length is told apart from one that is not base64.
    std::vector<unsigned char> bin(line->size() / 4 * 3 + 3);
    size_t len = 0;
    // The original alphabet with padding; the null ignore argument skips no character, and the
    // null end pointer makes undecodable trailing text a failure.
    if (sodium_base642bin(bin.data(), bin.size(), line->data(), line->size(), nullptr, &len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return fault.at(n, "bad base64");
    }
    // len is what the line really decoded to: a key line of 56 characters gets 56 / 4 * 3 + 3 = 45
    // bytes of room and decodes to 42, while a 60-character line decodes to 45 and is reported
    // here as the wrong length.
    if (len != out.size()) {
        return fault.at(n, "wrong length (" + std::to_string(len) + " bytes, expected " +
                               std::to_string(out.size()) + ")");
    }
    std::copy_n(bin.begin(), len, out.begin());
    return {};
}

// Called after the last expected line: any remaining text, even a single blank line, is refused,
// counted from the last line read.
Result<void, SignatureError> no_more_lines(const Lines& lines, const FileFault& fault) {
    if (lines.done()) return {};
    return fault("text after line " + std::to_string(lines.number()));
}

Result<PublicKey, SignatureError> parse_public_key(std::string_view text, const FileFault& fault) {
    if (text.empty()) return fault("the file is empty");
    Lines lines(text);
    if (auto r = prefixed_line(lines, untrusted_prefix, fault); !r) return fail(r.error());

    // 42 bytes: the 2 algorithm bytes, the 8-byte key id and the 32-byte Ed25519 key, in that
    // order.
    std::array<uint8_t, 42> raw;
    if (auto r = base64_line(lines, raw, fault); !r) return fail(r.error());
    if (raw[0] != 'E' || raw[1] != 'd') {
        return fault.at(2, "wrong algorithm bytes " + hex({raw.data(), 2}) + " (expected 'Ed')");
    }
    if (auto r = no_more_lines(lines, fault); !r) return fail(r.error());

    PublicKey key;
    // Offsets 2 and 10 skip the algorithm bytes and then the 8-byte id.
    std::copy_n(raw.begin() + 2, key.id.size(), key.id.begin());
    std::copy_n(raw.begin() + 10, key.key.size(), key.key.begin());
    return key;
}

Result<Signature, SignatureError> parse_signature(std::string_view text, const FileFault& fault) {
    if (text.empty()) return fault("the file is empty");
    Lines lines(text);
    if (auto r = prefixed_line(lines, untrusted_prefix, fault); !r) return fail(r.error());

    Signature sig;
    // 74 bytes: 2 algorithm bytes, the 8-byte key id and the 64-byte signature.
    std::array<uint8_t, 74> raw;
    if (auto r = base64_line(lines, raw, fault); !r) return fail(r.error());
    // Only the case of the second byte tells the two algorithms apart; any other pair is refused.
    if (raw[0] == 'E' && raw[1] == 'D') {
        sig.algorithm = SignatureAlgorithm::prehashed;
    } else if (raw[0] == 'E' && raw[1] == 'd') {
        sig.algorithm = SignatureAlgorithm::legacy;
    } else {
        return fault.at(
            2, "wrong algorithm bytes " + hex({raw.data(), 2}) + " (expected 'ED' or 'Ed')");
    }
    std::copy_n(raw.begin() + 2, sig.key_id.size(), sig.key_id.begin());
    std::copy_n(raw.begin() + 10, sig.signature.size(), sig.signature.begin());

    auto comment = prefixed_line(lines, trusted_prefix, fault);
    if (!comment) return fail(comment.error());
    sig.trusted_comment = std::string(*comment);

    if (auto r = base64_line(lines, sig.comment_signature, fault); !r) return fail(r.error());
    if (auto r = no_more_lines(lines, fault); !r) return fail(r.error());
    return sig;
}

// The whole file as text (an empty one too, which the readers refuse). A
// signature or key file is a few lines: anything beyond file_limit::key is
// refused unread.
Result<std::string, FileFailure> slurp(const char* path) {
    auto bytes = load_file(path, file_limit::key);
    if (!bytes) return fail(bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

std::string quoted(const char* path) {
    return "'" + std::string(path) + "'";
}

// BLAKE2b-512 of `bytes`, hashed straight from the caller's buffer in large
// chunks; nothing is copied.
std::array<uint8_t, crypto_generichash_BYTES_MAX> blake2b_512(std::span<const uint8_t> bytes) {
    // 16 << 20 is 16777216 bytes: a 40 MiB input is fed as 16, 16 and 8 MiB, and an empty one
    // feeds nothing and yields the hash of no bytes.
    constexpr size_t chunk = size_t{16} << 20;
    crypto_generichash_state state;
    // No key and a 64-byte output, which is what makes this BLAKE2b-512.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        crypto_generichash_update(&state, bytes.data() + at, std::min(chunk, bytes.size() - at));
    }
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash;
    crypto_generichash_final(&state, hash.data(), hash.size());
    return hash;
}

bool ed25519_holds(const std::array<uint8_t, 64>& sig, std::span<const uint8_t> message,
                   const PublicKey& key) {
    const uint8_t nothing = 0;  // a valid pointer for an empty message
    const uint8_t* m = message.empty() ? &nothing : message.data();
    // libsodium returns 0 only when the signature matches the message under the key.
    return crypto_sign_verify_detached(sig.data(), m, message.size(), key.key.data()) == 0;
}

}  // namespace

Result<PublicKey, SignatureError> read_public_key(std::string_view file_text) {
    return parse_public_key(file_text, FileFault(Kind::malformed_key, "public key file"));
}

Result<PublicKey, SignatureError> read_public_key_file(const char* path) {
    auto text = slurp(path);
    // A file that cannot be loaded is a no_key_file error carrying the path and errno, kept apart
    // from malformed_key.
    if (!text) {
        return fail(SignatureError{
            Kind::no_key_file,
            "cannot read public key file " + quoted(path) + ": " + text.error().reason(), path,
            text.error().sys_errno});
    }
    return parse_public_key(*text,
                            FileFault(Kind::malformed_key, "public key file " + quoted(path)));
}

Result<Signature, SignatureError> read_signature(std::string_view file_text) {
    return parse_signature(file_text, FileFault(Kind::malformed_signature, "signature file"));
}

Result<Signature, SignatureError> read_signature_file(const char* path) {
    auto text = slurp(path);
    if (!text) {
        const FileFailure& f = text.error();
        // A signature file that does not exist gets the short "no signature file 'x'"; every other
        // load failure adds the system's reason.
        std::string reason = f.kind == FileError::open && f.sys_errno == ENOENT
                                 ? "no signature file " + quoted(path)
                                 : "cannot read signature file " + quoted(path) + ": " + f.reason();
        return fail(SignatureError{Kind::no_signature_file, reason, path, f.sys_errno});
    }
    return parse_signature(*text,
                           FileFault(Kind::malformed_signature, "signature file " + quoted(path)));
}

Result<Verified, SignatureError> verify(std::span<const uint8_t> bytes, const Signature& signature,
                                        std::span<const PublicKey> trusted) {
    // sodium_init returns 1 when already initialised and does nothing more, so only a negative
    // result is a failure.
    if (sodium_init() < 0) {
        return fail(SignatureError{Kind::crypto_unavailable, "libsodium could not be initialised"});
    }
    // The first trusted key with the signature's id is used; a later key with the same id is never
    // tried.
    auto key = std::find_if(trusted.begin(), trusted.end(),
                            [&](const PublicKey& k) { return k.id == signature.key_id; });
    // Made once for all the messages below, e.g. "unknown key id 1A2".
    std::string id = key_id_text(signature.key_id);
    if (key == trusted.end()) {
        return fail(
            SignatureError{Kind::unknown_key_id, "unknown key id " + id, {}, 0, signature.key_id});
    }

    bool holds;
    // A prehashed signature is checked over the 64-byte BLAKE2b-512 hash, a legacy one over the
    // bytes themselves.
    if (signature.algorithm == SignatureAlgorithm::prehashed) {
        holds = ed25519_holds(signature.signature, blake2b_512(bytes), *key);
    } else {
        holds = ed25519_holds(signature.signature, bytes, *key);
    }
    if (!holds) {
        return fail(SignatureError{Kind::signature_invalid,
                                   "signature invalid (key " + id + ")",
                                   {},
                                   0,
                                   signature.key_id});
    }

    // The global signature covers the 64 signature bytes followed by the comment text, with no
    // separator; it is checked only once the main signature held.
    std::vector<uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (!ed25519_holds(signature.comment_signature, signed_comment, *key)) {
        return fail(SignatureError{Kind::comment_signature_invalid,
                                   "trusted comment signature invalid (key " + id + ")",
                                   {},
                                   0,
                                   signature.key_id});
    }
    // key_index is the position in `trusted`, e.g. 1 when the second key matched.
    return Verified{signature.trusted_comment, static_cast<size_t>(key - trusted.begin()),
                    signature.key_id, signature.algorithm};
}

std::string key_id_text(const KeyId& id) {
    uint64_t n = 0;
    // Bytes are taken from last to first, so id[0] is the lowest byte: {0xA2, 0x01, 0, 0, 0, 0, 0,
    // 0} gives 0x1A2 and the text "1A2".
    for (auto b = id.rbegin(); b != id.rend(); ++b) n = n << 8 | *b;
    // 17 chars hold the 16 digits of the largest value and the terminator.
    char text[17];
    snprintf(text, sizeof text, "%" PRIX64, n);
    return text;
}

std::optional<KeyId> parse_key_id_text(std::string_view text) {
    // More than 16 hex digits would not fit in 64 bits.
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint64_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else
            return std::nullopt;
        // Each digit shifts in four bits; with at most 16 digits nothing is shifted out.
        n = n << 4 | digit;
    }
    // The reverse of key_id_text: the lowest byte goes to id[0], so "1a2" gives {0xA2, 0x01, 0,
    // ...} and prints back as "1A2".
    KeyId id{};
    for (uint8_t& b : id) {
        b = static_cast<uint8_t>(n & 0xFF);
        n >>= 8;
    }
    return id;
}

std::string signature_path(std::string_view path) {
    return std::string(path) + ".minisig";
}

}  // namespace kestro
