// The host's policy file: where it is found, what it may hold, and how its
// settings combine with the environment and the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/policy_settings.h"
#include "tests/support/env_var.h"
#include "tests/support/process.h"
#include "trust/policy.h"
#include "trust/site_policy.h"

namespace {

using ktest::EnvVar;
using strings = std::vector<std::string>;

// Relative paths in the file are joined to the folder of the path it is read from. With
// "/srv/site/kestro.toml", "release.pub" becomes "/srv/site/release.pub" and "keys.d" becomes
// "/srv/site/keys.d", while the absolute "/opt/keys/backup.pub" is kept as written.
TEST(SitePolicy, ReadsEveryKeyWithPathsFromTheFilesFolder) {
    auto p = kestro::read_site_policy(
        "# the site's rules\n"
        "trusted_keys = [\"release.pub\", \"/opt/keys/backup.pub\"]\n"
        "trusted_keys_dir = \"keys.d\"\n"
        "require_signature = true\n"
        "downgrade = \"refuse\"\n"
        "wait_limit = 30000\n"
        "byte_limit = 65536\n"
        "[serial]\n"
        "baud = 57600\n"
        "flow = \"none\"\n",
        "/srv/site/kestro.toml");
    // The result holds either a SitePolicy or an error text. ASSERT stops the test here on
    // failure, so the dereferences below never meet a missing value, and the streamed error shows
    // why.
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->trusted_keys, (strings{"/srv/site/release.pub", "/opt/keys/backup.pub"}));
    EXPECT_EQ(p->keys_dir, "/srv/site/keys.d");
    EXPECT_TRUE(p->require_signature);
    // The text "refuse" of downgrade is stored as refuse_downgrades holding true, not as text.
    EXPECT_EQ(p->refuse_downgrades, true);
    EXPECT_EQ(p->wait_limit_ms, 30000);
    EXPECT_EQ(p->byte_limit, 65536);
    // The [serial] table's keys land in flat fields of the same SitePolicy: baud as an unsigned
    // number (hence 57600u) and flow as a FlowControl value.
    EXPECT_EQ(p->baud, 57600u);
    EXPECT_EQ(p->flow, kestro::FlowControl::none);

    // An empty file (or one of comments) changes nothing.
    auto empty = kestro::read_site_policy("# all commented out\n", "k.toml");
    // A file holding only a comment is a valid, empty TOML document, so this is success rather
    // than an error.
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->trusted_keys.empty());
    // The or-chain is false only when every one of these fields tests false, so a single field
    // filled in by mistake fails the check.
    EXPECT_FALSE(empty->keys_dir || empty->require_signature || empty->refuse_downgrades ||
                 empty->wait_limit_ms || empty->byte_limit || empty->baud || empty->flow);
    // A comment may hold any text, also after a value; a string names any
    // character by escape.
    auto escaped = kestro::read_site_policy(
        "  # Schl\xc3\xbcssel der Zentrale\ntrusted_keys = [\"/srv/M\\u00fcller.pub\"]  # "
        "M\xc3\xbcller\n",
        "k.toml");
    ASSERT_TRUE(escaped) << escaped.error();
    EXPECT_EQ(escaped->trusted_keys, strings{"/srv/M\xc3\xbcller.pub"});
    // A relative file name: relative paths stay relative to the same folder.
    auto here = kestro::read_site_policy("trusted_keys = [\"a.pub\"]\n", "k.toml");
    ASSERT_TRUE(here) << here.error();
    EXPECT_EQ(here->trusted_keys, strings{"a.pub"});
}

// The rules for signatures and versions, as the file writes them.
TEST(SitePolicy, TrustRulesAreRead) {
    // Reads the keys for the signature rules and hands them to add_site_policy, then checks what
    // an empty file leaves in a SignaturePolicy.
    auto p = kestro::read_site_policy(
        "revoked_keys = [\"4203F1B519806173\", \"d895af37de9205d\"]\n"
        "signatures_required = 2\nrequire_expiry = true\nexpiry_warning_days = 0\n"
        "[minimum_versions]\nRLY2b = \"1.04\"\nHUMa = \"3.1-rc2\"\n",
        "k.toml");
    ASSERT_TRUE(p) << p.error();
    // Key ids are stored in upper case whatever case the file used. An id shorter than 16 hex
    // digits, such as the 15-digit second one, is kept as it stands, with no zero padding.
    EXPECT_EQ(p->revoked_keys, (strings{"4203F1B519806173", "D895AF37DE9205D"}));
    EXPECT_EQ(p->signatures_required, 2);
    EXPECT_TRUE(p->require_expiry);
    EXPECT_EQ(p->expiry_warning_days, 0);
    using Floor = std::pair<std::string, std::string>;
    // The [minimum_versions] table comes back sorted by node name, so HUMa precedes RLY2b although
    // the file lists RLY2b first. Versions stay the exact strings written, so "1.04" keeps its
    // trailing zero and "3.1-rc2" its suffix.
    EXPECT_EQ(p->minimum_versions,
              (std::vector<Floor>{{"HUMa", "3.1-rc2"}, {"RLY2b", "1.04"}}));  // by name

    // Taken into the signature rules; left out, the defaults.
    kestro::SignaturePolicy rules;
    // add_site_policy copies the site's trust settings into the SignaturePolicy. Revoked ids are
    // held in a form that key_id_text turns back into the upper-case text.
    kestro::add_site_policy(rules, *p);
    EXPECT_EQ(rules.revoked.size(), 2u);
    EXPECT_EQ(kestro::key_id_text(rules.revoked[1]), "D895AF37DE9205D");
    EXPECT_EQ(rules.signatures_required, 2);
    EXPECT_TRUE(rules.require_expiry);
    EXPECT_EQ(rules.expiry_warning_days, 0);
    // ASSERT because the checks below read floors[1]. The floors keep the site policy's sorted
    // order, so index 1 is RLY2b.
    ASSERT_EQ(rules.floors.size(), 2u);
    EXPECT_EQ(rules.floors[1].node, "RLY2b");
    EXPECT_EQ(rules.floors[1].version, "1.04");
    kestro::SignaturePolicy defaults;
    // An empty text parses successfully, so dereferencing is sound. The policy then holds one
    // required signature, no expiry requirement, expiry_warning_days of 30, and no floors or
    // revoked ids.
    kestro::add_site_policy(defaults, *kestro::read_site_policy("", "k.toml"));
    EXPECT_EQ(defaults.signatures_required, 1);
    EXPECT_FALSE(defaults.require_expiry);
    EXPECT_EQ(defaults.expiry_warning_days, 30);
    EXPECT_TRUE(defaults.floors.empty() && defaults.revoked.empty());
}

// Each case must fail, and its error must begin with "k.toml:", the line and the given text.
// Schema errors give only the line; TOML syntax errors give line and column, then the parser's own
// message, which is why several cases fix only the start.
TEST(SitePolicy, UnknownKeysAndWrongTypesNameTheirLine) {
    struct Case {
        const char* text;
        // Only a prefix of the message after "k.toml:"; anything after it is not compared.
        const char* error;  // after "k.toml:"
    };
    // wait_limit and byte_limit take 1 to 2147483647, so 0 and 2147483648 are the nearest failing
    // values on each side. Bytes outside ASCII are refused anywhere but in a comment: inside a
    // multi-line string that holds a '#', in a literal string after a '#' string, and straight
    // after a number. serial.flow is case-sensitive. A revoked id of 17 digits, an empty id, or
    // one with a "0x" prefix is refused.
    const Case cases[] = {
        {"require_signature = true\ntrusted_key = [\"a.pub\"]\n",
         "2: unknown key 'trusted_key' (the keys are trusted_keys, trusted_keys_dir, "
         "require_signature, downgrade, serial, wait_limit, byte_limit, revoked_keys, "
         "signatures_required, require_expiry, expiry_warning_days, minimum_versions)"},
        {"[serial]\nbaud = 9600\nparity = \"even\"\n",
         "3: unknown key 'serial.parity' (the keys are baud, flow)"},
        {"\nrequire_signature = \"yes\"\n",
         "2: 'require_signature' must be true or false, not a string"},
        {"trusted_keys = \"a.pub\"\n", "1: 'trusted_keys' must be an array of paths, not a string"},
        {"trusted_keys = [\"a.pub\", 7]\n",
         "1: 'trusted_keys' must be a path (a string), not an integer"},
        {"trusted_keys = [\"\"]\n", "1: 'trusted_keys' holds an empty path"},
        {"trusted_keys_dir = false\n",
         "1: 'trusted_keys_dir' must be a path (a string), not a boolean"},
        {"downgrade = \"never\"\n", "1: 'downgrade' must be \"allow\" or \"refuse\", not 'never'"},
        {"downgrade = true\n", "1: 'downgrade' must be \"allow\" or \"refuse\", not a boolean"},
        {"wait_limit = 0\n", "1: 'wait_limit' must be from 1 to 2147483647 milliseconds, not 0"},
        {"wait_limit = 2.5\n",
         "1: 'wait_limit' must be a whole number of milliseconds, not a floating-point number"},
        {"byte_limit = 2147483648\n",
         "1: 'byte_limit' must be from 1 to 2147483647 bytes, not 2147483648"},
        {"serial = 5\n", "1: 'serial' must be a table ([serial]), not an integer"},
        {"[serial]\nbaud = \"fast\"\n",
         "2: 'serial.baud' must be a whole number of baud, not a string"},
        {"[serial]\nflow = 1\n", "2: 'serial.flow' must be \"rtscts\" or \"none\", not an integer"},
        {"require_signature = true\nrequire_signature = false\n",
         "2:21: not a TOML file: Error while parsing key-value pair: cannot redefine existing "
         "boolean 'require_signature'"},
        {"downgrade = refuse\n", "1:13: not a TOML file: "},
        // A table name that begins with neither a key character nor a quote.
        {"trusted_keys = []\n[`serial]\n", "2:2: not a TOML file: "},
        // Outside ASCII only in comments (a string takes \\u escapes); a
        // '#' in a string starts no comment.
        {"# Schl\xc3\xbcssel\ntrusted_keys = [\"/srv/M\xc3\xbcller.pub\"]\n",
         "2: a character outside ASCII: only comments may hold one (write it as \\uXXXX in "
         "a string)"},
        {"trusted_keys = [\"\"\"\n# M\xc3\xbcller\"\"\"]\n", "2: a character outside ASCII"},
        {"trusted_keys = ['#', 'M\xc3\xbcller']\n", "1: a character outside ASCII"},
        {"wait_limit = 1\xc9\xb5\n", "1: a character outside ASCII"},
        // The values the link can take, whatever the link.
        {"[serial]\nbaud = 1234\n",
         "2: serial.baud 1234 is not a standard rate (1200 to 4000000 baud)"},
        {"[serial]\nflow = \"xonxoff\"\n",
         "2: serial.flow 'xonxoff' is not \"rtscts\" or \"none\" (XMODEM's binary data holds the "
         "XON and XOFF bytes)"},
        {"[serial]\nflow = \"RTSCTS\"\n", "2: serial.flow 'RTSCTS' is not \"rtscts\" or \"none\""},
        // The rules for signatures and versions.
        {"revoked_keys = \"ABC\"\n", "1: 'revoked_keys' must be an array of key ids, not a string"},
        {"revoked_keys = [\"ABC\", 5]\n",
         "1: 'revoked_keys' must be an array of key ids (strings), not an integer"},
        {"revoked_keys = [\"4203F1B5198061731\"]\n",
         "1: revoked_keys: '4203F1B5198061731' is not a key id (up to 16 hex digits, as minisign "
         "prints it)"},
        {"revoked_keys = [\"\"]\n", "1: revoked_keys: '' is not a key id"},
        {"revoked_keys = [\"0x42\"]\n", "1: revoked_keys: '0x42' is not a key id"},
        {"signatures_required = 0\n",
         "1: 'signatures_required' must be from 1 to 64 signatures, not 0"},
        {"signatures_required = \"2\"\n",
         "1: 'signatures_required' must be a whole number of signatures, not a string"},
        {"require_expiry = 1\n", "1: 'require_expiry' must be true or false, not an integer"},
        {"expiry_warning_days = -1\n",
         "1: 'expiry_warning_days' must be from 0 to 3650 days, not -1"},
        {"minimum_versions = [\"1.04\"]\n",
         "1: 'minimum_versions' must be a table ([minimum_versions]), not an array"},
        {"[minimum_versions]\nRLY2b = 1.04\n",
         "2: 'minimum_versions.RLY2b' must be a version (a string such as \"1.04\"), not a "
         "floating-point number"},
        {"[minimum_versions]\nRLY2b = \"1 04\"\n",
         "2: 'minimum_versions.RLY2b' must be a version with a digit and no space (such as "
         "\"1.04\"), not '1 04'"},
        {"[minimum_versions]\nRLY2b = \"beta\"\n", "2: 'minimum_versions.RLY2b' must be a version"},
    };
    // SCOPED_TRACE adds the case's text to any failure message, since nothing else tells which
    // case failed. The ASSERT below ends the whole test at the first case that parses.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = kestro::read_site_policy(c.text, "k.toml");
        ASSERT_FALSE(p);
        // rfind from position 0 can only match at the very start, so comparing its result with 0
        // is a prefix test: the message must begin with "k.toml:" plus the case's text.
        EXPECT_EQ(p.error().rfind(std::string("k.toml:") + c.error, 0), 0u) << p.error();
    }
}

// Where the file comes from: --config, else KESTRO_CONFIG, else the
// default place, which alone may be absent.
TEST(SitePolicy, OptionOverEnvironmentOverTheDefaultFile) {
    // The three files set wait_limit to 1, 2 and 3, so the value read back tells which file was
    // chosen.
    proc::TempDir dir;
    dir.write("option.toml", "wait_limit = 1\n");
    dir.write("env.toml", "wait_limit = 2\n");
    dir.write("default.toml", "wait_limit = 3\n");
    // Never written, so opening it fails with "No such file or directory".
    const std::string missing = dir.file("missing.toml");
    struct Case {
        const char* name;
        std::optional<std::string> option;
        std::optional<std::string> env;
        std::string default_file;
        // std::nullopt here means that no file was read at all.
        std::optional<int> wait_limit;  // which file was read; none: none was
        std::string error;              // when the run cannot go on
    };
    // An empty KESTRO_CONFIG counts as unset and falls through to the default file. Only the
    // default may be missing without error. A missing file named by --config or KESTRO_CONFIG
    // stops the run, with the source named in parentheses. A default path that is a folder is
    // refused as well.
    const Case cases[] = {
        {"option wins", dir.file("option.toml"), dir.file("env.toml"), dir.file("default.toml"), 1,
         ""},
        {"environment over default", std::nullopt, dir.file("env.toml"), dir.file("default.toml"),
         2, ""},
        {"empty environment names none", std::nullopt, "", dir.file("default.toml"), 3, ""},
        {"default", std::nullopt, std::nullopt, dir.file("default.toml"), 3, ""},
        {"missing default", std::nullopt, std::nullopt, missing, std::nullopt, ""},
        {"missing --config", missing, dir.file("env.toml"), dir.file("default.toml"), std::nullopt,
         "cannot read the policy file '" + missing +
             "' (from --config): No such file or directory"},
        {"missing KESTRO_CONFIG", std::nullopt, missing, dir.file("default.toml"), std::nullopt,
         "cannot read the policy file '" + missing +
             "' (from KESTRO_CONFIG): No such file or directory"},
        {"default that is a folder", std::nullopt, std::nullopt, dir.path, std::nullopt,
         "cannot read the policy file '" + dir.path + "': a directory, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives KESTRO_CONFIG the case's value for this iteration; std::nullopt is the case
        // without it.
        EnvVar env("KESTRO_CONFIG", c.env);
        std::optional<std::string_view> option;
        // The string_view points into c.option, which lives in the cases array, so it stays valid
        // for the call below.
        if (c.option) option = *c.option;
        // The default keys folder "no-keys.d" is never created, yet the default-file cases
        // succeed: an absent default folder is not an error.
        auto p = kestro::load_site_policy(option, {c.default_file, dir.file("no-keys.d")});
        if (!c.error.empty()) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error(), c.error);
            continue;
        }
        ASSERT_TRUE(p) << p.error();
        // found is true exactly when some file was read, which matches the cases that expect a
        // wait_limit.
        EXPECT_EQ(p->found, c.wait_limit.has_value());
        EXPECT_EQ(p->wait_limit_ms, c.wait_limit);
    }
}

// The keys folder: every *.pub in it, by name. The default folder belongs to
// the default file (present or not); a named file reads only the folder it
// names, which must be there.
TEST(SitePolicy, KeysFolder) {
    proc::TempDir dir;
    // Both key folders must exist before files are written into them, so a failed mkdir stops the
    // test.
    for (const char* d : {"default.d", "named.d"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
    dir.write("default.d/b.pub", "");
    // b.pub is written before a.pub and readme.txt sits beside them, so the expected list shows
    // that the folder is sorted by name and that only *.pub files are taken.
    dir.write("default.d/a.pub", "");
    dir.write("default.d/readme.txt", "");
    dir.write("named.d/site.pub", "");
    dir.write("with-dir.toml", "trusted_keys = [\"own.pub\"]\ntrusted_keys_dir = \"named.d\"\n");
    dir.write("without-dir.toml", "require_signature = true\n");
    dir.write("missing-dir.toml", "\ntrusted_keys_dir = \"nowhere.d\"\n");
    // The default file kestro.toml does not exist until the last step, so the first case reads no
    // file but still lists default.d.
    const kestro::PolicyPlaces places{dir.file("kestro.toml"), dir.file("default.d")};
    // KESTRO_CONFIG is cleared, so only the option or the default place decides which file is
    // read.
    EnvVar env("KESTRO_CONFIG", std::nullopt);
    struct Case {
        const char* name;
        std::optional<std::string> config;
        strings keys;
        std::string error;
    };
    // A named file's own trusted_keys come before its folder's keys. A named file without
    // trusted_keys_dir reads no folder at all, not even default.d. A folder it names that is
    // missing fails, and the message holds both the folder and the file.
    const Case cases[] = {
        {"default file absent",
         std::nullopt,
         {dir.file("default.d/a.pub"), dir.file("default.d/b.pub")},
         ""},
        {"named file and its folder",
         dir.file("with-dir.toml"),
         {dir.file("own.pub"), dir.file("named.d/site.pub")},
         ""},
        {"named file without a folder", dir.file("without-dir.toml"), {}, ""},
        {"named folder missing",
         dir.file("missing-dir.toml"),
         {},
         "cannot read the trusted keys folder '" + dir.file("nowhere.d") +
             "': No such file or directory (named in '" + dir.file("missing-dir.toml") + "')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> option;
        if (c.config) option = *c.config;
        auto p = kestro::load_site_policy(option, places);
        if (!c.error.empty()) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error(), c.error);
            continue;
        }
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->trusted_keys, c.keys);
    }
    // The default file names a folder of its own: the default one is not read.
    dir.write("kestro.toml", "trusted_keys_dir = \"named.d\"\n");
    auto own = kestro::load_site_policy(std::nullopt, places);
    ASSERT_TRUE(own) << own.error();
    // Only named.d/site.pub: the default file's own folder replaces default.d, whose a.pub and
    // b.pub are left out.
    EXPECT_EQ(own->trusted_keys, strings{dir.file("named.d/site.pub")});
}

// Single settings: the command line wins over the file. Trusted keys: the
// union of --trusted-key, KESTRO_TRUSTED_KEYS and the file's. The [serial]
// settings reach the serial link and RFC 2217, never plain telnet.
TEST(SitePolicy, CommandLineOverTheFileAndKeysFromEverywhere) {
    // Parses a command line, reads a policy text and merges the two with apply_site_policy, then
    // checks the resulting options and warnings.
    proc::TempDir dir;
    // Only the text below is read, never this file. The path gives relative keys their folder and
    // starts each error message.
    const std::string policy_path = dir.file("k.toml");
    const std::string full =
        "trusted_keys = [\"file.pub\"]\n"
        "downgrade = \"refuse\"\n"
        "wait_limit = 30000\n"
        "byte_limit = 4096\n"
        "[serial]\n"
        "baud = 9600\n"
        "flow = \"none\"\n";
    struct Case {
        const char* name;
        strings args;
        std::optional<std::string> env_keys;
        std::string file;
        uint32_t baud;
        kestro::FlowControl flow;
        int32_t wait_ms;
        size_t bytes;
        std::optional<kestro::DowngradeRule> downgrade;
        strings keys;
        int read_timeout_ms;
        strings warnings;
        std::string error;
    };
    using kestro::DowngradeRule;
    using kestro::FlowControl;
    const std::string file_key = dir.file("file.pub");
    // The case without a file shows the defaults: 115200 baud, rtscts flow, 10000 ms, 16384 bytes,
    // no downgrade rule and a read time-out of -1. Keys are joined in the order command line,
    // KESTRO_TRUSTED_KEYS, file, and the empty pieces in "::env1.pub::env2.pub:" are dropped. With
    // -x the [serial] values are not applied, though the wait limits and downgrade rule still are.
    // A -t above the wait limit is cut to it with a warning: 8000 under a wait_limit of 5000 gives
    // 5000, while 20000 under 30000 stays 20000.
    const Case cases[] = {
        {"file alone",
         {},
         std::nullopt,
         full,
         9600,
         FlowControl::none,
         30000,
         4096,
         DowngradeRule::refuse,
         {file_key},
         -1,
         {},
         ""},
        {"no file",
         {},
         std::nullopt,
         "",
         115200,
         FlowControl::rtscts,
         10000,
         16384,
         std::nullopt,
         {},
         -1,
         {},
         ""},
        {"command line wins",
         {"--baud", "38400", "--flow", "rtscts", "--wait-limit", "500", "--byte-limit", "100",
          "--no-downgrade", "-t", "400"},
         std::nullopt,
         full,
         38400,
         FlowControl::rtscts,
         500,
         100,
         DowngradeRule::refuse,
         {file_key},
         400,
         {},
         ""},
        {"keys from all three",
         {"--trusted-key", "cli.pub"},
         "::env1.pub::env2.pub:",
         full,
         9600,
         FlowControl::none,
         30000,
         4096,
         DowngradeRule::refuse,
         {"cli.pub", "env1.pub", "env2.pub", file_key},
         -1,
         {},
         ""},
        {"plain telnet keeps no line settings",
         {"-x", "-p", "gw:10001"},
         std::nullopt,
         full,
         115200,
         FlowControl::rtscts,
         30000,
         4096,
         DowngradeRule::refuse,
         {file_key},
         -1,
         {},
         ""},
        {"allow from the file",
         {},
         std::nullopt,
         "downgrade = \"allow\"\n",
         115200,
         FlowControl::rtscts,
         10000,
         16384,
         DowngradeRule::allow,
         {},
         -1,
         {},
         ""},
        // -t is fitted to the wait limit in force, the file's.
        {"read time-out under the file's wait limit",
         {"-x", "-t", "20000"},
         std::nullopt,
         full,
         115200,
         FlowControl::rtscts,
         30000,
         4096,
         DowngradeRule::refuse,
         {file_key},
         20000,
         {},
         ""},
        {"read time-out above the file's wait limit",
         {"-x", "-t", "8000"},
         std::nullopt,
         "wait_limit = 5000\n",
         115200,
         FlowControl::rtscts,
         5000,
         16384,
         std::nullopt,
         {},
         5000,
         {"read time-out 8000 ms is above the wait limit of 5000 ms; using 5000 ms (raise "
          "--wait-limit to wait longer)\n"},
         ""},
        {"baud that is no rate",
         {},
         std::nullopt,
         "\n[serial]\nbaud = 12345\n",
         0,
         FlowControl::rtscts,
         0,
         0,
         std::nullopt,
         {},
         0,
         {},
         policy_path + ":3: serial.baud 12345 is not a standard rate (1200 to 4000000 baud)"},
        {"XON/XOFF, also for plain telnet",
         {"-x"},
         std::nullopt,
         "[serial]\nflow = \"xonxoff\"\n",
         0,
         FlowControl::rtscts,
         0,
         0,
         std::nullopt,
         {},
         0,
         {},
         policy_path +
             ":2: serial.flow 'xonxoff' is not \"rtscts\" or \"none\" (XMODEM's binary data "
             "holds the XON and XOFF bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar env("KESTRO_TRUSTED_KEYS", c.env_keys);
        strings argv = c.args;
        // A positional argument, so that parsing ends in End::run as the ASSERT below needs.
        argv.push_back("p.dax");
        std::vector<const char*> args;
        // args holds pointers into argv's strings, which stay alive for this iteration.
        for (const std::string& a : argv) args.push_back(a.c_str());
        kestro::CommandLine cl = kestro::parse_command_line(args);
        ASSERT_EQ(cl.end, kestro::CommandLine::End::run) << cl.error;
        // A [serial] value the link cannot take is refused with the file,
        // whatever the link: kestro_pkg and kestro-fleet read it the same way.
        auto site = kestro::read_site_policy(c.file, policy_path);
        if (!c.error.empty()) {
            ASSERT_FALSE(site);
            EXPECT_EQ(site.error(), c.error);
            continue;
        }
        ASSERT_TRUE(site) << site.error();
        // apply_site_policy fills in what the command line left unset and may add to cl.warnings,
        // as with the read time-out warning.
        kestro::apply_site_policy(cl, *site);
        const kestro::Options& o = cl.options;
        EXPECT_EQ(o.link.line.baud, c.baud);
        EXPECT_EQ(o.link.line.flow, c.flow);
        EXPECT_EQ(o.link.wait_limits.deadline_ms, c.wait_ms);
        EXPECT_EQ(o.link.wait_limits.byte_budget, c.bytes);
        EXPECT_EQ(o.downgrade, c.downgrade);
        // key_files holds the command-line key as written ("cli.pub"), but the file's key resolved
        // against policy_path's folder.
        EXPECT_EQ(o.signature.key_files, c.keys);
        EXPECT_EQ(o.link.read_timeout_ms, c.read_timeout_ms);
        EXPECT_EQ(cl.warnings, c.warnings);
    }
}

// A site that requires signatures but names no key leaves nothing acceptable; one key lifts that.
TEST(SitePolicy, RequiredSignaturesWithoutAKeyRefuseEverything) {
    kestro::SignaturePolicy policy;
    kestro::SitePolicy site;
    // The path appears in the reason text, so the user sees which file asked for signatures.
    site.path = "/etc/kestro/kestro.toml";
    site.require_signature = true;
    kestro::add_site_policy(policy, site);
    // refuses_all holds because require_signature is set and the key list is empty.
    EXPECT_TRUE(policy.refuses_all());
    EXPECT_EQ(kestro::signatures_required_reason(policy),
              "signatures are required (require_signature in '/etc/kestro/kestro.toml'), and "
              "no trusted key is configured");
    site.trusted_keys = {"/etc/kestro/trusted-keys.d/a.pub"};
    // The same policy is given the site again, now with a key; afterwards it no longer refuses
    // everything, and signature checks are on.
    kestro::add_site_policy(policy, site);
    EXPECT_FALSE(policy.refuses_all());
    EXPECT_TRUE(policy.enabled());
}

}  // namespace
