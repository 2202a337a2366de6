/*
 * Judges a package file against a signature policy and the site's version floors. judge_package
 * reads the trusted keys and the package bytes, passes the files chosen by signature_files to
 * check_signatures, then parses the package and compares each listed node's target with its floor.
 * check_signatures runs check_one on every file in turn, sharing the list of keys already counted
 * so that one key counts once, and compares that count with the number required.
 * TrustVerdict::accepted then combines the load or parse problem, the signature state and the
 * floor checks.
 */
#include "trust/verdict.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "gateway/version_order.h"
#include "package/parser.h"
#include "util/file.h"

namespace kestro {

namespace {

constexpr std::string_view expires_word = "expires=";

std::string in_quotes(std::string_view s) {
    return "'" + std::string(s) + "'";
}

bool is_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The words of a text, separated by blanks.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        size_t end = text.find_first_of(" \t");
        out.push_back(text.substr(0, end));
        // When no blank follows, `end` is npos, so the rest of the text is one word and the loop
        // ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    return out;
}

// The signature as a list of failures names it: "'FILE' (key ID)".
std::string signature_name(const SignatureCheck& c) {
    std::string name = in_quotes(c.file);
    if (c.key_id) name += " (key " + key_id_text(*c.key_id) + ")";
    return name;
}

// One signature file read and judged; `counted` holds the keys counted so far.
SignatureCheck check_one(std::span<const PublicKey> keys, const SignaturePolicy& policy,
                         const std::string& file, std::span<const uint8_t> bytes, Day today,
                         std::vector<KeyId>& counted) {
    // The checks run in a fixed order and the first failure returns with its reason and counted
    // left false: read, revoked, verified, expiry well formed, not expired, expiry present if
    // required, key not yet counted.
    SignatureCheck c;
    c.file = file;
    auto sig = read_signature_file(file.c_str());
    if (!sig) {
        c.reason = sig.error().reason;
        c.sys_errno = sig.error().sys_errno;
        return c;
    }
    c.key_id = sig->key_id;
    const std::string id = key_id_text(sig->key_id);
    // A revoked key is named as such even when it is trusted too.
    if (std::find(policy.revoked.begin(), policy.revoked.end(), sig->key_id) !=
        policy.revoked.end()) {
        c.reason = "key " + id + " is revoked";
        return c;
    }
    auto verified = verify(bytes, *sig, keys);
    if (!verified) {
        c.reason = verified.error().reason;
        return c;
    }
    c.trusted_comment = verified->trusted_comment;
    auto expiry = comment_expiry(verified->trusted_comment);
    if (!expiry) {
        c.reason = expiry.error();
        return c;
    }
    c.expires = *expiry;
    // The comparison is strict, so a signature whose date is today still counts.
    if (c.expires && *c.expires < today) {
        c.reason = "expired on " + day_text(*c.expires);
        return c;
    }
    if (!c.expires && policy.require_expiry) {
        c.reason = "no expires= date";
        return c;
    }
    if (std::find(counted.begin(), counted.end(), sig->key_id) != counted.end()) {
        c.reason = "key " + id + " counted already";
        return c;
    }
    // A key is recorded only after every other check has passed, so an invalid signature by a key
    // does not stop a later valid one by the same key from counting.
    counted.push_back(sig->key_id);
    c.counted = true;
    // With 30 warning days and today 2030-01-01, an expiry of 2030-01-31 is soon and one of
    // 2030-02-01 is not.
    c.expires_soon =
        c.expires && *c.expires <= today + std::chrono::days(policy.expiry_warning_days);
    return c;
}

}  // namespace

Day today_utc() {
    // system_clock counts time in UTC, so flooring it to whole days gives today's UTC date.
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

std::optional<Day> parse_day(std::string_view text) {
    // Only the exact form YYYY-MM-DD is read; "2030-02-30" passes the digit checks but fails
    // date.ok(), and any year before 1970 is refused.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
    if (!is_digits(y) || !is_digits(m) || !is_digits(d)) return std::nullopt;
    auto number = [](std::string_view s) {
        int n = 0;
        for (char c : s) n = n * 10 + (c - '0');
        return n;
    };
    const std::chrono::year_month_day date{std::chrono::year(number(y)),
                                           std::chrono::month(static_cast<unsigned>(number(m))),
                                           std::chrono::day(static_cast<unsigned>(number(d)))};
    if (!date.ok() || date.year() < std::chrono::year(1970)) return std::nullopt;
    return Day(date);
}

std::string day_text(Day day) {
    const std::chrono::year_month_day date(day);
    char text[16];
    snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

Result<std::optional<Day>, std::string> comment_expiry(std::string_view trusted_comment) {
    std::optional<Day> found;
    // Every word that begins with expires= is checked, so one malformed date fails the comment
    // even when another is valid; no such word gives success with no date.
    for (std::string_view word : words(trusted_comment)) {
        if (!word.starts_with(expires_word)) continue;
        const std::string_view date = word.substr(expires_word.size());
        auto day = parse_day(date);
        if (!day) return fail("malformed expires= date " + in_quotes(date) + " (not YYYY-MM-DD)");
        if (found) return fail(std::string("more than one expires= date"));
        found = day;
    }
    return found;
}

const SignatureCheck* SignatureVerdict::deciding() const {
    // The first counted signature decides; without one, the first signature checked, and none when
    // no file was checked.
    for (const SignatureCheck& c : signatures)
        if (c.counted) return &c;
    return signatures.empty() ? nullptr : &signatures.front();
}

std::vector<std::string> signature_files(const SignaturePolicy& policy,
                                         std::string_view package_path) {
    namespace fs = std::filesystem;
    const std::string own = signature_path(package_path);
    std::vector<std::string> beside;
    const fs::path package(package_path);
    const std::string prefix = package.filename().string() + ".";
    fs::path folder = package.parent_path();
    std::error_code ec;
    // A folder that cannot be listed ends the loop with no error; a package path with no folder
    // lists the current one.
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // "<package>.X.minisig" with a non-empty X.
        if (name.size() > prefix.size() + 8 && name.starts_with(prefix) &&
            name.ends_with(".minisig") && name != prefix + "minisig")
            beside.push_back((folder / name).string());
    }
    std::sort(beside.begin(), beside.end());

    std::vector<std::string> files;
    std::error_code exists_ec;
    // The package's own signature path is listed when it exists, or when no other file would be,
    // so that a refusal can name the missing file.
    if (fs::exists(own, exists_ec) || (beside.empty() && policy.signature_files.empty()))
        files.push_back(own);
    files.insert(files.end(), beside.begin(), beside.end());
    for (const std::string& named : policy.signature_files) {
        // A named file is skipped when it is already listed by the same string or is the same file
        // on disk; an error from equivalent counts as not the same.
        const bool listed = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
            std::error_code same_ec;
            return f == named || fs::equivalent(f, named, same_ec);
        });
        if (!listed) files.push_back(named);
    }
    return files;
}

SignatureVerdict check_signatures(std::span<const PublicKey> keys, const SignaturePolicy& policy,
                                  std::span<const std::string> files,
                                  std::span<const uint8_t> bytes, Day today) {
    SignatureVerdict v;
    v.required = policy.signatures_required;
    // A policy that refuses everything is refused before any file is read.
    if (policy.refuses_all()) {
        v.state = SignatureVerdict::State::refused;
        v.reason = signatures_required_reason(policy);
        return v;
    }
    // A disabled policy returns the verdict with no signatures checked.
    if (!policy.enabled()) return v;
    std::vector<KeyId> counted;
    for (const std::string& file : files) {
        // Every file is checked even after enough keys have counted, so the list of checks and the
        // expiry warnings are complete.
        v.signatures.push_back(check_one(keys, policy, file, bytes, today, counted));
        const SignatureCheck& c = v.signatures.back();
        if (c.expires_soon)
            v.warnings.push_back(
                "the signature " + signature_name(c) + " expires on " + day_text(*c.expires) +
                " (" + std::to_string((*c.expires - today).count()) + " days from today)");
    }
    v.counted = static_cast<int32_t>(counted.size());
    if (v.counted >= v.required) {
        v.state = SignatureVerdict::State::verified;
        return v;
    }
    v.state = SignatureVerdict::State::refused;
    // One file, one signature required: its own reason, as before there
    // could be more.
    if (v.signatures.size() == 1 && v.required == 1) {
        const SignatureCheck& c = v.signatures[0];
        // The signature is named only when verification passed and a later check failed, since
        // trusted_comment is set only after verify succeeds.
        v.reason = c.trusted_comment ? signature_name(c) + ": " + c.reason : c.reason;
        return v;
    }
    // E.g. "1 of 3 signatures counted, 2 required: 'a' (key X): key X is revoked; 'b': ...",
    // listing only the checks that did not count.
    v.reason = std::to_string(v.counted) + " of " + std::to_string(v.signatures.size()) +
               " signatures counted, " + std::to_string(v.required) + " required";
    std::string sep = ": ";
    for (const SignatureCheck& c : v.signatures) {
        if (c.counted) continue;
        v.reason += sep + signature_name(c) + ": " + c.reason;
        sep = "; ";
    }
    return v;
}

std::vector<FloorCheck> check_floors(const Package& package, std::span<const VersionFloor> floors) {
    std::vector<FloorCheck> out;
    for (const VersionFloor& f : floors) {
        // A floor for a node the package does not have stays met, with an empty target.
        FloorCheck c{f.node, f.version, {}, true, {}};
        if (const Node* node = package.find_node(f.node)) {
            c.target = std::string(node->target_version);
            const auto parts = version_parts(node->target_version);
            // The floor is given the target's own name, so only the versions are compared; a
            // target whose parts cannot be read is unordered and so fails.
            const VersionOrder order =
                parts ? compare_versions(node->target_version,
                                         std::string(parts->name) + " " + f.version)
                      : VersionOrder::unordered;
            if (order == VersionOrder::lower) {
                c.met = false;
                c.reason = "node " + f.node + ": target " + in_quotes(c.target) +
                           " is below its minimum version " + f.version;
            } else if (order == VersionOrder::unordered) {
                c.met = false;
                c.reason = "node " + f.node + ": target " + in_quotes(c.target) +
                           " cannot be compared with its minimum version " + f.version;
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

bool TrustVerdict::floors_met() const {
    // With no floors the result is true.
    return std::all_of(floors.begin(), floors.end(), [](const FloorCheck& f) { return f.met; });
}

bool TrustVerdict::accepted() const {
    return !problem && signatures.state != SignatureVerdict::State::refused && floors_met();
}

Result<TrustVerdict, SignatureError> judge_package(std::string_view package_path,
                                                   std::span<const std::string> files,
                                                   const SignaturePolicy& policy, Day today) {
    auto keys = read_trusted_keys(policy);
    // Failing to read the keys fails the whole call, while a package that cannot be loaded or
    // parsed is reported in the verdict's problem.
    if (!keys) return fail(keys.error());
    TrustVerdict v;
    const std::string path(package_path);
    auto bytes = load_file(path.c_str(), file_limit::package);
    if (!bytes) {
        v.problem = bytes.error().message();
        return v;
    }
    Package package;
    package.bytes = std::move(*bytes);
    // Signatures are checked on the raw bytes before parsing, so a verdict on them exists even for
    // a package that does not parse.
    v.signatures = check_signatures(*keys, policy, files, package.bytes, today);
    if (auto parsed = parse_package_detailed(package); !parsed)
        v.problem = problem_lines(path, parsed.error())[1];
    else
        v.floors = check_floors(package, policy.floors);
    return v;
}

}  // namespace kestro
