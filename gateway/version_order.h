// The order of two version texts of one node, as nodes report them: the
// node's name, a space, then its version ("HUMa 3.1", "TMPc 3.2.1").
#pragma once

#include <optional>
#include <string_view>

namespace kestro {

// A version text cut at the first space: the node's name and the version
// behind it (leading spaces skipped). None when there is no space.
struct VersionParts {
    std::string_view name;
    std::string_view version;
};
std::optional<VersionParts> version_parts(std::string_view text);

enum class VersionOrder {
    lower,
    same,
    higher,
    unordered,  // different names, no number, or parts that cannot be set side by side
};

// How `a` stands to `b`. The versions are compared part by part, the dots
// separating parts: runs of digits as numbers ("2.9" < "2.10"), other runs
// as text ("3.1a" < "3.1b", "-rc"); a version that ends where the other goes
// on is the lower ("2.1" < "2.1.1"). Texts of different nodes, a version
// without a digit, and a number where the other has text ("3.x", "3.1") are
// unordered.
VersionOrder compare_versions(std::string_view a, std::string_view b);

// Whether going from the version found on a node to the target is a step
// back: only when both can be ordered and the target is lower.
inline bool is_downgrade(std::string_view found, std::string_view target) {
    return compare_versions(target, found) == VersionOrder::lower;
}

}  // namespace kestro
