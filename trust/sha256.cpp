#include "trust/sha256.h"
#include "util/hex_digits.h"

#include <sodium.h>

namespace kestro {

Sha256 sha256(std::span<const uint8_t> bytes) {
    Sha256 digest;
    // Never fails: the one-shot form has no state to set up.
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

std::string hex_text(const Sha256& digest) {
    constexpr const char* digits = lower_hex_digits;
    std::string hex;
    hex.reserve(2 * digest.size());
    for (uint8_t b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    return hex_text(sha256(bytes));
}

}  // namespace kestro
