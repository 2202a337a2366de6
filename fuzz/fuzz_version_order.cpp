// Fuzzes the order of two version texts as nodes report them. The input is
// the two texts, split at its first line feed, each in a buffer of exactly
// its length, so that any look past it is caught by the address sanitizer.
// The order must read the same from both sides, and a text never stands
// above or below itself.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "gateway/version_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t lf = input.find('\n');
    if (lf == std::string_view::npos) return 0;
    std::vector<char> a(input.begin(), input.begin() + static_cast<ptrdiff_t>(lf));
    std::vector<char> b(input.begin() + static_cast<ptrdiff_t>(lf) + 1, input.end());
    std::string_view ta(a.data(), a.size());
    std::string_view tb(b.data(), b.size());

    using kestro::VersionOrder;
    const VersionOrder ab = kestro::compare_versions(ta, tb);
    const VersionOrder ba = kestro::compare_versions(tb, ta);
    const VersionOrder mirrored = ab == VersionOrder::lower    ? VersionOrder::higher
                                  : ab == VersionOrder::higher ? VersionOrder::lower
                                                               : ab;
    if (ba != mirrored) __builtin_trap();
    const VersionOrder self = kestro::compare_versions(ta, ta);
    if (self == VersionOrder::lower || self == VersionOrder::higher) __builtin_trap();
    if (kestro::is_downgrade(ta, tb) != (ab == VersionOrder::higher)) __builtin_trap();
    return 0;
}
