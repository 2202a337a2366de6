// The attacks on an update, one row each, against the real kestro_up and a
// virtual gateway on TCP: the exit status, the message that names the
// reason, and what reached the gateway (its trace: a connection shows as
// "run 1 start"). A refused package ends before the link opens, so those
// rows are quick. doc/SECURITY.md names these rows.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

const char* const kMinisign = "/usr/bin/minisign";

// A date `days` from today (UTC), as an expires= word takes it.
std::string date_in(int days) {
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                     std::chrono::days(days);
    const std::chrono::year_month_day ymd(day);
    char text[16];
    snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

// What one row has to work with: a folder with the package (v21.dax), the
// keys a, b (trusted) and u (not trusted), and the policy file it writes.
struct Scene {
    const proc::TempDir& dir;
    std::map<std::string, std::string> id;  // key name -> id as minisign prints it
    std::string pkg;
    std::vector<std::string> args;  // added before the package
    std::string policy;             // the policy file's text beyond trusted_keys

    // The package signed with key `k` into `sig` (beside it by default).
    void sign(const std::string& k, const std::string& comment, std::string sig = "",
              const std::string& file = "") const {
        if (sig.empty()) sig = pkg + ".minisig";
        proc::Result r = proc::run({kMinisign, "-S", "-m", file.empty() ? pkg : file, "-s",
                                    dir.file(k + ".sec"), "-x", sig, "-t", comment});
        EXPECT_EQ(r.status, 0) << r.err;
    }
};

enum class Reach {
    nothing,  // no connection: refused before the link opened
    update,   // the update ran
};

struct AttackCase {
    const char* name;
    std::function<void(Scene&)> prepare;
    int status;
    // In the error that ends the run; "KEY:x" stands for key x's id, "DATE:n"
    // for the date n days from today.
    std::string message;
    Reach reach;
};
void PrintTo(const AttackCase& c, std::ostream* os) {
    *os << c.name;
}

std::string expand(std::string text, const std::map<std::string, std::string>& id) {
    for (const auto& [name, key] : id)
        for (size_t at; (at = text.find("KEY:" + name)) != std::string::npos;)
            text.replace(at, 4 + name.size(), key);
    for (size_t at; (at = text.find("DATE:")) != std::string::npos;) {
        size_t end = text.find_first_not_of("-0123456789", at + 5);
        const int days = std::stoi(text.substr(at + 5, end - at - 5));
        text.replace(at, end - at, date_in(days));
    }
    return text;
}

class E2eAttacks : public ::testing::TestWithParam<AttackCase> {
   protected:
    void SetUp() override {
        if (access(kMinisign, X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    }
};

TEST_P(E2eAttacks, RefusedBeforeAnyByteReachesTheGateway) {
    const AttackCase& c = GetParam();
    proc::TempDir dir;
    Scene s{dir, {}, dir.file("v21.dax"), {}, {}};
    std::ofstream(s.pkg, std::ios::binary) << read_file(kPackage);
    for (const char* k : {"a", "b", "u"}) {
        proc::Result r = proc::run({kMinisign, "-G", "-W", "-p", dir.file(std::string(k) + ".pub"),
                                    "-s", dir.file(std::string(k) + ".sec")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string first = split_lines(read_file(dir.file(std::string(k) + ".pub")))[0];
        s.id[k] = first.substr(first.rfind(' ') + 1);
    }
    c.prepare(s);
    if (::testing::Test::HasFatalFailure()) return;
    dir.write("policy.toml", "trusted_keys = [\"a.pub\", \"b.pub\"]\n" + s.policy);

    Sim sim(dir, {"--port", "0", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());
    std::vector<std::string> argv{KESTRO_UP_PATH, "-x", "-p", sim.line()};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    argv.push_back(s.pkg);
    proc::Options o;
    o.cwd = dir.path;
    o.env = {{"KESTRO_CONFIG", dir.file("policy.toml")}};
    proc::Result r = proc::run(argv, o);

    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.message.empty()) {
        EXPECT_TRUE(contains(r.err, expand(c.message, s.id))) << r.err;
    }
    switch (c.reach) {
        case Reach::nothing:
            EXPECT_FALSE(contains(r.err, "Opening")) << r.err;
            EXPECT_FALSE(contains(sim.trace(), "run 1 start")) << sim.trace();
            break;
        case Reach::update:
            ASSERT_TRUE(sim.wait_trace("run end")) << sim.trace();
            EXPECT_EQ(sim.dump("RLY2b_1.bin"), package().node_images.at("RLY2b"));
            break;
    }
}

const std::string far = "release expires=" + date_in(3650);

INSTANTIATE_TEST_SUITE_P(
    Table, E2eAttacks,
    ::testing::Values(
        // The control: what the rules ask for gets through.
        AttackCase{"Control",
                   [](Scene& s) {
                       s.policy =
                           "signatures_required = 2\nrequire_expiry = true\n"
                           "[minimum_versions]\nRLY2b = \"1.04\"\n";
                       s.sign("a", far);
                       s.sign("b", far, s.pkg + ".qa.minisig");
                   },
                   0, "", Reach::update},
        AttackCase{"ArbitraryPackage", [](Scene& s) { s.sign("u", far); }, 8,
                   "Error - package signature: unknown key id KEY:u", Reach::nothing},
        AttackCase{"ArbitraryPackageAlteredAfterSigning",
                   [](Scene& s) {
                       s.sign("a", far);
                       std::string bytes = read_file(s.pkg);
                       bytes[bytes.size() / 2] ^= 0x10;
                       std::ofstream(s.pkg, std::ios::binary | std::ios::trunc) << bytes;
                   },
                   8, "Error - package signature: signature invalid (key KEY:a)", Reach::nothing},
        AttackCase{"Rollback",
                   [](Scene& s) {
                       s.sign("a", far);
                       // The site's downgrade rule does not let it through.
                       s.policy = "downgrade = \"allow\"\n[minimum_versions]\nRLY2b = \"1.05\"\n";
                   },
                   8, "Error - node RLY2b: target 'RLY2b 1.04' is below its minimum version 1.05",
                   Reach::nothing},
        AttackCase{"RollbackInViewMode",
                   [](Scene& s) {
                       s.sign("a", far);
                       s.policy = "[minimum_versions]\nRLY2b = \"1.05\"\n";
                       s.args = {"-g", "v"};
                   },
                   8, "below its minimum version 1.05", Reach::nothing},
        AttackCase{"Freeze", [](Scene& s) { s.sign("a", "release expires=" + date_in(-1)); }, 8,
                   "(key KEY:a): expired on DATE:-1", Reach::nothing},
        AttackCase{"FreezeWithoutADate",
                   [](Scene& s) {
                       s.sign("a", "release");
                       s.policy = "require_expiry = true\n";
                   },
                   8, "(key KEY:a): no expires= date", Reach::nothing},
        AttackCase{"MixAndMatch",
                   [](Scene& s) {
                       // A genuine signature, of another package.
                       s.dir.write("v20.dax", read_file(kPackage) + "# v20\n");
                       s.sign("a", far, s.pkg + ".minisig", s.dir.file("v20.dax"));
                   },
                   8, "Error - package signature: signature invalid (key KEY:a)", Reach::nothing},
        AttackCase{"PartialBundle",
                   [](Scene& s) {
                       s.sign("a", far);
                       const std::string bytes = read_file(s.pkg);
                       std::ofstream(s.pkg, std::ios::binary | std::ios::trunc)
                           << bytes.substr(0, bytes.size() / 2);
                   },
                   8, "Error - package signature: signature invalid (key KEY:a)", Reach::nothing},
        AttackCase{"EndlessData",
                   [](Scene& s) {
                       // A package past the limit: its size alone refuses it.
                       s.sign("a", far);
                       ASSERT_EQ(truncate(s.pkg.c_str(), (off_t{1} << 30) + 1), 0)
                           << strerror(errno);
                   },
                   5, "is too large: 1073741825 bytes, more than 1 GiB", Reach::nothing},
        AttackCase{"EndlessSignature",
                   [](Scene& s) {
                       s.sign("a", far);
                       s.args = {"--signature", "/dev/zero"};
                       s.policy = "signatures_required = 2\n";
                   },
                   8, "'/dev/zero': cannot read signature file", Reach::nothing},
        AttackCase{"SlowRetrieval",
                   [](Scene& s) {
                       // A signature that would never finish arriving.
                       ASSERT_EQ(mkfifo(s.dir.file("slow.minisig").c_str(), 0600), 0);
                       s.args = {"--signature", s.dir.file("slow.minisig")};
                   },
                   8, "cannot read signature file", Reach::nothing},
        AttackCase{"CompromisedKeyBelowThreshold",
                   [](Scene& s) {
                       s.sign("a", far);
                       s.sign("a", far, s.pkg + ".again.minisig");
                       s.sign("u", far, s.pkg + ".qa.minisig");
                       s.policy = "signatures_required = 2\n";
                   },
                   8, "1 of 3 signatures counted, 2 required", Reach::nothing},
        AttackCase{"RevokedKey",
                   [](Scene& s) {
                       s.sign("a", far);
                       s.policy = "revoked_keys = [\"" + s.id["a"] + "\"]\n";
                   },
                   8, "key KEY:a is revoked", Reach::nothing}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
