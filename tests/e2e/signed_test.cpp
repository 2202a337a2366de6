// Signed packages: with a trusted key configured (--trusted-key, or
// KESTRO_TRUSTED_KEYS) kestro_up runs only a package whose minisign signature
// holds, and refuses any other with status 8 before it opens the line. Keys
// and signatures come from the real minisign tool.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

const char* const kMinisign = "/usr/bin/minisign";

// A minisign key pair in `dir`: NAME.pub and NAME.sec, without a password.
struct KeyPair {
    std::string pub, sec, id;  // id: as minisign writes it in the public key's comment
};

KeyPair make_key(const proc::TempDir& dir, const std::string& name) {
    KeyPair k{dir.file(name + ".pub"), dir.file(name + ".sec"), ""};
    proc::Result r = proc::run({kMinisign, "-G", "-W", "-p", k.pub, "-s", k.sec});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string prefix = "untrusted comment: minisign public key ";
    std::vector<std::string> lines = split_lines(read_file(k.pub));
    if (!lines.empty() && lines[0].rfind(prefix, 0) == 0) k.id = lines[0].substr(prefix.size());
    EXPECT_FALSE(k.id.empty()) << read_file(k.pub);
    return k;
}

// Signs `file` with the key into `sig`: prehashed, or legacy (minisign -l).
void sign(const std::string& file, const KeyPair& key, const std::string& sig, bool legacy,
          const std::string& comment) {
    std::vector<std::string> argv{kMinisign, "-S", "-m", file, "-s",
                                  key.sec,   "-x", sig,  "-t", comment};
    if (legacy) argv.push_back("-l");
    proc::Result r = proc::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    // minisign itself accepts what it wrote.
    ASSERT_EQ(proc::run({kMinisign, "-V", "-q", "-m", file, "-x", sig, "-p", key.pub}).status, 0);
}

// Flips one bit in the middle of the file, inside an image.
void flip_bit(const std::string& path) {
    std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), 2u);
    bytes[bytes.size() / 2] ^= 0x10;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_NE(read_file(path), read_file(kPackage));
}

enum class Trust { option, env_second, none };
enum class Outcome { verified, refused_invalid, refused_unknown_key, not_checked };

// One run: who signs the package how, which keys kestro_up trusts and where
// it looks for the signature; the rows differ in these inputs only.
struct SignedCase {
    const char* name;
    bool legacy;           // minisign -l
    bool signed_by_other;  // by a key that is not trusted
    bool flipped;          // one bit of the package changed after signing
    bool elsewhere;        // the signature in another folder, named with --signature
    Trust trust;
    Outcome outcome;
};
void PrintTo(const SignedCase& c, std::ostream* os) {
    *os << c.name;
}

class E2eSigned : public ::testing::TestWithParam<SignedCase> {
   protected:
    void SetUp() override {
        if (access(kMinisign, X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    }
};

TEST_P(E2eSigned, OnlyAPackageSignedByATrustedKeyReachesTheGateway) {
    const SignedCase& c = GetParam();
    proc::TempDir dir;
    const KeyPair trusted = make_key(dir, "trusted");
    const KeyPair other = make_key(dir, "other");
    const KeyPair& signer = c.signed_by_other ? other : trusted;

    const std::string pkg = dir.file("v21.dax");
    std::ofstream(pkg, std::ios::binary) << read_file(kPackage);
    const std::string comment = std::string("timestamp:1765940000\tfile:v21.dax ") + c.name;
    std::string sig = pkg + ".minisig";
    if (c.elsewhere) {
        // The default place holds a signature by a key that is not trusted:
        // it is read too, and counts for nothing.
        sign(pkg, other, sig, false, "decoy");
        ASSERT_EQ(mkdir(dir.file("sigs").c_str(), 0700), 0);
        sig = dir.file("sigs/package.sig");
    }
    if (c.trust != Trust::none) sign(pkg, signer, sig, c.legacy, comment);
    if (c.flipped) flip_bit(pkg);

    std::vector<std::string> args;
    proc::Options o;
    o.cwd = dir.path;
    if (c.trust == Trust::option) args = {"--trusted-key", trusted.pub};
    if (c.trust == Trust::env_second)
        o.env = {{"KESTRO_TRUSTED_KEYS", other.pub + ":" + trusted.pub}};
    if (c.elsewhere) args.insert(args.end(), {"--signature", sig});

    const bool runs = c.outcome == Outcome::verified || c.outcome == Outcome::not_checked;
    std::unique_ptr<Sim> sim;
    if (runs) {
        sim = std::make_unique<Sim>(dir, std::vector<std::string>{kExamples + "/clean.scn"});
        args.insert(args.end(), {"-p", sim->line()});
    } else {
        // A refused package never gets to the line: this one does not even exist.
        args.insert(args.end(), {"-p", dir.file("no-such-line")});
    }
    args.insert(args.end(), {"-g", "v", pkg});
    std::vector<std::string> argv{KESTRO_UP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Result r = proc::run(argv, o);

    const std::vector<std::string> msgs = messages(r.err);
    auto has_line = [&](const std::string& want) {
        return std::find(msgs.begin(), msgs.end(), want) != msgs.end();
    };
    const std::string verified_line =
        "package signature verified (key " + trusted.id + "), trusted comment: " + comment;
    const std::string warning =
        "Warning - package signature not checked (no trusted key configured)";
    switch (c.outcome) {
        case Outcome::verified:
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(has_line(verified_line)) << r.err;
            EXPECT_FALSE(contains(r.err, "Warning - package signature")) << r.err;
            break;
        case Outcome::not_checked: {
            EXPECT_EQ(r.status, 0) << r.err;
            // The warning, then what it means, without a prefix.
            auto at = std::find(msgs.begin(), msgs.end(), warning);
            ASSERT_NE(at, msgs.end()) << r.err;
            ASSERT_NE(at + 1, msgs.end()) << r.err;
            EXPECT_EQ(at[1],
                      "without a signature, a damaged or altered package cannot be told from a "
                      "good one")
                << r.err;
            EXPECT_FALSE(contains(r.err, "package signature verified")) << r.err;
            break;
        }
        case Outcome::refused_invalid:
        case Outcome::refused_unknown_key: {
            std::string reason = c.outcome == Outcome::refused_invalid
                                     ? "signature invalid (key " + signer.id + ")"
                                     : "unknown key id " + signer.id;
            if (c.elsewhere)
                reason = "0 of 2 signatures counted, 1 required: '" + pkg + ".minisig' (key " +
                         other.id + "): unknown key id " + other.id + "; '" + sig + "' (key " +
                         signer.id + "): " + reason;
            EXPECT_EQ(r.status, 8) << r.err;
            ASSERT_FALSE(msgs.empty()) << r.err;
            EXPECT_EQ(msgs.back(), "Error - package signature: " + reason) << r.err;
            EXPECT_EQ(count_of(r.err, "Error - "), 1u) << r.err;
            EXPECT_FALSE(contains(r.err, "Opening")) << r.err;
            EXPECT_FALSE(contains(r.err, "no-such-line")) << r.err;
            EXPECT_FALSE(contains(r.err, "package signature verified")) << r.err;
            break;
        }
    }
    if (!runs) return;
    // The run went on to the gateway: the console was unlocked and the
    // inventory read.
    ASSERT_TRUE(sim->wait_trace("run end")) << sim->trace();
    expect_in_order(sim->trace(), {"code1 ok", "code2 ok", "cmd A"});
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, E2eSigned,
    ::testing::Values(
        SignedCase{"Prehashed", false, false, false, false, Trust::option, Outcome::verified},
        SignedCase{"Legacy", true, false, false, false, Trust::option, Outcome::verified},
        SignedCase{"PrehashedOneBitFlipped", false, false, true, false, Trust::option,
                   Outcome::refused_invalid},
        SignedCase{"LegacyOneBitFlipped", true, false, true, false, Trust::option,
                   Outcome::refused_invalid},
        SignedCase{"ByAnotherKey", false, true, false, false, Trust::option,
                   Outcome::refused_unknown_key},
        SignedCase{"EnvironmentSecondKey", false, false, false, false, Trust::env_second,
                   Outcome::verified},
        SignedCase{"EnvironmentOneBitFlipped", false, false, true, false, Trust::env_second,
                   Outcome::refused_invalid},
        SignedCase{"SignatureOption", false, false, false, true, Trust::option, Outcome::verified},
        SignedCase{"SignatureOptionByAnotherKey", false, true, false, true, Trust::option,
                   Outcome::refused_unknown_key},
        SignedCase{"NoTrustedKey", false, false, false, false, Trust::none, Outcome::not_checked}),
    [](const auto& info) { return std::string(info.param.name); });

// A host policy that requires signatures: with no trusted key, the package
// is refused before the link opens, and the gateway sees nothing; once the
// policy's keys folder holds the signer's key, the same package runs.
class E2eSignedPolicy : public ::testing::Test {
   protected:
    void SetUp() override {
        if (access(kMinisign, X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    }
};

TEST_F(E2eSignedPolicy, RequiredSignaturesRefuseBeforeTheLink) {
    proc::TempDir dir;
    const KeyPair trusted = make_key(dir, "trusted");
    const std::string pkg = dir.file("v21.dax");
    std::ofstream(pkg, std::ios::binary) << read_file(kPackage);
    sign(pkg, trusted, pkg + ".minisig", false, "site");
    ASSERT_EQ(mkdir(dir.file("keys.d").c_str(), 0700), 0);
    dir.write("no-keys.toml", "require_signature = true\n");
    dir.write("keys.toml", "require_signature = true\ntrusted_keys_dir = \"keys.d\"\n");
    Sim sim(dir, {"--port", "0", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());

    proc::Options o;
    o.cwd = dir.path;
    o.env = {{"KESTRO_CONFIG", dir.file("no-keys.toml")}};
    proc::Result refused = proc::run({KESTRO_UP_PATH, "-x", "-p", sim.line(), "-g", "v", pkg}, o);
    EXPECT_EQ(refused.status, 8) << refused.err;
    EXPECT_TRUE(contains(refused.err,
                         "Error - package signature: signatures are required (require_signature "
                         "in '" +
                             dir.file("no-keys.toml") + "'), and no trusted key is configured\n"))
        << refused.err;
    EXPECT_FALSE(contains(refused.err, "Opening")) << refused.err;

    // The key in the policy's folder: the signature is checked and holds.
    std::filesystem::copy_file(trusted.pub, dir.file("keys.d/release.pub"));
    o.env = {{"KESTRO_CONFIG", dir.file("keys.toml")}};
    proc::Result runs = proc::run({KESTRO_UP_PATH, "-x", "-p", sim.line(), "-g", "v", pkg}, o);
    EXPECT_EQ(runs.status, 0) << runs.err;
    EXPECT_TRUE(contains(runs.err, "package signature verified (key " + trusted.id + ")"))
        << runs.err;
    // The first connection the gateway saw was the second run's.
    ASSERT_TRUE(sim.wait_trace("run end")) << sim.trace();
    EXPECT_EQ(count_of(sim.trace(), "run 1 start"), 1u) << sim.trace();
    EXPECT_EQ(count_of(sim.trace(), "run 2 start"), 0u) << sim.trace();
    EXPECT_EQ(count_of(sim.trace(), "code1 ok"), 1u) << sim.trace();
}

}  // namespace
