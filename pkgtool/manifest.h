// The manifest that kestro_pkg builds a package from: a TOML file naming the
// package's format, its records and the files that hold their images.
//
//     format = 2
//     comment = ["kestro update package v2.1"]     # optional: "#" lines after the header
//
//     [[node]]
//     kind = "A"                  # "A", "B" or "n"
//     name = "GWCa"               # ABCd or ABC1d
//     address = "01"              # two hex digits; eight in format 1
//     sub_address = "00"
//     version = "GWCa 2.10"       # what the node reports once it runs the image
//     image = "images/GWCa.bin"   # relative to the manifest's folder
//
//     [[controller]]
//     name = "gw-r2"
//     node = "GWCa"               # a node of kind "A"
//     image = "images/ctrl-gw-r2.bin"
//
//     [[configuration]]
//     name = "basic"
//     nodes = ["GWCa"]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::pkgtool {

struct ManifestNode {
    char kind = 'A';
    std::string name;
    uint32_t addr = 0;
    uint32_t sub_addr = 0;
    std::string version;
    std::string image;  // the image file as the manifest names it
    size_t line = 0;    // where the record starts in the manifest
};

struct ManifestController {
    std::string name;
    std::string node;
    std::string image;
    size_t line = 0;
};

struct ManifestConfiguration {
    std::string name;
    std::vector<std::string> nodes;
    size_t line = 0;
};

struct Manifest {
    uint8_t format = 2;
    std::vector<std::string> comment;  // one "#" line each, after the header
    std::vector<ManifestNode> nodes;
    std::vector<ManifestController> controllers;
    std::vector<ManifestConfiguration> configurations;
};

// A problem of a manifest or of a file it names.
struct ManifestProblem {
    std::string where;        // "pkg.toml:12": the manifest and the line of the value at fault
    std::string reason;       // "node 'GWCa': address '1' is not two hex digits"
    bool unreadable = false;  // a file could not be read (rather than holding something wrong)
};

// Reads and checks a manifest: every problem goes to `problems`, and the
// manifest is usable only when there is none.
Manifest read_manifest(std::string_view text, const std::string& path,
                       std::vector<ManifestProblem>& problems);

// The manifest as TOML text that read_manifest reads back to the same values,
// after a first comment line `title` (none when empty).
std::string manifest_text(const Manifest& m, std::string_view title);

// The address or sub-address as the package writes it: two hex digits, or
// eight in format 1.
std::string address_text(uint32_t value, uint8_t format);

// Whether a text is valid UTF-8 (a TOML manifest holds nothing else).
bool is_utf8(std::string_view text);

}  // namespace kestro::pkgtool
