// The two SHA-256 implementations (libsodium for kestro_up, libcrypto for
// kestro_pkg) give the same digests, and the right ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkgtool/bulk_sha256.h"
#include "trust/sha256.h"

namespace {

using kestro::bulk_sha256;
using kestro::hex_text;
using kestro::sha256;
using kestro::sha256_hex;

std::vector<uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST(Sha256, KnownDigests) {
    // FIPS 180-2's examples and the empty input.
    const struct {
        std::string input, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        std::vector<uint8_t> in = bytes_of(c.input);
        EXPECT_EQ(sha256_hex(in), c.digest);
        EXPECT_EQ(hex_text(bulk_sha256(in)), c.digest);
    }
}

TEST(Sha256, BothAgreeAcrossBlockBoundaries) {
    // SHA-256 pads its last 64-byte block with the length: the sizes around
    // a block's end, and a few large ones.
    std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
    uint32_t x = 1;
    for (uint8_t& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    for (size_t size :
         {size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{119},
          size_t{120}, size_t{128}, size_t{4095}, size_t{65537}, data.size()}) {
        std::span<const uint8_t> in(data.data(), size);
        EXPECT_EQ(sha256(in), bulk_sha256(in)) << size << " bytes";
    }
}

}  // namespace
