// The verdict on a package's signatures under the site's rules (expiry,
// revoked keys, k of n) and on its targets against the version floors.
// Keys and signatures come from the real minisign tool; "today" is fixed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "package/package.h"
#include "tests/support/process.h"
#include "trust/minisign.h"
#include "trust/policy.h"
#include "trust/verdict.h"

namespace {

using kestro::Day;
using kestro::SignatureVerdict;
using State = SignatureVerdict::State;

// SetUpTestSuite checks that this path is executable; if it is not, dir_ stays null and SetUp
// skips every VerdictKeys and Verdict test, while the fixture-free tests further down still run.
const char* const kMinisign = "/usr/bin/minisign";

// Unwraps parse_day's result without checking it, so it is only for literal dates the tests expect
// to parse.
Day day(const char* text) {
    return *kestro::parse_day(text);
}

// Three keys the tests trust (0, 1, 2) and one they do not (3), made once.
class VerdictKeys : public ::testing::Test {
   protected:
    // Runs once for the whole suite, so every case signs with the same four key pairs; "-W" makes
    // minisign write secret keys without a password, so signing later needs no input.
    static void SetUpTestSuite() {
        if (access(kMinisign, X_OK) != 0) return;
        dir_ = new proc::TempDir;
        // Every signature made in the suite covers these bytes, and judge reads them back as the
        // message to verify.
        dir_->write("pkg", "the package's bytes\n");
        for (int i = 0; i < 4; i++) {
            const std::string name = "k" + std::to_string(i);
            proc::Result r = proc::run({kMinisign, "-G", "-W", "-p", dir_->file(name + ".pub"),
                                        "-s", dir_->file(name + ".sec")});
            // The status and stderr of each minisign run are checked, so a failed key generation
            // shows minisign's own message.
            ASSERT_EQ(r.status, 0) << r.err;
            auto key = kestro::read_public_key_file(dir_->file(name + ".pub").c_str());
            ASSERT_TRUE(key);
            // ids_ gets all four ids, so ids_[k] matches key k even for the untrusted key 3, whose
            // signatures still name an id that no trusted key has.
            ids_.push_back(kestro::key_id_text(key->id));
            // Only keys 0 to 2 reach keys_, which judge passes as the trusted set.
            if (i < 3) keys_.push_back(*key);
        }
    }
    // Resets the shared state so a later suite in the same process starts without the keys or the
    // directory.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        keys_.clear();
        ids_.clear();
    }
    // A null dir_ means SetUpTestSuite returned early because minisign was not executable.
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "minisign is not installed";
    }

    // The package signed by key `k` with `comment`, into a file of its own.
    static std::string sign(int k, const std::string& comment) {
        // next_ numbers the signature files sig0, sig1 and so on across the whole suite, so no
        // case overwrites a file made by an earlier one; EXPECT is used instead of ASSERT because
        // gtest's ASSERT can only be used in functions returning void.
        const std::string sig = dir_->file("sig" + std::to_string(next_++));
        proc::Result r =
            proc::run({kMinisign, "-S", "-m", dir_->file("pkg"), "-s",
                       dir_->file("k" + std::to_string(k) + ".sec"), "-x", sig, "-t", comment});
        EXPECT_EQ(r.status, 0) << r.err;
        return sig;
    }

    // Passes the three trusted keys, the policy, the signature files in order, the package bytes
    // as a byte span, and a fixed "today" of 2027-06-01, against which every expires= date in the
    // cases is measured.
    static SignatureVerdict judge(const kestro::SignaturePolicy& policy,
                                  const std::vector<std::string>& files) {
        const std::string bytes = dir_->read("pkg");
        return kestro::check_signatures(
            keys_, policy, files, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
            day("2027-06-01"));
    }

    // Null when minisign is missing; otherwise holds the package, the key files and every
    // signature file.
    static proc::TempDir* dir_;
    // Public keys of keys 0, 1 and 2 only.
    static std::vector<kestro::PublicKey> keys_;
    // Text ids of all four keys, indexed by key number.
    static std::vector<std::string> ids_;
    // Counter for naming signature files; never reset between cases.
    static int next_;
};
proc::TempDir* VerdictKeys::dir_ = nullptr;
std::vector<kestro::PublicKey> VerdictKeys::keys_;
std::vector<std::string> VerdictKeys::ids_;
int VerdictKeys::next_ = 0;

// One signature to make: key selects both the secret key file and the expected id, and comment
// becomes minisign's trusted comment.
struct Signed {
    int key;  // 3: a key that is not trusted
    const char* comment;
};

// One parameterized case: policy inputs first, then the expected overall verdict.
struct VerdictCase {
    const char* name;
    std::vector<Signed> signatures;
    // Key numbers whose ids are added to the policy's revoked list.
    std::vector<int> revoked;
    // Set as signatures_required and also expected back unchanged in the verdict.
    int required;
    bool require_expiry;
    int warning_days;
    State state;
    // Expected number of signatures that counted towards the requirement.
    int counted;
    // In the reason of a refusal, with "KEY<n>" standing for key n's id.
    const char* reason;
    const char* warning;  // in the one warning; nullptr: none
};
// gtest calls this to print the parameter when a case fails, so the output shows the case name
// instead of the struct's bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

// Replaces each "KEY<k>" mark with ids[k], key by key, so "key KEY3 is revoked" becomes "key "
// followed by key 3's id and " is revoked"; each find starts from the beginning of the text again.
std::string with_ids(std::string text, const std::vector<std::string>& ids) {
    for (size_t k = 0; k < ids.size(); k++) {
        const std::string mark = "KEY" + std::to_string(k);
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), ids[k]);
    }
    return text;
}

// Combines the shared-key fixture with the case parameter, so parameterized cases share the keys
// and the skip when minisign is missing.
class Verdict : public VerdictKeys, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdict, CountsWhatTheRulesAllow) {
    const VerdictCase& c = GetParam();
    kestro::SignaturePolicy policy;
    policy.key_files = {"k0.pub", "k1.pub", "k2.pub"};  // only enabled() looks at them
    // Turns the text id back into a key id for the revoked list, unwrapping the parse result
    // without a check.
    for (int k : c.revoked) policy.revoked.push_back(*kestro::parse_key_id_text(ids_[k]));
    policy.signatures_required = c.required;
    policy.require_expiry = c.require_expiry;
    policy.expiry_warning_days = c.warning_days;
    std::vector<std::string> files;
    // Signs afresh for each case, in the order listed, so files[i] and c.signatures[i] describe
    // the same signature in the loop below.
    for (const Signed& s : c.signatures) files.push_back(sign(s.key, s.comment));

    const SignatureVerdict v = judge(policy, files);
    EXPECT_EQ(v.state, c.state) << v.reason;
    EXPECT_EQ(v.counted, c.counted) << v.reason;
    EXPECT_EQ(v.required, c.required);
    // The verdict keeps one entry per given file, in input order, whether or not it counted.
    ASSERT_EQ(v.signatures.size(), files.size());
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(v.signatures[i].file, files[i]);
        // Each file here was written by minisign, so every entry has a key id to unwrap, including
        // the untrusted key 3's.
        EXPECT_EQ(kestro::key_id_text(*v.signatures[i].key_id), ids_[c.signatures[i].key]);
        // An entry counts exactly when it carries no reason of its own.
        EXPECT_EQ(v.signatures[i].counted, v.signatures[i].reason.empty())
            << v.signatures[i].reason;
    }
    // A refusal's reason need only contain the expected text once its KEY marks are replaced with
    // ids; any other state must leave the reason empty.
    if (c.state == State::refused)
        EXPECT_NE(v.reason.find(with_ids(c.reason, ids_)), std::string::npos) << v.reason;
    else
        EXPECT_EQ(v.reason, "");
    if (c.warning) {
        // An expected warning must be the only warning, and it is matched as a substring.
        ASSERT_EQ(v.warnings.size(), 1u);
        EXPECT_NE(v.warnings[0].find(c.warning), std::string::npos) << v.warnings[0];
    } else {
        // gtest evaluates the streamed message only when the check fails, which is when warnings
        // is non-empty, so front() is not reached on an empty vector.
        EXPECT_TRUE(v.warnings.empty()) << v.warnings.front();
    }
}

// Worked against today 2027-06-01: 2027-06-20 is 19 days ahead, inside the 30-day window, so it
// verifies with a warning; an expiry on today itself still counts; 2027-06-02 with a 0-day window
// gives no warning; 2027-05-31 is refused; 2027-02-30 is not a date. Revoking key 3 gives "is
// revoked" rather than an unknown-key reason, and with two required, a second signature by key 1
// leaves one counted.
INSTANTIATE_TEST_SUITE_P(
    Rules, Verdict,
    ::testing::Values(VerdictCase{"FarOffExpiry",
                                  {{0, "release expires=2030-01-01"}},
                                  {},
                                  1,
                                  false,
                                  30,
                                  State::verified,
                                  1,
                                  "",
                                  nullptr},
                      VerdictCase{"ExpiresSoonWarns",
                                  {{0, "release expires=2027-06-20 qa"}},
                                  {},
                                  1,
                                  false,
                                  30,
                                  State::verified,
                                  1,
                                  "",
                                  "expires on 2027-06-20 (19 days from today)"},
                      VerdictCase{"LastDayStillCounts",
                                  {{0, "expires=2027-06-01"}},
                                  {},
                                  1,
                                  false,
                                  30,
                                  State::verified,
                                  1,
                                  "",
                                  "expires on 2027-06-01 (0 days from today)"},
                      VerdictCase{"NoWarningOutsideTheWindow",
                                  {{0, "expires=2027-06-02"}},
                                  {},
                                  1,
                                  false,
                                  0,
                                  State::verified,
                                  1,
                                  "",
                                  nullptr},
                      VerdictCase{"Expired",
                                  {{0, "release expires=2027-05-31"}},
                                  {},
                                  1,
                                  false,
                                  30,
                                  State::refused,
                                  0,
                                  "(key KEY0): expired on 2027-05-31",
                                  nullptr},
                      VerdictCase{"MissingExpiryRequired",
                                  {{0, "release"}},
                                  {},
                                  1,
                                  true,
                                  30,
                                  State::refused,
                                  0,
                                  "(key KEY0): no expires= date",
                                  nullptr},
                      VerdictCase{"MissingExpiryAllowed",
                                  {{0, "release"}},
                                  {},
                                  1,
                                  false,
                                  30,
                                  State::verified,
                                  1,
                                  "",
                                  nullptr},
                      VerdictCase{"ExpiryNoDate",
                                  {{0, "expires=2027-02-30"}},
                                  {},
                                  1,
                                  false,
                                  30,
                                  State::refused,
                                  0,
                                  "malformed expires= date '2027-02-30'",
                                  nullptr},
                      VerdictCase{"TwoExpiryDates",
                                  {{0, "expires=2030-01-01 expires=2031-01-01"}},
                                  {},
                                  1,
                                  false,
                                  30,
                                  State::refused,
                                  0,
                                  "more than one expires= date",
                                  nullptr},
                      VerdictCase{"RevokedUntrustedKey",
                                  {{3, "expires=2030-01-01"}},
                                  {3},
                                  1,
                                  false,
                                  30,
                                  State::refused,
                                  0,
                                  "key KEY3 is revoked",
                                  nullptr},
                      VerdictCase{"RevokedTrustedKey",
                                  {{0, "expires=2030-01-01"}},
                                  {0},
                                  1,
                                  false,
                                  30,
                                  State::refused,
                                  0,
                                  "key KEY0 is revoked",
                                  nullptr},
                      VerdictCase{"RevokedBesideAGoodOne",
                                  {{0, "a"}, {1, "b"}},
                                  {0},
                                  1,
                                  false,
                                  30,
                                  State::verified,
                                  1,
                                  "",
                                  nullptr},
                      VerdictCase{"TwoOfThreeWithOne",
                                  {{0, "a"}},
                                  {},
                                  2,
                                  false,
                                  30,
                                  State::refused,
                                  1,
                                  "1 of 1 signatures counted, 2 required",
                                  nullptr},
                      VerdictCase{"TwoOfThreeWithTwo",
                                  {{0, "a"}, {2, "c"}},
                                  {},
                                  2,
                                  false,
                                  30,
                                  State::verified,
                                  2,
                                  "",
                                  nullptr},
                      VerdictCase{"TwoOfThreeSameKeyTwice",
                                  {{1, "b"}, {1, "b again"}},
                                  {},
                                  2,
                                  false,
                                  30,
                                  State::refused,
                                  1,
                                  "1 of 2 signatures counted, 2 required: '",
                                  nullptr},
                      VerdictCase{"TwoOfThreeUntrustedSecond",
                                  {{0, "a"}, {3, "u"}},
                                  {},
                                  2,
                                  false,
                                  30,
                                  State::refused,
                                  1,
                                  "(key KEY3): unknown key id KEY3",
                                  nullptr},
                      VerdictCase{"TwoOfThreeOneExpired",
                                  {{0, "expires=2027-05-01"}, {1, "b"}},
                                  {},
                                  2,
                                  false,
                                  30,
                                  State::refused,
                                  1,
                                  "(key KEY0): expired on 2027-05-01",
                                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The same key twice: the second is named as counted already.
TEST_F(VerdictKeys, SameKeyTwiceCountsOnce) {
    // The signatures are checked against the three keys that judge passes, so key 1 is trusted
    // even though only k0.pub is named here.
    kestro::SignaturePolicy policy;
    policy.key_files = {"k0.pub"};
    policy.signatures_required = 2;
    const SignatureVerdict v = judge(policy, {sign(1, "b"), sign(1, "b again")});
    ASSERT_EQ(v.signatures.size(), 2u);
    EXPECT_TRUE(v.signatures[0].counted);
    // The first signature counts, and the second gets exactly this reason, naming key 1's id.
    EXPECT_EQ(v.signatures[1].reason, "key " + ids_[1] + " counted already");
}

// A signature file that is not there does not count, and says why.
TEST_F(VerdictKeys, MissingFileIsNamed) {
    // This file is never written, so nothing can be read from it.
    kestro::SignaturePolicy policy;
    policy.key_files = {"k0.pub"};
    const std::string missing = dir_->file("no.minisig");
    const SignatureVerdict v = judge(policy, {missing});
    EXPECT_EQ(v.state, State::refused);
    // The overall reason is exactly the missing-file message, and the entry has no key id because
    // there was no file to read.
    EXPECT_EQ(v.reason, "no signature file '" + missing + "'");
    EXPECT_FALSE(v.signatures[0].key_id);
}

// The files beside a package: its own, then "<package>.*.minisig" by name,
// then the named ones not listed yet.
TEST(SignatureFileList, BesideThePackageThenTheNamedOnes) {
    // Traced here: v21.dax.minisig comes first, then v21.dax.a.minisig and v21.dax.qa.minisig in
    // name order. v21.daxx.minisig and v2.dax.minisig are left out because they do not begin
    // "v21.dax.", and v21.dax.qa is left out because it is not a .minisig file. Of the named
    // files, other.minisig is added, and v21.dax.qa.minisig is not repeated.
    proc::TempDir dir;
    for (const char* name :
         {"v21.dax", "v21.dax.minisig", "v21.dax.qa.minisig", "v21.dax.a.minisig", "v21.dax.qa",
          "v21.daxx.minisig", "v2.dax.minisig", "other.minisig"})
        dir.write(name, "x");
    kestro::SignaturePolicy policy;
    policy.signature_files = {dir.file("other.minisig"), dir.file("v21.dax.qa.minisig")};
    EXPECT_EQ(
        kestro::signature_files(policy, dir.file("v21.dax")),
        (std::vector<std::string>{dir.file("v21.dax.minisig"), dir.file("v21.dax.a.minisig"),
                                  dir.file("v21.dax.qa.minisig"), dir.file("other.minisig")}));

    // Without its own file: the others alone; with none at all, its own
    // (which is then named as missing).
    proc::TempDir bare;
    // With no signature files at all, the package's own file name is returned although it does not
    // exist, so the missing-file reason can report it.
    bare.write("p.dax", "x");
    EXPECT_EQ(kestro::signature_files({}, bare.file("p.dax")),
              (std::vector<std::string>{bare.file("p.dax.minisig")}));
    // Once another signature file sits beside the package, the missing own file is no longer
    // listed.
    bare.write("p.dax.qa.minisig", "x");
    EXPECT_EQ(kestro::signature_files({}, bare.file("p.dax")),
              (std::vector<std::string>{bare.file("p.dax.qa.minisig")}));
}

// comment_expiry returns an empty outer value for a malformed comment; otherwise the inner value
// holds the date or is empty when no expires= token is present.
TEST(ExpiryDate, ReadFromTheTrustedComment) {
    struct Case {
        const char* comment;
        const char* expires;  // nullptr: none
        bool error;
    };
    // The cases show that "expires=" is still found after a tab but not as part of "notexpires=",
    // that months need two digits, that 2028-02-29 is accepted as a leap day while 2027-02-29 is
    // not, and that 1969-12-31 is rejected.
    const Case cases[] = {
        {"timestamp:1765940000\tfile:v21.dax hashed", nullptr, false},
        {"expires=2027-06-30", "2027-06-30", false},
        {"timestamp:1\tfile:v21.dax expires=2027-06-30\thashed", "2027-06-30", false},
        {"release notexpires=2027-06-30", nullptr, false},
        {"expires=2027-6-30", nullptr, true},
        {"expires=", nullptr, true},
        {"expires=2027-06-31", nullptr, true},
        {"expires=2028-02-29", "2028-02-29", false},
        {"expires=2027-02-29", nullptr, true},
        {"expires=1969-12-31", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        auto e = kestro::comment_expiry(c.comment);
        // An error case must yield an empty outer value, and no other case may.
        ASSERT_EQ(!e, c.error);
        if (c.error) continue;
        // Among comments that parse, the inner value is present exactly when a date is expected.
        ASSERT_EQ(e->has_value(), c.expires != nullptr);
        if (c.expires) {
            EXPECT_EQ(kestro::day_text(**e), c.expires);
        }
    }
}

// A floor against the node's target, by the order of the downgrade rule.
TEST(VersionFloors, TargetsAgainstTheirFloors) {
    // The target string includes the node name, such as "RLY2b 1.05", and the floor is the bare
    // version.
    struct Case {
        const char* target;  // of node RLY2b; nullptr: the package has no such node
        const char* floor;
        bool met;
    };
    // 1.10 meets 1.9 and 1.4 meets 1.04, so version parts compare as numbers, not text; 1.04a
    // meets 1.04, 2 meets it, 1 does not, and "beta" does not; a package without the node meets
    // the floor.
    const Case cases[] = {
        {"RLY2b 1.05", "1.04", true}, {"RLY2b 1.04", "1.04", true},  {"RLY2b 1.03", "1.04", false},
        {"RLY2b 1.10", "1.9", true},  {"RLY2b 1.04a", "1.04", true}, {"RLY2b 1.4", "1.04", true},
        {"RLY2b 2", "1.04", true},    {"RLY2b 1", "1.04", false},    {"RLY2b beta", "1.04", false},
        {nullptr, "1.04", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target ? c.target : "(none)");
        kestro::Package pkg;
        kestro::Node other;
        // A second node named HUMa sits in every package, so the check must pick RLY2b by name
        // rather than take the first node.
        other.kind = 'B';
        other.set_name("HUMa");
        other.target_version = "HUMa 0.1";
        ASSERT_TRUE(pkg.add_node(other));
        if (c.target) {
            kestro::Node node;
            node.kind = 'B';
            node.set_name("RLY2b");
            node.target_version = c.target;
            ASSERT_TRUE(pkg.add_node(node));
        }
        const std::vector<kestro::VersionFloor> floors{{"RLY2b", c.floor}};
        // One floor gives one check, even when the package has no node of that name.
        const auto checks = kestro::check_floors(pkg, floors);
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].met, c.met) << checks[0].reason;
        // The check reports the node's target text verbatim, or an empty string when there is no
        // node.
        EXPECT_EQ(checks[0].target, c.target ? c.target : "");
        // An unmet floor's reason must name the node, its target and the floor.
        if (!c.met) {
            EXPECT_NE(checks[0].reason.find("RLY2b"), std::string::npos);
            EXPECT_NE(checks[0].reason.find(c.target), std::string::npos);
            EXPECT_NE(checks[0].reason.find(c.floor), std::string::npos);
        }
    }
}

}  // namespace
