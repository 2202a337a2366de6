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
};
// info's JSON for a parsed package, or for the problem that stopped the parse
// (`problem` set).
nlohmann::json info_json(std::string_view path, const Package& pkg, const PackageDigests& digests,
                         const ParseProblem* problem, const SignatureState& signature);
// The text form is written a record at a time: for a package of thousands of
// nodes the whole text would take megabytes.
void write_info_text(Output& to, std::string_view path, const Package& pkg,
                     const PackageDigests& digests, const SignatureState& signature);

// What check shows: the package is clean when it has no problem and its
// signature is not refused.
nlohmann::json check_json(std::string_view path, const Package& pkg,
                          const std::vector<ParseProblem>& problems,
                          const SignatureState& signature);
std::string check_text(std::string_view path, const std::vector<ParseProblem>& problems,
                       const SignatureState& signature);

// JSON text that holds any bytes: what is not UTF-8 becomes U+FFFD.
std::string json_text(const nlohmann::json& j);

}  // namespace kestro::pkgtool
