// Whether a package may be used: its signatures counted under the site's
// rules, and its targets held against the site's version floors. kestro_up,
// kestro_pkg and kestro-fleet reach the same verdict through these calls.
//
// A signature counts when it verifies under a trusted key that is not
// revoked, its date has not passed, and its key has not counted already.
// The date is a word "expires=YYYY-MM-DD" of the trusted comment, which the
// global signature covers: the last UTC day on which the signature counts.
// Today's date comes from the wall clock (today_utc), the one place where
// the updater reads it: a host whose clock is wrong moves every expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "trust/minisign.h"
#include "trust/policy.h"
#include "util/result.h"

namespace kestro {

using Day = std::chrono::sys_days;

// Today in UTC, by the wall clock.
Day today_utc();
// "2027-06-30": a valid date of the Gregorian calendar, years 1970 to 9999.
std::optional<Day> parse_day(std::string_view text);
std::string day_text(Day day);

// The date of a trusted comment's "expires=" word; none when it has none.
// An error when the word's date is no date or there are two such words.
Result<std::optional<Day>, std::string> comment_expiry(std::string_view trusted_comment);

// One signature file and what became of it.
struct SignatureCheck {
    std::string file;
    std::optional<KeyId> key_id;  // once the file was read
    // Once the signature verified under a trusted key (before that the text
    // proves nothing).
    std::optional<std::string> trusted_comment;
    std::optional<Day> expires;
    bool counted = false;
    bool expires_soon = false;  // counted, and expires within expiry_warning_days
    // Why it does not count: "unknown key id 4203F1B519806173", "key
    // 4203F1B519806173 is revoked", "expired on 2026-06-30", "no expires=
    // date", ...
    std::string reason;
    // A file that could not be opened or read: the system's reason (0: none).
    int sys_errno = 0;
};

struct SignatureVerdict {
    enum class State { not_checked, verified, refused };
    State state = State::not_checked;
    std::vector<SignatureCheck> signatures;  // in the order they were read
    int32_t counted = 0;
    int32_t required = 1;
    // Refused: why, on one line. One signature file and one signature
    // required: that file's reason; else "1 of 3 signatures counted, 2
    // required: 'FILE' (key ID): reason; ...".
    std::string reason;
    // One line per counted signature that expires soon, naming the date.
    std::vector<std::string> warnings;

    // The signature a one-signature report shows: the first that counted,
    // else the first read.
    const SignatureCheck* deciding() const;
};

// The signature files of a package, in the order they are read: its
// "<package>.minisig" (left out when it is missing and another file is
// there), every "<package>.*.minisig" beside it by name, then each
// --signature not named already.
std::vector<std::string> signature_files(const SignaturePolicy& policy,
                                         std::string_view package_path);

// Counts the signatures of `bytes` (as loaded for the use: nothing can
// change between the check and the use) under the keys read before.
SignatureVerdict check_signatures(std::span<const PublicKey> keys, const SignaturePolicy& policy,
                                  std::span<const std::string> files,
                                  std::span<const uint8_t> bytes, Day today);

// A node's target against its floor.
struct FloorCheck {
    std::string node;
    std::string floor;   // "1.04"
    std::string target;  // "RLY2b 1.03"; empty when the package has no such node
    bool met = true;
    std::string reason;  // missed: why, naming node, target and floor
};

// Each floor of the policy against the parsed package, in the policy's
// order (by node name). A node the package lacks meets its floor; a target that cannot be
// ordered against the floor misses it.
std::vector<FloorCheck> check_floors(const Package& package, std::span<const VersionFloor> floors);

// The whole verdict on one package file.
struct TrustVerdict {
    SignatureVerdict signatures;
    std::vector<FloorCheck> floors;  // empty when the package could not be parsed
    // The package could not be loaded or parsed: why (then floors are unknown).
    std::optional<std::string> problem;

    bool floors_met() const;
    bool accepted() const;
};

// Loads the trusted keys of `policy`, the package and `files` (see
// signature_files), and judges the package. An error only for a setting
// that cannot be used: a trusted key file that cannot be read or is no key.
Result<TrustVerdict, SignatureError> judge_package(std::string_view package_path,
                                                   std::span<const std::string> files,
                                                   const SignaturePolicy& policy, Day today);

}  // namespace kestro
