// What info and check show: JSON (nlohmann-json) and text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "package/parser.h"
#include "trust/sha256.h"
#include "util/output.h"

namespace kestro::pkgtool {

const char* kind_name(PackageError kind);

// "v21.dax:12: offs 345..400: node record: ..." for a message line.
std::string problem_line(std::string_view path, const ParseProblem& p);

nlohmann::json problem_json(const ParseProblem& p);

// Path, size and SHA-256 of the whole file.
nlohmann::json file_json(std::string_view path, std::span<const uint8_t> bytes);

// What info shows of a package's bytes: the whole file's digest and each
// node's and controller's image digest, in record order.
struct PackageDigests {
    Sha256 file{};
    std::vector<Sha256> nodes;
    std::vector<Sha256> controllers;
};
// The file is hashed on a second thread while this one hashes the images
// (views into the file): each thread reads about half of the bytes hashed.
// Without `images`, the file's digest alone.
PackageDigests package_digests(const Package& pkg, bool images);

// The signature's state as info and check show it: {"state": "not_checked" |
// "verified" | "refused", and "key" (the key id) and "trusted_comment"
// (verified) or "reason" and, once the signature file was read, "key"
// (refused)}.
struct SignatureState {
    nlohmann::json json;
    std::string text;  // one line for the text form
    bool refused = false;
    // Every signature file read ("signatures": file, key, trusted_comment,
    // expires, expires_soon, counted, reason) and the count against the
    // policy ("signature_count": counted, required); a line of text each.
    nlohmann::json signatures = nlohmann::json::array();
    nlohmann::json count = nullptr;  // none when no signature was looked at
    std::vector<std::string> lines;
};

// The site's version floors against the package's targets ("floors": node,
// minimum, target, met, reason), a line of text each.
struct FloorsState {
    nlohmann::json json = nlohmann::json::array();
    std::vector<std::string> lines;
    std::vector<std::string> missed;  // the reason of each floor missed
};
// info's JSON for a parsed package, or for the problem that stopped the parse
// (`problem` set).
nlohmann::json info_json(std::string_view path, const Package& pkg, const PackageDigests& digests,
                         const ParseProblem* problem, const SignatureState& signature,
                         const FloorsState& floors);
// The text form is written a record at a time: for a package of thousands of
// nodes the whole text would take megabytes.
void write_info_text(Output& to, std::string_view path, const Package& pkg,
                     const PackageDigests& digests, const SignatureState& signature,
                     const FloorsState& floors);

// What check shows: the package is clean when it has no problem, its
// signature is not refused and it meets every floor.
nlohmann::json check_json(std::string_view path, const Package& pkg,
                          const std::vector<ParseProblem>& problems,
                          const SignatureState& signature, const FloorsState& floors);
std::string check_text(std::string_view path, const std::vector<ParseProblem>& problems,
                       const SignatureState& signature, const FloorsState& floors);

// JSON text that holds any bytes: what is not UTF-8 becomes U+FFFD.
std::string json_text(const nlohmann::json& j);

}  // namespace kestro::pkgtool
