// SHA-256 digests (OpenSSL's libcrypto) as lower-case hex text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestro::pkgtool {

std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace kestro::pkgtool
