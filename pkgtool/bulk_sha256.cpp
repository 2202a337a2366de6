#include "pkgtool/bulk_sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kestro {

Sha256 bulk_sha256(std::span<const uint8_t> bytes) {
    // libcrypto serves this tool for digests alone, which no OpenSSL
    // configuration changes: the system's openssl.cnf is not read, which
    // keeps about half a MiB of configuration and the code that reads it out
    // of memory. The first call sets libcrypto up (thread-safe); later ones
    // only look.
    static const bool set_up = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    Sha256 digest;
    unsigned int size = 0;
    if (!set_up ||
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        throw std::runtime_error("SHA-256 digest failed");
    return digest;
}

}  // namespace kestro
