/*
 * Turns a manifest and its image files into package file bytes, compares a parsed package with a
 * manifest, and turns a parsed package back into a manifest with image files. load_images must run
 * first: it returns one image per record, in record order, with an empty image where loading
 * failed. package_bytes and difference then pair image i with record i. extract_manifest does the
 * reverse job of package_bytes. It restores the header comment, the full field texts and unique
 * file names so that a rebuild can give the same bytes. Its file spans view the package's bytes,
 * so the package must outlive the result.
 */
#include "pkgtool/build.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "util/file.h"

namespace kestro::pkgtool {

namespace {

// This is the length of the header "[dax_v" + one digit + "]\n", for example "[dax_v2]\n".
constexpr size_t header_size = 9;

std::string in_quotes(std::string_view s) {
    return "'" + std::string(s) + "'";
}

void append(std::vector<uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The folder images are taken from: the manifest's folder, resolved, or
// nothing when images may come from anywhere.
struct Confinement {
    // An empty optional means images may come from anywhere.
    std::optional<std::filesystem::path> folder;
};

// Why an image named `name` lies outside the confinement; nothing when it
// lies within. The path is resolved as far as it exists, symbolic links
// included, and compared with the resolved folder.
std::optional<std::string> outside(const std::string& name, const std::filesystem::path& file,
                                   const Confinement& confinement) {
    if (!confinement.folder) return std::nullopt;
    const std::string rule =
        "; build takes images only from within the manifest's folder (--allow-outside takes it "
        "all the same)";
    // An absolute name is turned away even when it would resolve into the folder.
    if (std::filesystem::path(name).is_absolute()) return "is an absolute path" + rule;
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::absolute(file, ec);
    // weakly_canonical follows symbolic links through the part of the path that exists and
    // normalizes the rest lexically.
    if (!ec) resolved = std::filesystem::weakly_canonical(resolved, ec);
    if (ec) return std::nullopt;  // reading it tells what is wrong
    const std::filesystem::path rel = resolved.lexically_relative(*confinement.folder);
    // With the folder /m, /m/img/a.bin gives "img/a.bin" and is accepted. /x/a.bin gives
    // "../x/a.bin" and is rejected. An empty result, where no relative path exists, is rejected
    // too.
    if (!rel.empty() && *rel.begin() != "..") return std::nullopt;
    return "leads out of the manifest's folder, to " + in_quotes(resolved.string()) + rule;
}

// Reads one image and checks that a record can carry it.
std::vector<uint8_t> load_image(const std::string& name, const std::filesystem::path& folder,
                                const Confinement& confinement, size_t line,
                                const std::string& what, const std::string& manifest_path,
                                std::vector<ManifestProblem>& problems) {
    // Every problem for this record is located as "manifest_path:line".
    const std::string where = manifest_path + ":" + std::to_string(line);
    if (name.empty()) return {};  // reported with the manifest
    const std::filesystem::path file = folder / name;
    if (auto why = outside(name, file, confinement)) {
        problems.push_back({where, what + "image " + in_quotes(name) + " " + *why, false});
        return {};
    }
    auto bytes = load_file(file.c_str(), file_limit::package);
    if (!bytes) {
        problems.push_back({where,
                            what + "image " + in_quotes(file.string()) +
                                " cannot be read: " + bytes.error().reason(),
                            true});
        return {};
    }
    // Only the first line feed gets an offset. Line feeds at 10, 40 and 90 read "offset 10 (and 2
    // more)". The bytes are still returned.
    const auto lf = std::find(bytes->begin(), bytes->end(), uint8_t{'\n'});
    if (lf != bytes->end()) {
        const size_t count = static_cast<size_t>(std::count(lf, bytes->end(), uint8_t{'\n'}));
        problems.push_back(
            {where,
             what + "image " + in_quotes(file.string()) + " holds a line feed at offset " +
                 std::to_string(lf - bytes->begin()) +
                 (count > 1 ? " (and " + std::to_string(count - 1) + " more)" : "") +
                 ": a line feed ends a package record, so no package can carry this image",
             false});
    }
    return std::move(*bytes);
}

// A file name for an image: `stem` made safe (letters, digits, '-', '_', '.';
// anything else becomes '_'), unique among the names taken so far even where
// case does not count.
std::string file_name(std::string_view stem, std::set<std::string>& taken) {
    std::string safe;
    // The stem is cut to 48 characters before the characters are replaced.
    for (char c : stem.substr(0, 48)) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        safe += ok ? c : '_';
    }
    // For example, ".cfg" becomes "images/_cfg.bin".
    if (!safe.empty() && safe.front() == '.') safe.front() = '_';
    // If "Node" was taken first, "node" folds to the taken "images/node.bin", so it becomes
    // "images/node-2.bin".
    for (int n = 1;; ++n) {
        std::string name = "images/" + safe + (n > 1 ? "-" + std::to_string(n) : "") + ".bin";
        std::string folded = name;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // taken holds the lower-case forms, while the returned name keeps its case.
        if (taken.insert(folded).second) return name;
    }
}

// A name or version text as the updater reads it: up to a NUL byte, should
// one stand in it (the gateway takes these texts as C strings).
std::string_view as_read(std::string_view text) {
    // "v1\0x" reads as "v1". Without a NUL, find gives npos and the whole text is kept.
    return text.substr(0, text.find('\0'));
}

// The whole field of a parsed text: the parser cuts a text at a NUL byte,
// but the record carries it up to the ',' that ends the field, and so must
// the manifest for build to give the same bytes back.
std::string whole_field(const Package& pkg, std::string_view text) {
    const char* begin = reinterpret_cast<const char*>(pkg.bytes.data());
    const std::string_view all(begin, pkg.bytes.size());
    // std::less orders any two pointers, even when text points outside the package bytes, where a
    // plain < would not be defined.
    const std::less<const char*> before;
    // A text that does not lie within the package bytes is returned as it is.
    if (before(text.data(), begin) || before(begin + all.size(), text.data()))
        return std::string(text);
    const size_t from = static_cast<size_t>(text.data() - begin);
    // The search starts at the end of the parsed text. A field "v1\0zz," parsed as "v1" gives back
    // "v1\0zz".
    const size_t comma = all.find(',', from + text.size());
    if (comma == std::string_view::npos) return std::string(text);
    return std::string(all.substr(from, comma - from));
}

}  // namespace

Images load_images(const Manifest& m, const std::string& manifest_path, Confine confine,
                   std::vector<ManifestProblem>& problems) {
    // A bare manifest file name has an empty parent, so its images are named relative to the
    // current directory.
    const std::filesystem::path folder = std::filesystem::path(manifest_path).parent_path();
    Confinement confinement;
    if (confine == Confine::to_folder) {
        // The manifest was read, so its folder exists and resolves.
        std::error_code ec;
        // An empty folder stands for the current directory, so "." is resolved in its place.
        confinement.folder = std::filesystem::canonical(folder.empty() ? "." : folder, ec);
        // If resolving fails, the folder is compared only lexically.
        if (ec) confinement.folder = std::filesystem::absolute(folder, ec).lexically_normal();
    }
    Images images;
    // Each record gets exactly one entry, even an empty one on failure, so index i stays matched
    // to record i.
    for (const ManifestNode& n : m.nodes)
        images.nodes.push_back(load_image(n.image, folder, confinement, n.line,
                                          "node " + in_quotes(n.name) + ": ", manifest_path,
                                          problems));
    for (const ManifestController& c : m.controllers)
        images.controllers.push_back(load_image(c.image, folder, confinement, c.line,
                                                "controller " + in_quotes(c.name) + ": ",
                                                manifest_path, problems));
    return images;
}

std::vector<uint8_t> package_bytes(const Manifest& m, const Images& images) {
    std::vector<uint8_t> out;
    // This is only a capacity estimate. Two 1000-byte node images and one 500-byte controller
    // image give 9 + 2*1096 + 564 = 2765.
    size_t size = header_size;
    for (const auto& image : images.nodes) size += image.size() + 96;
    for (const auto& image : images.controllers) size += image.size() + 64;
    out.reserve(size);

    append(out, "[dax_v" + std::to_string(m.format) + "]\n");
    for (const std::string& line : m.comment)
        append(out, (line.empty() ? "#" : "# ") + line + "\n");
    for (size_t i = 0; i < m.nodes.size(); ++i) {
        const ManifestNode& n = m.nodes[i];
        // A node record reads "kind:name,addr,sub_addr,version,image" followed by a line feed. The
        // image bytes follow unescaped, which is why load_images reports line feeds.
        append(out, std::string(1, n.kind) + ":" + n.name + "," + address_text(n.addr, m.format) +
                        "," + address_text(n.sub_addr, m.format) + "," + n.version + ",");
        append(out, images.nodes[i]);
        append(out, "\n");
    }
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        const ManifestController& c = m.controllers[i];
        append(out, "Q:" + c.name + "," + c.node + ",");
        append(out, images.controllers[i]);
        append(out, "\n");
    }
    for (const ManifestConfiguration& c : m.configurations) {
        // A configuration record lists its nodes by name, separated by commas.
        std::string line = "q:" + c.name;
        for (const std::string& n : c.nodes) line += "," + n;
        append(out, line + "\n");
    }
    return out;
}

std::optional<std::string> difference(const Package& pkg, const Manifest& m, const Images& images) {
    // The checks follow record order and stop at the first difference, naming it.
    if (pkg.format_version != m.format) return "the format";
    if (pkg.nodes.size() != m.nodes.size()) return "the number of nodes";
    for (size_t i = 0; i < m.nodes.size(); ++i) {
        const Node& n = pkg.nodes[i];
        const ManifestNode& want = m.nodes[i];
        // The version is compared in the cut form that the parser keeps. std::equal with four
        // iterators also requires the images to have equal lengths.
        if (n.kind != want.kind || n.name() != want.name || n.addr != want.addr ||
            n.sub_addr != want.sub_addr || n.target_version != as_read(want.version) ||
            !std::equal(n.image.begin(), n.image.end(), images.nodes[i].begin(),
                        images.nodes[i].end()))
            return "node " + in_quotes(want.name);
    }
    if (pkg.controllers.size() != m.controllers.size()) return "the number of controllers";
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        const Controller& c = pkg.controllers[i];
        const ManifestController& want = m.controllers[i];
        // The controller's node is compared by the name of the package node it belongs to.
        if (c.name != as_read(want.name) || pkg.node_of(c).name() != want.node ||
            !std::equal(c.image.begin(), c.image.end(), images.controllers[i].begin(),
                        images.controllers[i].end()))
            return "controller " + in_quotes(want.name);
    }
    if (pkg.configurations.size() != m.configurations.size()) return "the number of configurations";
    for (size_t i = 0; i < m.configurations.size(); ++i) {
        const Configuration& c = pkg.configurations[i];
        const ManifestConfiguration& want = m.configurations[i];
        bool same = c.name == as_read(want.name) && c.nodes.size() == want.nodes.size();
        for (size_t k = 0; same && k < c.nodes.size(); ++k)
            same = pkg.nodes[c.nodes[k]].name() == want.nodes[k];
        if (!same) return "configuration " + in_quotes(want.name);
    }
    return std::nullopt;
}

Extracted extract_manifest(const Package& pkg) {
    Extracted x;
    Manifest& m = x.manifest;
    m.format = pkg.format_version;

    // The comment lines right after the header, as build writes them.
    const std::string_view bytes(reinterpret_cast<const char*>(pkg.bytes.data()), pkg.bytes.size());
    // Comment lines are read only where they directly follow the header, and reading stops at the
    // first line that does not begin with '#'.
    for (size_t pos = header_size; pos < bytes.size() && bytes[pos] == '#';) {
        size_t lf = bytes.find('\n', pos);
        std::string_view line = bytes.substr(
            pos + 1, lf == std::string_view::npos ? std::string_view::npos : lf - pos - 1);
        // One space is removed, matching the "# " that package_bytes writes.
        if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // A line that is not UTF-8 is dropped with a warning, and extraction goes on.
        if (!is_utf8(line)) {
            x.warnings.push_back("a comment line that is not UTF-8 text is left out");
        } else {
            m.comment.emplace_back(line);
        }
        // A final comment line with no line feed ends the scan.
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }

    // Problems are collected, not fatal, so every text that cannot be held is reported.
    auto check_text = [&](std::string_view text, const std::string& what) {
        if (!is_utf8(text))
            x.problems.push_back(what + " is not UTF-8 text, which a TOML manifest cannot hold");
    };
    // Node and controller files share one set, so no two image files can collide, not even by
    // case.
    std::set<std::string> taken;
    for (const Node& n : pkg.nodes) {
        ManifestNode node;
        node.kind = n.kind;
        node.name = std::string(n.name());
        node.addr = n.addr;
        node.sub_addr = n.sub_addr;
        // The whole field is kept, any NUL and the bytes after it included, so that a rebuild
        // writes the same record.
        node.version = whole_field(pkg, n.target_version);
        check_text(node.version, "the version text of node " + in_quotes(node.name));
        node.image = file_name(node.name, taken);
        // The span views the package's image bytes, so it is valid only while pkg is.
        x.files.emplace_back(node.image, n.image);
        m.nodes.push_back(std::move(node));
    }
    for (const Controller& c : pkg.controllers) {
        ManifestController ctrl;
        ctrl.name = whole_field(pkg, c.name);
        // Controllers are counted from 1 here, because their name may be the very text that is
        // unreadable.
        check_text(ctrl.name, "the name of controller " + std::to_string(m.controllers.size() + 1));
        ctrl.node = std::string(pkg.node_of(c).name());
        // For example, a controller "fan" gets "images/ctrl-fan.bin", so its file name differs
        // from that of a node named "fan".
        ctrl.image = file_name("ctrl-" + ctrl.name, taken);
        x.files.emplace_back(ctrl.image, c.image);
        m.controllers.push_back(std::move(ctrl));
    }
    for (const Configuration& c : pkg.configurations) {
        ManifestConfiguration config;
        config.name = whole_field(pkg, c.name);
        check_text(config.name,
                   "the name of configuration " + std::to_string(m.configurations.size() + 1));
        // The node indices become node names, as package_bytes writes them.
        for (uint32_t n : c.nodes) config.nodes.emplace_back(pkg.nodes[n].name());
        m.configurations.push_back(std::move(config));
    }
    return x;
}

}  // namespace kestro::pkgtool
