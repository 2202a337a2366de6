// SHA-256 for whole packages of hundreds of MiB: OpenSSL's libcrypto, which
// uses the processor's SHA instructions where it has them. The same digest
// as sha256() (trust/sha256.h), which says why there are two.
#pragma once

#include <span>

#include "trust/sha256.h"

namespace kestro {

Sha256 bulk_sha256(std::span<const uint8_t> bytes);

}  // namespace kestro
