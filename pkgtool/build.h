// Packages from manifests and manifests from packages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/package.h"
#include "pkgtool/manifest.h"

namespace kestro::pkgtool {

// The image bytes of a manifest's records, in record order.
struct Images {
    std::vector<std::vector<uint8_t>> nodes;
    std::vector<std::vector<uint8_t>> controllers;
};

// Whether images must lie within the manifest's folder.
enum class Confine { to_folder, no };

// Loads the images, each named relative to the manifest's folder. A file that
// cannot be read is a problem, and so is an image holding a line feed: it
// would end its record, so no package can carry it. With Confine::to_folder
// an absolute path, or one that leads out of the folder (by ".." or by a
// symbolic link, once resolved), is a problem too and is not read.
Images load_images(const Manifest& m, const std::string& manifest_path, Confine confine,
                   std::vector<ManifestProblem>& problems);

// The package file of a checked manifest: the header, the comment lines, the
// node records, the controller records and the configuration records, each
// in manifest order.
std::vector<uint8_t> package_bytes(const Manifest& m, const Images& images);

// The first way in which a parsed package differs from the manifest and its
// images; nothing when it holds exactly their records and bytes.
std::optional<std::string> difference(const Package& pkg, const Manifest& m, const Images& images);

// A parsed package as a manifest with its image files.
struct Extracted {
    Manifest manifest;
    // The image files, named relative to the manifest's folder.
    std::vector<std::pair<std::string, std::span<const uint8_t>>> files;
    std::vector<std::string> problems;  // texts that a manifest cannot hold
    std::vector<std::string> warnings;  // what the manifest leaves out
};

// The comment lines directly after the header become the manifest's comment.
Extracted extract_manifest(const Package& pkg);

}  // namespace kestro::pkgtool
