// SHA-256 digests and their lower-case hex text.
//
// Two implementations of the same digest, for two kinds of program:
//   - sha256(): libsodium's portable code, about 0.4 GB/s. kestro_up uses it
//     (the package's digest in its run report), so that it never loads
//     libcrypto: a program started for each of hundreds of gateways at once
//     pays for every shared library it maps, in page faults at start.
//   - bulk_sha256() (pkgtool/bulk_sha256.h, in kestro_pkg alone):
//     OpenSSL's libcrypto, which uses the processor's SHA instructions, about
//     four times as fast; kestro_pkg hashes whole packages of hundreds of MiB
//     with it.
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
