// libFuzzer target for kestro_pkg's manifest reader. The input is the
// manifest's text; no image is read. Besides the sanitizers, the results are
// checked against what the reader promises: each problem names the manifest
// and a line within the input ("m.toml:LINE"), and a manifest read without
// a problem is written out as extract writes it and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkgtool/manifest.h"

namespace {

using kestro::pkgtool::Manifest;
using kestro::pkgtool::ManifestProblem;

size_t lines_in(std::string_view text) {
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    return lines;
}

bool same(const Manifest& a, const Manifest& b) {
    if (a.format != b.format || a.comment != b.comment || a.nodes.size() != b.nodes.size() ||
        a.controllers.size() != b.controllers.size() ||
        a.configurations.size() != b.configurations.size())
        return false;
    for (size_t i = 0; i < a.nodes.size(); ++i) {
        const auto& x = a.nodes[i];
        const auto& y = b.nodes[i];
        if (x.kind != y.kind || x.name != y.name || x.addr != y.addr || x.sub_addr != y.sub_addr ||
            x.version != y.version || x.image != y.image)
            return false;
    }
    for (size_t i = 0; i < a.controllers.size(); ++i) {
        const auto& x = a.controllers[i];
        const auto& y = b.controllers[i];
        if (x.name != y.name || x.node != y.node || x.image != y.image) return false;
    }
    for (size_t i = 0; i < a.configurations.size(); ++i)
        if (a.configurations[i].name != b.configurations[i].name ||
            a.configurations[i].nodes != b.configurations[i].nodes)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = "/site/m.toml";
    std::vector<ManifestProblem> problems;
    const Manifest m = kestro::pkgtool::read_manifest(text, path, problems);
    for (const ManifestProblem& p : problems) {
        const std::string prefix = path + ":";
        if (p.where.rfind(prefix, 0) != 0 || p.unreadable) __builtin_trap();
        size_t line = 0;
        size_t i = prefix.size();
        for (; i < p.where.size() && p.where[i] >= '0' && p.where[i] <= '9'; i++)
            line = line * 10 + static_cast<size_t>(p.where[i] - '0');
        if (i != p.where.size() || line == 0 || line > lines_in(text) + 1) __builtin_trap();
    }
    if (!problems.empty()) return 0;
    std::vector<ManifestProblem> again;
    const Manifest back =
        kestro::pkgtool::read_manifest(kestro::pkgtool::manifest_text(m, "read back"), path, again);
    if (!again.empty() || !same(m, back)) __builtin_trap();
    return 0;
}
