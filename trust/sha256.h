// SHA-256 digests (OpenSSL's libcrypto, which uses the processor's SHA
// instructions where it has them) as lower-case hex text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestro {

std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace kestro
