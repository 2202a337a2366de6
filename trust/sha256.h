// SHA-256 digests (OpenSSL's libcrypto) and their lower-case hex text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kestro {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::span<const uint8_t> bytes);
std::string hex_text(const Sha256& digest);
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace kestro
