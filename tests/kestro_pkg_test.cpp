// kestro_pkg, run as a program: info and check (text and JSON) on the example
// and on broken packages, build from manifests read back with the updater's
// parser, the refusals of build, extract then build as a fixed point, and the
// exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "package/parser.h"
#include "tests/support/process.h"

namespace {

using namespace std::string_literals;
using json = nlohmann::json;
using E = kestro::PackageError;

const std::string examples = KESTRO_SOURCE_DIR "/examples";
const std::string example = examples + "/v21.dax";

// Runs the program built at KESTRO_PKG_PATH with `args` after its own path as argv[0], and hands
// `opts` on unchanged. The tests use the options for extra or removed environment variables and
// for the working folder. The result holds the exit status and everything written to standard
// output and to standard error.
proc::Result kestro_pkg(const std::vector<std::string>& args, const proc::Options& opts = {}) {
    std::vector<std::string> argv = {KESTRO_PKG_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc::run(argv, opts);
}

// Joins `n` copies of `s`; for example `repeated(".a", 3)` gives ".a.a.a". The reserve sizes the
// string once, which matters for the 300,000-part dotted names the nesting cases build.
std::string repeated(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The SHA-256 of a file as coreutils computes it.
std::string sha256sum(const std::string& path) {
    // "-b" reads the file as binary. The tool's line starts with the 64 hex digits of the digest,
    // followed by the mode mark and the path, so the first 64 characters are the digest alone. A
    // failing run is only an EXPECT failure, and whatever it printed is still cut and returned.
    proc::Result r = proc::run({"/usr/bin/sha256sum", "-b", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
}

// Gives in-memory bytes the same treatment as a file: they are written to "b" in a fresh temporary
// folder and digested by the same tool, so expected digests never come from a second SHA-256
// implementation.
std::string sha256_of(const std::string& bytes) {
    proc::TempDir dir;
    dir.write("b", bytes);
    return sha256sum(dir.file("b"));
}

// Views the bytes as a std::string so EXPECT_EQ can compare and print them. The length is passed
// explicitly, so NUL bytes inside an image are kept and do not end the text.
std::string text_of(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Lists the regular files below `folder` as paths relative to it. Folders, and other non-regular
// entries such as the FIFO made later, are not listed; a symbolic link is listed only when it
// leads to a regular file. The names are sorted so that two listings compare equal whatever order
// the directory walk returns.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            names.push_back(std::filesystem::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A package file parsed with the updater's parser.
struct Loaded {
    // Filled by the parser from its own `bytes`. The tests then read the records (names, version
    // texts, images) back through this object.
    kestro::Package pkg;
    // Empty when the parser accepted the bytes; otherwise the parser's first problem, with its
    // kind, line, begin and end offsets and its reason.
    std::optional<kestro::ParseProblem> problem;

    // The bytes are copied into `pkg.bytes` before parsing, because the parser reads them from the
    // package itself.
    explicit Loaded(const std::string& bytes) {
        pkg.bytes.assign(bytes.begin(), bytes.end());
        auto r = kestro::parse_package_detailed(pkg);
        if (!r) problem = r.error();
    }
    // Copying is deleted, so each test reads the records from the very object the parser filled.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
};

// ------------------------------------------------------------ packages

struct NodeRecord {
    // The kind letter as written in the package: 'A', 'B' or 'n' in these tests, and only an 'A'
    // node may carry a controller.
    char kind;
    std::string name;
    // Numbers; the manifest writes them as hex text in the width of the package's format (see
    // hex_text).
    uint32_t addr, sub_addr;
    std::string version;
    // Raw image bytes. None of the images that should build may hold a line feed, because a line
    // feed ends a package record.
    std::string image;
};

struct CtrlRecord {
    // `node` is the name of the node the controller belongs to; `image` holds its raw bytes.
    std::string name, node, image;
};

struct ConfigRecord {
    std::string name;
    // Node names in the order the configuration lists them; the parsed configuration holds indices
    // into the package's nodes instead.
    std::vector<std::string> nodes;
};

struct PackageRecords {
    // Only a label for SCOPED_TRACE. `format` is the package format (0, 1 or 2) and `comment`
    // holds the lines written as "#" comments after the header.
    std::string what;
    int format = 2;
    std::vector<std::string> comment;
    std::vector<NodeRecord> nodes;
    std::vector<CtrlRecord> ctrls;
    std::vector<ConfigRecord> configs;
};

// Format 1 writes eight upper-case hex digits and every other format two. For example, 0x1A is
// "0000001A" in format 1 and "1A" in format 2, and 0x7F in format 0 is "7F". %02X sets only a
// minimum width: a value above 0xFF would print more digits in formats 0 and 2, and the cases here
// keep such values to format 1. Sixteen bytes hold the eight digits and the NUL.
std::string hex_text(uint32_t v, int format) {
    char b[16];
    snprintf(b, sizeof b, format == 1 ? "%08X" : "%02X", v);
    return b;
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Writes the manifest of `records` and its image files into dir; the manifest's path.
std::string write_manifest(const proc::TempDir& dir, const PackageRecords& records) {
    // Each image is written to img/nodeI.bin or img/ctrlI.bin and named by that relative path, so
    // build finds every image inside the manifest's own folder and does not refuse it as lying
    // outside.
    std::filesystem::create_directories(dir.file("img"));
    std::string m = "format = " + std::to_string(records.format) + "\n";
    if (!records.comment.empty()) {
        // The trailing ", " after the last line is allowed in a TOML array. The node list of a
        // configuration below uses a trailing "," in the same way.
        m += "comment = [";
        for (const auto& c : records.comment) m += toml(c) + ", ";
        m += "]\n";
    }
    // The nodes are written as [[node]] tables in record order, so expect_records can compare by
    // index. The addresses go out as strings in the width of the format.
    for (size_t i = 0; i < records.nodes.size(); ++i) {
        const NodeRecord& n = records.nodes[i];
        const std::string image = "img/node" + std::to_string(i) + ".bin";
        dir.write(image, n.image);
        m += "[[node]]\nkind = " + toml(std::string(1, n.kind)) + "\nname = " + toml(n.name) +
             "\naddress = " + toml(hex_text(n.addr, records.format)) +
             "\nsub_address = " + toml(hex_text(n.sub_addr, records.format)) +
             "\nversion = " + toml(n.version) + "\nimage = " + toml(image) + "\n";
    }
    for (size_t i = 0; i < records.ctrls.size(); ++i) {
        const CtrlRecord& c = records.ctrls[i];
        const std::string image = "img/ctrl" + std::to_string(i) + ".bin";
        dir.write(image, c.image);
        m += "[[controller]]\nname = " + toml(c.name) + "\nnode = " + toml(c.node) +
             "\nimage = " + toml(image) + "\n";
    }
    // Configurations carry no image: only the name and the list of node names.
    for (const ConfigRecord& c : records.configs) {
        m += "[[configuration]]\nname = " + toml(c.name) + "\nnodes = [";
        for (const auto& n : c.nodes) m += toml(n) + ",";
        m += "]\n";
    }
    // The manifest lies at the top of `dir` and names its images relative to that folder.
    dir.write("m.toml", m);
    return dir.file("m.toml");
}

// The package holds exactly the records and image bytes of `records`.
void expect_records(const kestro::Package& pkg, const PackageRecords& records) {
    // Compares in order and field by field. Each ASSERT on a count stops the check before the
    // loops below could index past the end of the shorter list.
    EXPECT_EQ(pkg.format_version, records.format);
    ASSERT_EQ(pkg.nodes.size(), records.nodes.size());
    for (size_t i = 0; i < records.nodes.size(); ++i) {
        const kestro::Node& n = pkg.nodes[i];
        const NodeRecord& want = records.nodes[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(n.kind, want.kind);
        EXPECT_EQ(n.name(), want.name);
        EXPECT_EQ(n.addr, want.addr);
        EXPECT_EQ(n.sub_addr, want.sub_addr);
        EXPECT_EQ(n.target_version, want.version);
        EXPECT_EQ(text_of(n.image), want.image);
    }
    ASSERT_EQ(pkg.controllers.size(), records.ctrls.size());
    for (size_t i = 0; i < records.ctrls.size(); ++i) {
        SCOPED_TRACE(records.ctrls[i].name);
        EXPECT_EQ(pkg.controllers[i].name, records.ctrls[i].name);
        // The parsed controller is turned into its node's name through node_of, so that a manifest
        // naming a node by name can be compared.
        EXPECT_EQ(pkg.node_of(pkg.controllers[i]).name(), records.ctrls[i].node);
        EXPECT_EQ(text_of(pkg.controllers[i].image), records.ctrls[i].image);
    }
    ASSERT_EQ(pkg.configurations.size(), records.configs.size());
    for (size_t i = 0; i < records.configs.size(); ++i) {
        SCOPED_TRACE(records.configs[i].name);
        EXPECT_EQ(pkg.configurations[i].name, records.configs[i].name);
        std::vector<std::string> names;
        // Configuration nodes are indices into pkg.nodes and are mapped back to names before the
        // comparison.
        for (uint32_t n : pkg.configurations[i].nodes) names.emplace_back(pkg.nodes[n].name());
        EXPECT_EQ(names, records.configs[i].nodes);
    }
}

// Binary bytes of every value but the line feed, from a fixed seed.
std::string binary_image(uint32_t seed, size_t size) {
    // A xorshift generator with shifts 13, 17 and 5. "seed | 1" keeps the state from being zero,
    // since a zero state would stay zero forever. For seed 0, x starts at 1 and becomes 0x2001,
    // then 0x2001, then 0x42021 after the three steps, so the first byte is 0x21. A byte equal to
    // the line feed is dropped and the loop goes on, so the result has exactly `size` bytes and
    // never a line feed.
    std::string s;
    uint32_t x = seed | 1;
    while (s.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        char c = static_cast<char>(x & 0xFF);
        if (c != '\n') s += c;
    }
    return s;
}

// Four hand-written packages and three generated ones. Both the build test and the extract
// fixed-point test run over all of them.
std::vector<PackageRecords> package_cases() {
    // All 256 byte values except 0x0A, in order: 255 bytes, NUL and 0xFF among them.
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        if (b != '\n') every_byte += static_cast<char>(b);
    // Five characters plus 59 nines make 64 bytes, the longest version text a record holds;
    // ReportsManifestProblems shows that 65 bytes are refused.
    const std::string v64 = "GWCa " + std::string(59, '9');
    // The first case covers comment lines (one empty, one with quotes and a backslash), images
    // holding NUL, 0xFF, a carriage return, ',' and '#', an empty version text, a non-ASCII
    // controller name, and configurations that list nodes out of record order.
    std::vector<PackageRecords> cases = {
        {"format 2, one of everything",
         2,
         {"made by the tests", "", "  indented, with 'quotes' and \"double\" and \\"},
         {{'A', "GWCa", 0x01, 0x00, "GWCa 2.10", "\x00\xFF\xFF\x00\r,#"s},
          {'B', "RLY2b", 0xFF, 0xA0, "", "\r"},
          {'n', "TMP9z", 0x7F, 0x80, v64, every_byte}},
         {{"main", "GWCa", "\xFF"}, {"boot build \u00e9t\u00e9", "GWCa", "\x00"s}},
         {{"basic", {"GWCa"}}, {"all of them", {"TMP9z", "GWCa", "RLY2b"}}}},
        {"format 1, eight-digit addresses",
         1,
         {},
         {{'A', "GWCa", 0x0000001A, 0xFFFFFFFF, "GWCa 2.10", "\xFF\xFF"},
          {'n', "ABC1b", 0x89ABCDEF, 0, "v\tx", "\x00\x00\x00"s}},
         {{"c", "GWCa", binary_image(7, 5000)}},
         {{"q", {"ABC1b"}}}},
        {"format 0, nodes only", 0, {}, {{'B', "ABCDe", 0, 0xFF, "ABCDe 0.1", "\r"}}, {}, {}},
        {"no records at all", 2, {"just a comment"}, {}, {}, {}},
    };
    // Bigger packages from a fixed seed: many nodes, binary images.
    for (uint32_t seed : {11u, 12u, 13u}) {
        // One case per seed: 11, 12 and 13 give formats 2, 0 and 1 through `seed % 3`, so each
        // format gets one large package.
        PackageRecords s;
        s.what = "generated from seed " + std::to_string(seed);
        s.format = static_cast<int>(seed % 3);
        ConfigRecord all{"all", {}};
        for (int i = 0; i < 30; ++i) {
            // A letter from i, a letter from the seed, 'X', and a lower-case letter from i / 26.
            // Seed 11 gives "ALXa" for i = 0 and "BLXb" for i = 27. Every name is three upper-case
            // letters and a lower-case one, and the 30 names of one seed are all different.
            std::string name = {static_cast<char>('A' + i % 26), static_cast<char>('A' + seed % 26),
                                'X', static_cast<char>('a' + i / 26)};
            // The kinds cycle through A, B and n. The addresses 1 to 30 are all different within a
            // seed, and the sub-address is the seed. Image sizes run from 1 to 2814 bytes (1 + 97
            // × 29), each image with its own seed.
            s.nodes.push_back({"ABn"[i % 3], name, static_cast<uint32_t>(i + 1),
                               static_cast<uint32_t>(seed), name + " " + std::to_string(seed),
                               binary_image(seed * 100 + static_cast<uint32_t>(i),
                                            static_cast<size_t>(1 + i * 97))});
            all.nodes.push_back(name);
        }
        // Node 0 is always of kind 'A' (i % 3 == 0), as a controller's node has to be.
        s.ctrls.push_back({"ctrl", s.nodes[0].name, binary_image(seed, 4096)});
        s.configs.push_back(all);
        cases.push_back(s);
    }
    return cases;
}

// ----------------------------------------------------------------- info

TEST(KestroPkgInfo, ExampleAsJson) {
    proc::Result r = kestro_pkg({"info", example, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // json::parse throws on output that is not JSON, which fails the test there.
    const json j = json::parse(r.out);
    const std::string file = proc::read_file(example);
    EXPECT_EQ(j["file"]["path"], example);
    EXPECT_EQ(j["file"]["size"], file.size());
    EXPECT_EQ(j["file"]["sha256"], sha256sum(example));
    EXPECT_EQ(j["valid"], true);
    EXPECT_TRUE(j["problem"].is_null());
    // Without a trusted key the signature object holds the state "not_checked" and nothing else.
    EXPECT_EQ(j["signature"], json({{"state", "not_checked"}}));

    // The records as the updater's parser reads them; the images also lie in
    // examples/images, each with its digest.
    Loaded loaded(file);
    ASSERT_FALSE(loaded.problem);
    const kestro::Package& pkg = loaded.pkg;
    EXPECT_EQ(j["format"], pkg.format_version);
    ASSERT_EQ(j["nodes"].size(), pkg.nodes.size());
    for (size_t i = 0; i < pkg.nodes.size(); ++i) {
        const kestro::Node& n = pkg.nodes[i];
        const json& jn = j["nodes"][i];
        SCOPED_TRACE(std::string(n.name()));
        EXPECT_EQ(jn["kind"], std::string(1, n.kind));
        EXPECT_EQ(jn["name"], n.name());
        // Addresses are shown as hex text in the width of the package's format, the same text a
        // manifest holds.
        EXPECT_EQ(jn["address"], hex_text(n.addr, pkg.format_version));
        EXPECT_EQ(jn["sub_address"], hex_text(n.sub_addr, pkg.format_version));
        EXPECT_EQ(jn["version"], n.target_version);
        EXPECT_EQ(jn["image"]["size"], n.image.size());
        // Each node image also lies as a file named after its node under examples/images. That
        // file must match the parsed image, and the digest is taken from the file.
        const std::string image_file = examples + "/images/" + std::string(n.name()) + ".bin";
        EXPECT_EQ(proc::read_file(image_file), text_of(n.image));
        EXPECT_EQ(jn["image"]["sha256"], sha256sum(image_file));
    }
    ASSERT_EQ(j["controllers"].size(), pkg.controllers.size());
    for (size_t i = 0; i < pkg.controllers.size(); ++i) {
        const kestro::Controller& c = pkg.controllers[i];
        const json& jc = j["controllers"][i];
        EXPECT_EQ(jc["name"], c.name);
        EXPECT_EQ(jc["node"], pkg.node_of(c).name());
        EXPECT_EQ(jc["image"]["size"], c.image.size());
        // Controller digests are computed from the parsed image bytes.
        EXPECT_EQ(jc["image"]["sha256"], sha256_of(text_of(c.image)));
    }
    ASSERT_EQ(j["configurations"].size(), pkg.configurations.size());
    for (size_t i = 0; i < pkg.configurations.size(); ++i) {
        const kestro::Configuration& c = pkg.configurations[i];
        EXPECT_EQ(j["configurations"][i]["name"], c.name);
        std::vector<std::string> names;
        for (uint32_t n : c.nodes) names.emplace_back(pkg.nodes[n].name());
        EXPECT_EQ(j["configurations"][i]["nodes"].get<std::vector<std::string>>(), names);
    }
}

// Shared by the signature tests; each of them skips when this path is not executable.
const char* const minisign = "/usr/bin/minisign";

// Two key pairs in dir, "trusted" and "other" (.pub, .sec), and the example
// package as dir/v21.dax with its signature by "trusted" (v21.dax.minisig)
// and `comment` as the trusted comment; the id of each key as minisign
// writes it in the public key.
void sign_example(const proc::TempDir& dir, const std::string& comment,
                  std::map<std::string, std::string>& id) {
    // Each literal becomes its own std::string name, from which the .pub and .sec paths are
    // formed.
    for (const std::string name : {"trusted", "other"}) {
        proc::Result g = proc::run(
            {minisign, "-G", "-W", "-p", dir.file(name + ".pub"), "-s", dir.file(name + ".sec")});
        ASSERT_EQ(g.status, 0) << g.err;
        const std::string pub = dir.read(name + ".pub");
        const std::string prefix = "untrusted comment: minisign public key ";
        // The public key file must start with this prefix. The key id is the rest of its first
        // line, up to the line feed.
        ASSERT_EQ(pub.rfind(prefix, 0), 0u) << pub;
        id[name] = pub.substr(prefix.size(), pub.find('\n') - prefix.size());
    }
    // The package is copied into `dir` so that the signature can be written beside the copy, as
    // v21.dax.minisig.
    dir.write("v21.dax", proc::read_file(example));
    // "-t" sets the trusted comment that a verified signature reports.
    proc::Result s = proc::run(
        {minisign, "-S", "-m", dir.file("v21.dax"), "-s", dir.file("trusted.sec"), "-t", comment});
    ASSERT_EQ(s.status, 0) << s.err;
}

// With trusted keys, info verifies the signature next to the package and
// shows what it found; a refused signature is exit status 8.
TEST(KestroPkgInfo, SignatureState) {
    if (access(minisign, X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    proc::TempDir dir;
    std::map<std::string, std::string> id;
    const std::string comment = "release 21 for the field";
    // An ASSERT that fails inside sign_example returns only from sign_example; this wrapper stops
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(sign_example(dir, comment, id));
    const std::string pkg = dir.file("v21.dax");

    // "verified" lists the other key first, so a key that does not match, given earlier, does not
    // prevent verification. "refused" names the signature's own key id in its reason. "not
    // checked" gives no key at all.
    struct Case {
        const char* name;
        std::vector<std::string> keys;  // --trusted-key for each
        int status;
        json signature;
    } cases[] = {
        {"verified",
         {"other", "trusted"},
         0,
         {{"state", "verified"}, {"key", id["trusted"]}, {"trusted_comment", comment}}},
        {"refused",
         {"other"},
         8,
         {{"state", "refused"},
          {"key", id["trusted"]},
          {"reason", "unknown key id " + id["trusted"]}}},
        {"not checked", {}, 0, {{"state", "not_checked"}}},
    };
    // The same default options serve every case here. The later part of the test sets their
    // environment.
    proc::Options o;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"info", pkg, "--json"};
        // Each key gets its own "--trusted-key" option, since the option is given once per file.
        for (const std::string& k : c.keys)
            args.insert(args.end(), {"--trusted-key", dir.file(k + ".pub")});
        proc::Result r = kestro_pkg(args, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        const json j = json::parse(r.out);
        EXPECT_EQ(j["signature"], c.signature);
        // The records are shown whatever the signature.
        EXPECT_EQ(j["valid"], true);
        EXPECT_EQ(j["file"]["sha256"], sha256sum(example));
        // Exit status 8 writes the refusal's reason to standard error. Every other case must
        // mention no package signature there at all.
        if (c.status == 8)
            EXPECT_NE(r.err.find("package signature: " + c.signature["reason"].get<std::string>()),
                      std::string::npos)
                << r.err;
        else
            EXPECT_EQ(r.err.find("package signature"), std::string::npos) << r.err;
    }

    // The same keys from KESTRO_TRUSTED_KEYS, and a signature found with --signature.
    const std::string moved = dir.file("elsewhere.minisig");
    // Moving the signature away leaves no v21.dax.minisig beside the package. A run without
    // --signature then finds none, and the signature is refused with status 8.
    ASSERT_EQ(rename((pkg + ".minisig").c_str(), moved.c_str()), 0);
    // KESTRO_TRUSTED_KEYS is a list of public key files separated by ':', the same two keys as in
    // the "verified" case.
    o.env = {{"KESTRO_TRUSTED_KEYS", dir.file("other.pub") + ":" + dir.file("trusted.pub")}};
    proc::Result missing = kestro_pkg({"info", pkg, "--json"}, o);
    EXPECT_EQ(missing.status, 8) << missing.err;
    EXPECT_EQ(json::parse(missing.out)["signature"]["state"], "refused");
    proc::Result r = kestro_pkg({"info", pkg, "--json", "--signature", moved}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["signature"],
              json({{"state", "verified"}, {"key", id["trusted"]}, {"trusted_comment", comment}}));

    // The host's policy file, as kestro_up reads it: its keys (a path from
    // the file's folder), and require_signature without a key; info and
    // check alike. A policy file or key that cannot be used is a file error.
    dir.write("keys.toml", "trusted_keys = [\"trusted.pub\"]\n");
    dir.write("strict.toml", "require_signature = true\n");
    dir.write("typo.toml", "\nrequire_signatures = true\n");
    const std::string required =
        "package signature: signatures are required (require_signature in '" +
        dir.file("strict.toml") + "'), and no trusted key is configured";
    // `env_config` gives the policy file through KESTRO_CONFIG instead of --config. `err` is
    // searched for as a substring after "kestro_pkg: ".
    struct PolicyCase {
        std::vector<std::string> args;
        std::optional<std::string> env_config;
        int status;
        std::string err;  // a line of standard error
    } policy_cases[] = {
        {{"info", pkg, "--signature", moved, "--config", dir.file("keys.toml")},
         std::nullopt,
         0,
         ""},
        {{"check", pkg, "--signature", moved}, dir.file("keys.toml"), 0, ""},
        {{"check", pkg, "--config", dir.file("keys.toml")},
         std::nullopt,
         8,
         "package signature: no signature file '" + pkg + ".minisig'"},
        {{"info", pkg, "--json", "--config", dir.file("strict.toml")}, std::nullopt, 8, required},
        {{"check", pkg}, dir.file("strict.toml"), 8, required},
        {{"check", pkg, "--config", dir.file("typo.toml")},
         std::nullopt,
         2,
         dir.file("typo.toml") + ":2: unknown key 'require_signatures'"},
        {{"info", pkg, "--config", dir.file("none.toml")},
         std::nullopt,
         2,
         "cannot read the policy file '" + dir.file("none.toml") +
             "' (from --config): No such file or directory"},
        {{"info", pkg, "--trusted-key", dir.file("none.pub")},
         std::nullopt,
         2,
         "trusted key: cannot read public key file '" + dir.file("none.pub") + "'"},
    };
    // Every case builds fresh options `po`, so the KESTRO_TRUSTED_KEYS set on `o` above plays no
    // part here.
    for (const PolicyCase& c : policy_cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.env_config ? "KESTRO_CONFIG" : c.args.back()));
        proc::Options po;
        if (c.env_config) po.env = {{"KESTRO_CONFIG", *c.env_config}};
        proc::Result pr = kestro_pkg(c.args, po);
        EXPECT_EQ(pr.status, c.status) << pr.err;
        // An empty `err` means standard error must be empty; otherwise the expected line must
        // appear somewhere in it.
        if (c.err.empty())
            EXPECT_EQ(pr.err, "");
        else
            EXPECT_NE(pr.err.find("kestro_pkg: " + c.err), std::string::npos) << pr.err;
    }
}

// A trusted comment and a policy file's text with escape sequences reach the
// terminal escaped, on standard output and on standard error; the JSON keeps
// the comment as it is.
TEST(KestroPkgInfo, OutsideTextsShownEscaped) {
    // The same path as the global `minisign`, under a local name.
    const char* minisign = "/usr/bin/minisign";
    if (access(minisign, X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    proc::TempDir dir;
    proc::Result g =
        proc::run({minisign, "-G", "-W", "-p", dir.file("k.pub"), "-s", dir.file("k.sec")});
    ASSERT_EQ(g.status, 0) << g.err;
    const std::string pkg = dir.file("v21.dax");
    dir.write("v21.dax", proc::read_file(example));
    // The comment is split into two literals because a hex escape takes every hex digit that
    // follows it: "\x9b2J" in one literal would read the '2' as part of the escape.
    const std::string comment =
        "release 21\x1b]0;owned\x07\x1b[1A\x1b[2K\xc2\x9b"
        "2J";
    proc::Result s = proc::run({minisign, "-S", "-m", pkg, "-s", dir.file("k.sec"), "-t", comment});
    ASSERT_EQ(s.status, 0) << s.err;
    // The same default options for every run below, so the trusted key comes only from the command
    // line.
    const proc::Options o;  // the tests' own environment: no policy file, no trusted key

    // In text output every control byte of the comment, and each byte of the non-ASCII sequence,
    // shows as \xHH in upper-case hex.
    proc::Result text = kestro_pkg({"info", pkg, "--trusted-key", dir.file("k.pub")}, o);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("trusted comment: release 21\\x1B]0;owned\\x07\\x1B[1A\\x1B[2K"
                            "\\xC2\\x9B2J\n"),
              std::string::npos)
        << text.out;
    proc::Result js = kestro_pkg({"info", pkg, "--json", "--trusted-key", dir.file("k.pub")}, o);
    ASSERT_EQ(js.status, 0) << js.err;
    // The JSON keeps the trusted comment byte for byte.
    EXPECT_EQ(json::parse(js.out)["signature"]["trusted_comment"], comment);

    // The TOML escape puts a real escape byte into the "downgrade" value. The refusal must show
    // that value escaped.
    dir.write("bad.toml", "downgrade = \"refuse\\u001b[2J\"\n");
    proc::Result bad = kestro_pkg({"info", pkg, "--config", dir.file("bad.toml")}, o);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("not 'refuse\\x1B[2J'\n"), std::string::npos) << bad.err;
    // No escape byte reaches standard output or standard error in either run.
    for (const std::string* t : {&text.out, &text.err, &bad.out, &bad.err})
        EXPECT_EQ(t->find('\x1b'), std::string::npos) << *t;
}

// info and check read the policy file as kestro_up reads it: what kestro_up
// refuses (exit status 1), they refuse with the same "FILE:LINE: reason"
// and exit status 2, a setting that cannot be used. Among them files nested
// so deep that reading them overflowed the stack.
TEST(KestroPkgInfo, PolicyFileRefusedAsKestroUpRefusesIt) {
    // The two deep cases nest dotted names of 300,000 parts; the refusal names the limit of 32
    // levels.
    proc::TempDir dir;
    dir.write("p.dax", proc::read_file(example));
    struct Case {
        const char* file;
        std::string text;
        std::string reason;  // after "FILE:"
    } cases[] = {
        {"flow.toml", "[serial]\nflow = \"xonxoff\"\n",
         "2: serial.flow 'xonxoff' is not \"rtscts\" or \"none\" (XMODEM's binary data holds the "
         "XON and XOFF bytes)"},
        {"baud.toml", "downgrade = \"refuse\"\n[serial]\nbaud = 1234\n",
         "3: serial.baud 1234 is not a standard rate (1200 to 4000000 baud)"},
        {"deep-name.toml", "[a" + repeated(".a", 300000) + "]\n",
         "1: more than 32 levels of tables and arrays nested in each other"},
        {"deep-key.toml", "\na" + repeated(".a", 300000) + " = 1\n",
         "2: more than 32 levels of tables and arrays nested in each other"},
    };
    // An empty policy file through KESTRO_CONFIG, with KESTRO_TRUSTED_KEYS removed, so only the
    // --config file of each case is read.
    dir.write("k.toml", "");
    proc::Options o;
    o.env = {{"KESTRO_CONFIG", dir.file("k.toml")}};
    o.unset_env = {"KESTRO_TRUSTED_KEYS"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        dir.write(c.file, c.text);
        // Each reason starts with its line number, so the message reads "PATH:LINE: reason".
        const std::string message = dir.file(c.file) + ":" + c.reason;
        // kestro_up gets the file through --config together with the package. It exits with status
        // 1 and writes the message as a line of its own after "Error - ".
        proc::Result up =
            proc::run({KESTRO_UP_PATH, "--config", dir.file(c.file), dir.file("p.dax")}, o);
        EXPECT_EQ(up.status, 1);
        EXPECT_NE(up.err.find("\nError - " + message + "\n"), std::string::npos) << up.err;
        // Both commands give exactly one line on standard error, with status 2 and nothing on
        // standard output.
        for (const char* command : {"info", "check"}) {
            proc::Result r =
                kestro_pkg({command, dir.file("p.dax"), "--config", dir.file(c.file)}, o);
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_EQ(r.err, "kestro_pkg: " + message + "\n") << command;
            EXPECT_EQ(r.out, "") << command;
        }
    }
}

TEST(KestroPkgInfo, TextShowsEveryRecord) {
    proc::Result r = kestro_pkg({"info", example});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Loaded loaded(proc::read_file(example));
    ASSERT_FALSE(loaded.problem);
    // Text labels are padded to a 16-character column, as in "sha256          " followed by the
    // digest. Each line is searched for as a substring, so the order of the wanted lines is not
    // tested.
    std::vector<std::string> wanted = {"sha256          " + sha256sum(example),
                                       "signature       not checked"};
    // For each node: its kind and name, its version text in quotes, and its image size with the
    // image's digest. For each controller: its quoted name, two spaces, and its node.
    for (const kestro::Node& n : loaded.pkg.nodes) {
        wanted.push_back(std::string(1, n.kind) + " " + std::string(n.name()));
        wanted.push_back("version \"" + std::string(n.target_version) + "\"");
        wanted.push_back("image " + std::to_string(n.image.size()) + " bytes  sha256 " +
                         sha256_of(text_of(n.image)));
    }
    for (const kestro::Controller& c : loaded.pkg.controllers)
        wanted.push_back("\"" + std::string(c.name) + "\"  node " +
                         std::string(loaded.pkg.node_of(c).name()));
    for (const std::string& w : wanted) EXPECT_NE(r.out.find(w), std::string::npos) << w;
}

// A package of several MiB: its buffer lies across 2 MiB page boundaries and
// its digests take two threads. Every digest is the one sha256sum computes,
// in record order; read from a pipe, info shows the same; for a package the
// updater refuses, the file's digest is still the whole file's.
TEST(KestroPkgInfo, LargePackageDigests) {
    // Sizes that are not whole MiB (3 MiB + 5, 1 MiB + 17, 2 MiB + 1) place each image at an
    // offset that is not a multiple of a page; the package is over 6 MiB in all.
    const size_t mib = size_t{1} << 20;
    const std::string first = binary_image(21, 3 * mib + 5), second = binary_image(22, mib + 17),
                      ctrl = binary_image(23, 2 * mib + 1);
    // A format 2 package built by hand: an 'A' node, an 'n' node, a controller on the 'A' node,
    // and a configuration of both. binary_image holds no line feed, so no image ends its record
    // early.
    const std::string bytes = "[dax_v2]\nA:GWCa,01,00,GWCa 1.0," + first +
                              "\nn:TMP9z,02,00,TMP9z 2.0," + second + "\nQ:main,GWCa," + ctrl +
                              "\nq:all,GWCa,TMP9z\n";
    proc::TempDir dir;
    dir.write("p.dax", bytes);
    const std::string path = dir.file("p.dax");

    // "--json" comes before the path: an option may stand on either side of the operand.
    proc::Result r = kestro_pkg({"info", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["file"]["size"], bytes.size());
    EXPECT_EQ(j["file"]["sha256"], sha256sum(path));
    ASSERT_EQ(j["nodes"].size(), 2u);
    EXPECT_EQ(j["nodes"][0]["image"]["size"], first.size());
    EXPECT_EQ(j["nodes"][0]["image"]["sha256"], sha256_of(first));
    EXPECT_EQ(j["nodes"][1]["image"]["size"], second.size());
    EXPECT_EQ(j["nodes"][1]["image"]["sha256"], sha256_of(second));
    ASSERT_EQ(j["controllers"].size(), 1u);
    EXPECT_EQ(j["controllers"][0]["image"]["sha256"], sha256_of(ctrl));

    proc::Result text = kestro_pkg({"info", path});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("sha256          " + sha256sum(path) + "\n"), std::string::npos);
    EXPECT_NE(text.out.find("image " + std::to_string(second.size()) + " bytes  sha256 " +
                            sha256_of(second) + "\n"),
              std::string::npos);
    // Text output starts with the file line, its path in the 16-character column.
    const std::string path_line = "file            " + path + "\n";
    ASSERT_EQ(text.out.rfind(path_line, 0), 0u);

    // A record of the letter 'Z' added at the end makes the updater refuse the package (status 1),
    // yet the file digest covers every byte, the junk line included.
    const std::string refused = bytes + "Zjunk\n";
    dir.write("refused.dax", refused);
    proc::Result bad = kestro_pkg({"info", "--json", dir.file("refused.dax")});
    EXPECT_EQ(bad.status, 1);
    const json jb = json::parse(bad.out);
    EXPECT_EQ(jb["valid"], false);
    EXPECT_EQ(jb["file"]["size"], refused.size());
    EXPECT_EQ(jb["file"]["sha256"], sha256_of(refused));
}

// A package the updater refuses: info shows the parser's first problem.
TEST(KestroPkgInfo, BrokenPackages) {
    // `format_known` is false only for the bad header; then "format" is null in the JSON.
    struct Case {
        std::string what, bytes;
        E kind;
        size_t line;
        std::string reason;
        bool format_known;
    } cases[] = {
        {"bad header", "[dax_v7]\n", E::header, 1,
         "header: format 7 is not supported (0, 1 and 2 are)", false},
        {"bad address", "[dax_v2]\n# c\nA:GWCa,1,00,v,img\n", E::node_record, 3,
         "node record: address '1' is not two upper-case hex digits", true},
        {"controller of a B node", "[dax_v2]\nB:RLYb,01,00,v,img\n\nQ:c,RLYb,img\n", E::ctrl_record,
         4,
         "controller record: node 'RLYb' is of kind 'B'; a controller belongs to a node of "
         "kind 'A'",
         true},
        {"no line end", "[dax_v1]\nq:x", E::no_line_end, 2,
         "the record has no line feed: the file ends inside it", true},
    };
    proc::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("p.dax", c.bytes);
        const std::string path = dir.file("p.dax");
        // The expected kind, line and reason are checked against the updater's parser first. The
        // message is then built from the parser's own begin and end offsets.
        Loaded loaded(c.bytes);
        ASSERT_TRUE(loaded.problem);
        const kestro::ParseProblem& p = *loaded.problem;
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.line, c.line);
        EXPECT_EQ(p.reason, c.reason);
        // The same "kestro_pkg: PATH:LINE: offs BEGIN..END: reason" line in JSON mode and in text
        // mode.
        const std::string message = "kestro_pkg: " + path + ":" + std::to_string(p.line) +
                                    ": offs " + std::to_string(p.begin) + ".." +
                                    std::to_string(p.end) + ": " + c.reason + "\n";

        proc::Result r = kestro_pkg({"info", "--json", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        const json j = json::parse(r.out);
        EXPECT_EQ(j["valid"], false);
        EXPECT_EQ(j["file"]["size"], c.bytes.size());
        EXPECT_EQ(j["format"].is_null(), !c.format_known);
        EXPECT_EQ(j["problem"]["line"], c.line);
        EXPECT_EQ(j["problem"]["offset"], p.begin);
        EXPECT_EQ(j["problem"]["end"], p.end);
        EXPECT_EQ(j["problem"]["reason"], c.reason);
        EXPECT_EQ(j["problem"]["refused"], true);
        // A refused package lists no nodes, even when its refusal comes after valid node records.
        EXPECT_TRUE(j["nodes"].empty());

        // Text mode writes nothing to standard output; the problem goes only to standard error.
        proc::Result text = kestro_pkg({"info", path});
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, message);
    }
}

// ---------------------------------------------------------------- check

TEST(KestroPkgCheck, ExampleIsClean) {
    proc::Result r = kestro_pkg({"check", example, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["clean"], true);
    EXPECT_EQ(j["signature"], json({{"state", "not_checked"}}));
    EXPECT_EQ(j["format"], 2);
    // "problems" is an empty array; it is present even when there is nothing to report.
    EXPECT_TRUE(j["problems"].is_array() && j["problems"].empty());
    EXPECT_EQ(j["file"]["sha256"], sha256sum(example));

    proc::Result text = kestro_pkg({"check", example});
    EXPECT_EQ(text.status, 0);
    // Text mode prints a single line: the path followed by ": clean".
    EXPECT_EQ(text.out, example + ": clean\n");
}

// check shows the signature as info does, and a package is clean only when
// check exits with 0: a refused signature (a trusted comment altered after
// signing, a key not trusted) makes it not clean, in JSON and in text.
TEST(KestroPkgCheck, SignatureVerdict) {
    if (access(minisign, X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    proc::TempDir dir;
    std::map<std::string, std::string> id;
    const std::string comment = "release 21 for the field";
    ASSERT_NO_FATAL_FAILURE(sign_example(dir, comment, id));
    const std::string pkg = dir.file("v21.dax");
    // The comment is replaced by one of the same length, so only its signed content changes. The
    // trusted comment's signature then fails while the file's own signature is still valid.
    std::string altered = dir.read("v21.dax.minisig");
    const size_t at = altered.find(comment);
    ASSERT_NE(at, std::string::npos) << altered;
    altered.replace(at, comment.size(), "release 22 for the field");
    dir.write("altered.minisig", altered);
    // Named with --signature only: a file beside the package would be read too.
    ASSERT_EQ(rename(dir.file("v21.dax.minisig").c_str(), dir.file("good.minisig").c_str()), 0);
    // An empty policy file and no KESTRO_TRUSTED_KEYS, so keys come only from each case's
    // arguments.
    dir.write("k.toml", "");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after "check PKG"
        int status;
        json signature;
    } cases[] = {
        {"verified",
         {"--trusted-key", dir.file("trusted.pub"), "--signature", dir.file("good.minisig")},
         0,
         {{"state", "verified"}, {"key", id["trusted"]}, {"trusted_comment", comment}}},
        {"trusted comment altered",
         {"--trusted-key", dir.file("trusted.pub"), "--signature", dir.file("altered.minisig")},
         8,
         {{"state", "refused"},
          {"key", id["trusted"]},
          {"reason", "trusted comment signature invalid (key " + id["trusted"] + ")"}}},
        {"key not trusted",
         {"--trusted-key", dir.file("other.pub"), "--signature", dir.file("good.minisig")},
         8,
         {{"state", "refused"},
          {"key", id["trusted"]},
          {"reason", "unknown key id " + id["trusted"]}}},
        // Refused before a signature was read: no key to name.
        {"no signature file",
         {"--trusted-key", dir.file("trusted.pub"), "--signature", dir.file("none.minisig")},
         8,
         {{"state", "refused"},
          {"reason", "no signature file '" + dir.file("none.minisig") + "'"}}},
        {"no key", {}, 0, {{"state", "not_checked"}}},
    };
    proc::Options o;
    o.env = {{"KESTRO_CONFIG", dir.file("k.toml")}};
    o.unset_env = {"KESTRO_TRUSTED_KEYS"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `args` starts as {"check", pkg, "--json"}, so index 2 is the "--json" that the erase
        // below removes for the text run.
        std::vector<std::string> args = {"check", pkg, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        proc::Result r = kestro_pkg(args, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        const json j = json::parse(r.out);
        EXPECT_EQ(j["signature"], c.signature);
        EXPECT_EQ(j["clean"], c.status == 0);
        EXPECT_TRUE(j["problems"].empty());
        // info shows the same.
        args[0] = "info";
        proc::Result info = kestro_pkg(args, o);
        EXPECT_EQ(info.status, c.status) << info.err;
        EXPECT_EQ(json::parse(info.out)["signature"], c.signature);

        args.erase(args.begin() + 2);  // --json
        args[0] = "check";
        proc::Result text = kestro_pkg(args, o);
        EXPECT_EQ(text.status, c.status) << text.err;
        // The signature's lines come first when one was looked at.
        const std::string lines = c.signature["state"] == "verified"
                                      ? "signature       verified (key " + id["trusted"] +
                                            "), trusted comment: " + comment + "\n  '" +
                                            dir.file("good.minisig") + "' key " + id["trusted"] +
                                            ": counted, trusted comment: " + comment +
                                            "\n  1 of 1 signatures counted, 1 required\n"
                                      : "";
        // Status 0 means clean. Status 8 keeps the problem list empty but ends with the
        // refused-signature verdict, and writes the reason once to standard error.
        if (c.status == 0) {
            EXPECT_EQ(text.out, lines + pkg + ": clean\n");
            EXPECT_EQ(text.err, "");
        } else {
            EXPECT_TRUE(text.out.ends_with(pkg + ": no problems, but the signature is refused\n"))
                << text.out;
            EXPECT_TRUE(text.out.starts_with("signature       refused: ")) << text.out;
            EXPECT_EQ(text.err, "kestro_pkg: package signature: " +
                                    c.signature["reason"].get<std::string>() + "\n");
        }
    }
}

// Every problem, each with its line, offsets, class, whether the updater
// refuses the package for it, and the reason.
TEST(KestroPkgCheck, ListsEveryProblem) {
    const std::string file =
        "[dax_v2]\n"
        "A:GWCa,01,00,GWCa 2.10,img\n"
        "n:TMPc,01,00,v,\n"
        "B:RLYb,1,00,v,img\n"
        "Q:main,RLYb,img\n"
        "q:std,GWCa,LATa\n"
        "A:LATa,05,00,v,x\n";
    proc::TempDir dir;
    dir.write("p.dax", file);
    const std::string path = dir.file("p.dax");
    struct Want {
        size_t line;
        std::string kind;
        bool refused;
        std::string reason;
    } want[] = {
        {3, "node_record", false,
         "node record: node 'TMPc' has the address 01 and sub-address 00 of node 'GWCa' on line "
         "2"},
        {3, "node_record", false, "node record: node 'TMPc' has an empty image"},
        {4, "node_record", true, "node record: address '1' is not two upper-case hex digits"},
        {5, "ctrl_record", true, "controller record: node 'RLYb' is on line 4, which is invalid"},
        {6, "config_record", true,
         "configuration record: node 'LATa' comes after this line (line 7); a record can only "
         "name a node above it"},
    };

    // Status 1 because three of the problems are refused by the updater.
    proc::Result r = kestro_pkg({"check", "--json", path});
    EXPECT_EQ(r.status, 1) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["clean"], false);
    EXPECT_EQ(j["format"], 2);
    EXPECT_EQ(j["file"]["size"], file.size());
    ASSERT_EQ(j["problems"].size(), std::size(want));
    std::string text_lines;
    for (size_t i = 0; i < std::size(want); ++i) {
        const json& p = j["problems"][i];
        SCOPED_TRACE(want[i].reason);
        EXPECT_EQ(p["line"], want[i].line);
        EXPECT_EQ(p["kind"], want[i].kind);
        EXPECT_EQ(p["refused"], want[i].refused);
        EXPECT_EQ(p["reason"], want[i].reason);
        // The offsets are those of the line: its first byte and its line feed.
        size_t begin = 0;
        for (size_t l = 1; l < want[i].line; ++l) begin = file.find('\n', begin) + 1;
        EXPECT_EQ(p["offset"], begin);
        EXPECT_EQ(p["end"], file.find('\n', begin));
        // Problems the updater accepts get the note " (the updater accepts this)" in text mode.
        text_lines += path + ":" + std::to_string(want[i].line) + ": offs " +
                      std::to_string(begin) + ".." + std::to_string(file.find('\n', begin)) + ": " +
                      want[i].reason + (want[i].refused ? "" : " (the updater accepts this)") +
                      "\n";
    }

    proc::Result text = kestro_pkg({"check", path});
    EXPECT_EQ(text.status, 1);
    // The summary counts all problems and the refused ones among them.
    EXPECT_EQ(text.out, text_lines + "5 problems, 3 of them refused by the updater\n");
}

TEST(KestroPkgCheck, BadHeaderLeavesTheFormatUnknown) {
    proc::TempDir dir;
    // The node line would be refused for its address too, yet only the header problem is listed:
    // nothing after a bad header is checked.
    dir.write("p.dax", "[dax_vx]\nA:GWCa,1,00,v,\n");
    proc::Result r = kestro_pkg({"check", "--json", dir.file("p.dax")});
    EXPECT_EQ(r.status, 1);
    const json j = json::parse(r.out);
    EXPECT_TRUE(j["format"].is_null());
    ASSERT_EQ(j["problems"].size(), 1u);
    EXPECT_EQ(j["problems"][0]["kind"], "header");
    EXPECT_EQ(j["problems"][0]["reason"], "header: format 'x' is not a digit");
}

// A package without a controller image: the updater cannot boot the
// controller with it (it refuses it in every mode but the reset). A problem
// of the whole package, placed at the file's end; not reported again when
// the package's only 'Q' line is itself refused.
TEST(KestroPkgCheck, PackageWithoutControllerImage) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> kinds;  // of every problem, in order
    };
    // A 'Q' line that is refused, or that has an empty image, is the only problem of its case;
    // no_controller is added only when there is no 'Q' line at all.
    const std::vector<Case> cases = {
        {"nodes and a configuration",
         "[dax_v2]\nA:GWCa,01,00,v,img\nq:std,GWCa\n",
         {"no_controller"}},
        {"header only", "[dax_v1]\n", {"no_controller"}},
        {"with an empty node image",
         "[dax_v2]\nA:GWCa,01,00,v,\n",
         {"node_record", "no_controller"}},
        {"its Q line refused", "[dax_v2]\nA:GWCa,01,00,v,img\nQ:main,XXXa,img\n", {"ctrl_record"}},
        {"an empty controller image",
         "[dax_v2]\nA:GWCa,01,00,v,img\nQ:main,GWCa,\n",
         {"ctrl_record"}},
    };
    proc::TempDir dir;
    const std::string path = dir.file("p.dax");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("p.dax", c.file);
        proc::Result r = kestro_pkg({"check", "--json", path});
        EXPECT_EQ(r.status, 1) << r.err;
        const json j = json::parse(r.out);
        EXPECT_EQ(j["clean"], false);
        std::vector<std::string> kinds;
        for (const json& p : j["problems"]) kinds.push_back(p["kind"]);
        EXPECT_EQ(kinds, c.kinds);
        // The checks below apply only to cases whose last problem is no_controller.
        if (c.kinds.back() != "no_controller") continue;

        const json& p = j["problems"].back();
        const size_t lines = static_cast<size_t>(std::count(c.file.begin(), c.file.end(), '\n'));
        EXPECT_EQ(p["line"], lines + 1);
        EXPECT_EQ(p["offset"], c.file.size());
        EXPECT_EQ(p["end"], c.file.size());
        EXPECT_EQ(p["refused"], true);
        EXPECT_EQ(p["reason"], "package: no controller image (no 'Q' record)");

        proc::Result text = kestro_pkg({"check", path});
        EXPECT_EQ(text.status, 1);
        const std::string last = path + ":" + std::to_string(lines + 1) + ": offs " +
                                 std::to_string(c.file.size()) + ".." +
                                 std::to_string(c.file.size()) +
                                 ": package: no controller image (no 'Q' record)\n";
        // Only no_controller counts as refused here, because the empty node image is accepted by
        // the updater; hence "1 of them" whatever the number of problems.
        const std::string count = std::to_string(c.kinds.size()) +
                                  (c.kinds.size() == 1 ? " problem" : " problems") +
                                  ", 1 of them refused by the updater\n";
        EXPECT_TRUE(text.out.ends_with(last + count)) << text.out;
    }
}

// ---------------------------------------------------------------- build

// Each manifest builds a package that the updater's parser reads back to
// exactly its records and image bytes, and that check finds clean; one
// without a controller is built with check's warning that it has none.
TEST(KestroPkgBuild, PackagesReadBackToTheirManifest) {
    for (const PackageRecords& want : package_cases()) {
        SCOPED_TRACE(want.what);
        proc::TempDir dir;
        const std::string manifest = write_manifest(dir, want);
        proc::Result r = kestro_pkg({"build", manifest, "-o", dir.file("out.dax")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = dir.read("out.dax");
        const bool has_controller = !want.ctrls.empty();
        // The warning's position is computed from the bytes written: the line after the last line
        // feed, with both offsets at the end of the file.
        const std::string no_controller =
            "kestro_pkg: warning: " + dir.file("out.dax") + ":" +
            std::to_string(std::count(bytes.begin(), bytes.end(), '\n') + 1) + ": offs " +
            std::to_string(bytes.size()) + ".." + std::to_string(bytes.size()) +
            ": package: no controller image (no 'Q' record)\n";
        EXPECT_EQ(r.err, has_controller ? "" : no_controller);
        // Standard output is a single line: the path, the size in bytes, and the digest of the
        // written file.
        EXPECT_EQ(r.out, dir.file("out.dax") + ": " + std::to_string(bytes.size()) +
                             " bytes, sha256 " + sha256sum(dir.file("out.dax")) + "\n");
        // The header is always 9 bytes: "[dax_v" + the digit + "]\n".
        EXPECT_EQ(bytes.substr(0, 9), "[dax_v" + std::to_string(want.format) + "]\n");
        // Each comment line comes out as "# text", or as "#" alone for an empty line, on a line of
        // its own.
        for (const std::string& c : want.comment)
            EXPECT_NE(bytes.find("\n#" + (c.empty() ? "" : " " + c) + "\n"), std::string::npos);

        Loaded loaded(bytes);
        ASSERT_FALSE(loaded.problem) << loaded.problem->reason;
        expect_records(loaded.pkg, want);
        // check finds a package without a controller not clean (status 1), the same problem build
        // warned of.
        EXPECT_EQ(kestro_pkg({"check", dir.file("out.dax")}).status, has_controller ? 0 : 1);
    }
}

// A line feed would end the record: such an image is refused with its file
// and the offset of its first line feed, and nothing is written.
TEST(KestroPkgBuild, RefusesImagesHoldingALineFeed) {
    // `where` gives the offset of the first line feed and, when there are more, how many follow.
    // In "\xFF\x00\r\n\n\n" the first line feed is at offset 3 and two more follow it.
    struct Case {
        std::string image;
        std::string where;
    } cases[] = {
        {"\n", "at offset 0"},
        {"abc\ndef", "at offset 3"},
        {"\xFF\x00\r\n\n\n"s, "at offset 3 (and 2 more)"},
        {std::string(70000, 'x') + "\n", "at offset 70000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        proc::TempDir dir;
        // No label, format 2, no comment, a single 'A' node at address 1, no controller and no
        // configuration.
        PackageRecords want{"", 2, {}, {{'A', "GWCa", 1, 0, "v", c.image}}, {}, {}};
        const std::string manifest = write_manifest(dir, want);
        proc::Result r = kestro_pkg({"build", manifest, "-o", dir.file("out.dax")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kestro_pkg: " + manifest + ":2: node 'GWCa': image '" + dir.path +
                             "/img/node0.bin' holds a line feed " + c.where +
                             ": a line feed ends a package record, so no package can carry this "
                             "image\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.dax")));
    }
    // A controller image too.
    proc::TempDir dir;
    // The controller's image has its line feed at offset 1, behind an acceptable node.
    PackageRecords want{"", 2, {}, {{'A', "GWCa", 1, 0, "v", "ok"}}, {{"boot", "GWCa", "a\nb"}},
                        {}};
    const std::string manifest = write_manifest(dir, want);
    proc::Result r = kestro_pkg({"build", manifest, "-o", dir.file("out.dax")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("controller 'boot': image '" + dir.path +
                         "/img/ctrl0.bin' holds a line feed at offset 1"),
              std::string::npos)
        << r.err;
}

// The trailing numbers are the manifest's line numbers, which the expected messages below quote.
const std::string base_manifest =
    "format = 2\n"                     // 1
    "[[node]]\n"                       // 2
    "kind = \"A\"\n"                   // 3
    "name = \"GWCa\"\n"                // 4
    "address = \"01\"\n"               // 5
    "sub_address = \"00\"\n"           // 6
    "version = \"GWCa 1\"\n"           // 7
    "image = \"a.bin\"\n"              // 8
    "[[node]]\n"                       // 9
    "kind = \"B\"\n"                   // 10
    "name = \"RLYb\"\n"                // 11
    "address = \"02\"\n"               // 12
    "sub_address = \"00\"\n"           // 13
    "version = \"RLYb 1\"\n"           // 14
    "image = \"b.bin\"\n"              // 15
    "[[controller]]\n"                 // 16
    "name = \"main\"\n"                // 17
    "node = \"GWCa\"\n"                // 18
    "image = \"c.bin\"\n"              // 19
    "[[configuration]]\n"              // 20
    "name = \"std\"\n"                 // 21
    "nodes = [\"GWCa\", \"RLYb\"]\n";  // 22

// One change to a good manifest and the problem build reports for it, with
// the manifest's line; some changes spoil more than one record (a node
// renamed is missing where the others name it).
TEST(KestroPkgBuild, ReportsManifestProblems) {
    // `from` is replaced once by `to`, and an empty `to` deletes `from`. `lines` is the number of
    // lines on standard error, one per problem.
    struct Case {
        std::string from, to;
        std::string message;  // after "<manifest>:"
        int lines = 1;        // problems reported in all
    } cases[] = {
        {"format = 2\n", "", "1: no 'format' (0, 1 or 2)"},
        {"format = 2", "format = 3", "1: 'format' must be 0, 1 or 2"},
        {"format = 2", "format = \"2\"", "1: 'format' must be 0, 1 or 2"},
        {"format = 2\n", "format = 2\nnodes = 1\n",
         "2: unknown key 'nodes' (the keys are format, comment, node, controller, "
         "configuration)"},
        {"format = 2\n", "format = 2\ncomment = [\"a\\nb\"]\n",
         "2: a 'comment' line holds a line feed"},
        {"format = 2\n", "format = 2\ncomment = \"one\"\n",
         "2: 'comment' must be an array of lines"},
        {"name = \"GWCa\"", "name = \"GwCa\"",
         "4: node 1: name 'GwCa' is not a node name (three upper-case letters, then a "
         "lower-case letter, or an upper-case letter or digit and a lower-case letter)",
         3},
        {"kind = \"A\"", "kind = \"a\"", "3: node 'GWCa': kind 'a' is not \"A\", \"B\" or \"n\""},
        {"address = \"01\"", "address = \"1\"",
         "5: node 'GWCa': address '1' is not two hex digits (format 2)"},
        {"address = \"01\"", "address = \"00000001\"",
         "5: node 'GWCa': address '00000001' is not two hex digits (format 2)"},
        {"sub_address = \"00\"\nversion = \"GWCa", "sub_address = \"0g\"\nversion = \"GWCa",
         "6: node 'GWCa': sub-address '0g' is not two hex digits (format 2)"},
        {"address = \"01\"", "address = 1",
         "5: node 'GWCa': 'address' must be a string, not an integer"},
        {"version = \"GWCa 1\"", "version = \"GWCa,1\"",
         "7: node 'GWCa': version text holds a ','"},
        {"version = \"GWCa 1\"", "version = \"GWCa\\n1\"",
         "7: node 'GWCa': version text holds a line feed"},
        {"version = \"GWCa 1\"", "version = \"" + std::string(65, 'v') + "\"",
         "7: node 'GWCa': version text is 65 bytes long; a record holds 64 at most"},
        {"image = \"a.bin\"\n", "", "2: node 'GWCa': no 'image'"},
        {"image = \"a.bin\"", "image = \"\"", "8: node 'GWCa': image names no file"},
        {"image = \"a.bin\"", "imgae = \"a.bin\"",
         "8: node 'GWCa': unknown key 'imgae' (the keys are kind, name, address, sub_address, "
         "version, image)",
         2},
        {"name = \"RLYb\"", "name = \"GWCa\"",
         "9: node 'GWCa': the name is taken by the node on line 2", 2},
        {"node = \"GWCa\"", "node = \"RLYb\"",
         "16: controller 'main': node 'RLYb' is of kind 'B'; a controller belongs to a node of "
         "kind 'A'"},
        {"node = \"GWCa\"", "node = \"XYZa\"",
         "16: controller 'main': node 'XYZa' is not in the "
         "manifest"},
        {"name = \"main\"", "name = \"ma,in\"", "17: controller 1: name holds a ','"},
        {"nodes = [\"GWCa\", \"RLYb\"]", "nodes = []",
         "22: configuration 'std': 'nodes' must be an array of one or more node names"},
        {"nodes = [\"GWCa\", \"RLYb\"]", "nodes = [\"GWCa\", \"GWCa\"]",
         "20: configuration 'std': node 'GWCa' is named twice"},
        {"nodes = [\"GWCa\", \"RLYb\"]", "nodes = [\"GWCa\", 7]",
         "22: configuration 'std': 'nodes' holds an integer where a node name belongs"},
        {"nodes = [\"GWCa\", \"RLYb\"]", "nodes = [\"TMPc\"]",
         "20: configuration 'std': node 'TMPc' is not in the manifest"},
        {"[[controller]]", "[controller]",
         "16: 'controller' must be an array of tables: write each record as [[controller]]"},
        {"kind = \"A\"", "kind = \"A", "3: not a TOML file: "},
        // A character outside ASCII where no string holds it.
        {"kind = \"A\"", "kind = \xe3\x81\x82", "3: not a TOML file: "},
        {"kind = \"A\"", "kind = \"\"\"\\\xef\xbb\xb0\"\"\"", "3: not a TOML file: "},
        // Nested too deep for toml++ to take safely: arrays, a table name
        // and a dotted key of 300,000 parts.
        {"nodes = [\"GWCa\", \"RLYb\"]", "nodes = " + std::string(40, '[') + std::string(40, ']'),
         "22: more than 32 levels of tables and arrays nested in each other"},
        {"format = 2\n", "format = 2\n[a" + repeated(".a", 300000) + "]\n",
         "2: more than 32 levels of tables and arrays nested in each other"},
        {"format = 2\n", "format = 2\na" + repeated(".a", 300000) + " = 1\n",
         "2: more than 32 levels of tables and arrays nested in each other"},
    };
    for (const Case& c : cases) {
        // Cases that delete text are traced by what they delete, the others by what they insert.
        SCOPED_TRACE(c.to.empty() ? "no " + c.from : c.to);
        proc::TempDir dir;
        std::string text = base_manifest;
        // Without this check a missing `from` would reach replace with npos, which throws
        // out_of_range.
        ASSERT_NE(text.find(c.from), std::string::npos);
        text.replace(text.find(c.from), c.from.size(), c.to);
        dir.write("m.toml", text);
        // All three images exist and are free of line feeds, so only the change can cause a
        // problem.
        for (const char* image : {"a.bin", "b.bin", "c.bin"}) dir.write(image, "img");
        proc::Result r = kestro_pkg({"build", dir.file("m.toml"), "-o", dir.file("out.dax")});
        EXPECT_EQ(r.status, 1);
        const std::string expected = "kestro_pkg: " + dir.file("m.toml") + ":" + c.message;
        // The message is compared as a prefix, since the parser's text and further problem lines
        // may follow it.
        EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.lines) << r.err;
        // A refused manifest writes no package at all.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.dax")));
    }
    // Without a change the manifest builds.
    proc::TempDir dir;
    // The unchanged base manifest builds, so each case's failure comes from its change alone.
    dir.write("m.toml", base_manifest);
    for (const char* image : {"a.bin", "b.bin", "c.bin"}) dir.write(image, "img");
    EXPECT_EQ(kestro_pkg({"build", dir.file("m.toml"), "-o", dir.file("out.dax")}).status, 0);
}

// Every problem is reported at once; a file that cannot be read makes the
// exit status 2 even next to other problems.
TEST(KestroPkgBuild, ReportsEveryProblemAtOnce) {
    proc::TempDir dir;
    std::string text = base_manifest;
    // Replaces the first match; every `from` used below occurs in the base manifest.
    auto change = [&](const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
    };
    // Three manifest problems and two image problems: a line feed in a.bin and a missing b.bin.
    change("address = \"01\"", "address = \"1\"");
    change("version = \"RLYb 1\"", "version = \"RLYb,1\"");
    change("node = \"GWCa\"", "node = \"RLYb\"");
    dir.write("m.toml", text);
    dir.write("a.bin", "x\ny");
    dir.write("c.bin", "img");
    proc::Result r = kestro_pkg({"build", dir.file("m.toml"), "-o", dir.file("out.dax")});
    // An image that cannot be read makes the status 2, even with manifest problems beside it.
    EXPECT_EQ(r.status, 2);
    const std::string m = "kestro_pkg: " + dir.file("m.toml");
    for (const std::string& line : {
             m + ":5: node 'GWCa': address '1' is not two hex digits (format 2)\n",
             m + ":14: node 'RLYb': version text holds a ','\n",
             m + ":16: controller 'main': node 'RLYb' is of kind 'B'; a controller belongs to a "
                 "node of kind 'A'\n",
             m + ":2: node 'GWCa': image '" + dir.path +
                 "/a.bin' holds a line feed at offset 1: a line feed ends a package record, so no "
                 "package can carry this image\n",
             m + ":9: node 'RLYb': image '" + dir.path +
                 "/b.bin' cannot be read: No such file or directory\n",
         })
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "in:\n" << r.err;
    // Exactly one line per problem: five in all, none counted twice.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;

    // With b.bin present the remaining problems make the status 1.
    dir.write("b.bin", "img");
    EXPECT_EQ(kestro_pkg({"build", dir.file("m.toml"), "-o", dir.file("out.dax")}).status, 1);
}

// What the updater accepts but check reports is built, with a warning; so is
// a package without a controller image (which a reset-only run can use).
TEST(KestroPkgBuild, WarnsOfWhatCheckReports) {
    proc::TempDir dir;
    // GWCa has an empty image, and TMPc shares its address 01 and sub-address 00. Both are
    // accepted by the updater, and there is no controller.
    PackageRecords want{"", 2, {}, {{'A', "GWCa", 1, 0, "v", ""}, {'n', "TMPc", 1, 0, "v", "x"}},
                        {}, {}};
    const std::string manifest = write_manifest(dir, want);
    proc::Result r = kestro_pkg({"build", manifest, "-o", dir.file("out.dax")});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string out = dir.file("out.dax");
    const std::string bytes = dir.read("out.dax");
    // The offsets of a record's line: its first byte, and its line feed.
    auto offs = [&](const std::string& record) {
        const size_t begin = bytes.find(record);
        return "offs " + std::to_string(begin) + ".." + std::to_string(bytes.find('\n', begin));
    };
    EXPECT_EQ(r.err, "kestro_pkg: warning: " + out + ":2: " + offs("A:GWCa") +
                         ": node record: node 'GWCa' has an empty image\n"
                         "kestro_pkg: warning: " +
                         out + ":3: " + offs("n:TMPc") +
                         ": node record: node 'TMPc' has the address 01 and sub-address 00 of "
                         "node 'GWCa' on line 2\n"
                         "kestro_pkg: warning: " +
                         out + ":4: offs " + std::to_string(bytes.size()) + ".." +
                         std::to_string(bytes.size()) +
                         ": package: no controller image (no 'Q' record)\n");
    Loaded loaded(dir.read("out.dax"));
    ASSERT_FALSE(loaded.problem);
    expect_records(loaded.pkg, want);
}

// The package is written through a temporary file in its folder, which does
// not stay behind; an existing package is replaced, and one that cannot be
// written leaves the folder as it was.
TEST(KestroPkgBuild, WritesThroughATemporaryFile) {
    proc::TempDir dir;
    PackageRecords want{"", 2, {}, {{'A', "GWCa", 1, 0, "v", "image"}}, {}, {}};
    const std::string manifest = write_manifest(dir, want);
    std::filesystem::create_directories(dir.file("out"));
    dir.write("out/p.dax", "old content");
    // The listing includes the old out/p.dax, so after a success it must be the same set of names:
    // the file was replaced and no temporary file is left behind.
    const auto before = files_in(dir.path);

    proc::Result r = kestro_pkg({"build", manifest, "-o", dir.file("out/p.dax")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir.path), before) << "no temporary file stays";
    Loaded loaded(dir.read("out/p.dax"));
    ASSERT_FALSE(loaded.problem);
    expect_records(loaded.pkg, want);
    struct stat st;
    ASSERT_EQ(stat(dir.file("out/p.dax").c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and restored at once. The
    // package must have mode 0666 less that mask; under a mask of 022 that is 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // A folder that does not exist, a folder where the package should be,
    // and a FIFO that nothing reads (refused at once, not waited for).
    ASSERT_EQ(mkfifo(dir.file("out/fifo").c_str(), 0600), 0);
    // files_in does not list the FIFO. Comparing with this listing after each failure shows that
    // the failing build left no file in the folders.
    const auto with_fifo = files_in(dir.path);
    const std::pair<std::string, std::string> failures[] = {
        {dir.file("missing/p.dax"), "No such file or directory"},
        {dir.file("out"), "Is a directory"},
        {dir.file("out/fifo"), "a FIFO without a reader"}};
    // Each target fails with status 2 and the system's reason, except the FIFO, which gets a
    // reason of its own.
    for (const auto& [target, reason] : failures) {
        proc::Result bad = kestro_pkg({"build", manifest, "-o", target});
        EXPECT_EQ(bad.status, 2) << target;
        EXPECT_NE(bad.err.find("kestro_pkg: cannot write '" + target + "': " + reason + "\n"),
                  std::string::npos)
            << bad.err;
        EXPECT_EQ(files_in(dir.path), with_fifo) << target;
    }

    // Through a link: the file it names is replaced, and the link stays.
    dir.write("out/p.dax", "old content");
    // The link is relative to its folder and points at out/p.dax. A build through it replaces the
    // file it names and leaves the link itself a link.
    std::filesystem::create_symlink("out/p.dax", dir.file("latest.dax"));
    r = kestro_pkg({"build", manifest, "-o", dir.file("latest.dax")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("latest.dax")));
    Loaded relinked(dir.read("out/p.dax"));
    ASSERT_FALSE(relinked.problem);
    expect_records(relinked.pkg, want);
}

// Images come only from within the manifest's folder: an absolute path, a
// path that leads out by "..", a symbolic link (to a file or a folder) that
// leads out are problems of their line unless --allow-outside; a path or a
// link that stays within is taken either way. The manifest is named by its
// absolute path and, from its own folder, by its bare name.
TEST(KestroPkgBuild, TakesImagesOnlyFromWithinTheManifestsFolder) {
    proc::TempDir dir;
    // The refusals name the resolved path, so the expected text uses the canonical form of the
    // temporary folder, whose path may itself pass through a link.
    const std::string base = std::filesystem::canonical(dir.path).string();
    std::filesystem::create_directories(dir.file("proj/images"));
    dir.write("proj/images/in.bin", "inside");
    dir.write("outside.bin", "outside");
    // From proj/images, "../../outside.bin" resolves to the file outside proj; the next link
    // resolves to images/in.bin inside proj.
    std::filesystem::create_symlink("../../outside.bin", dir.file("proj/images/out-link.bin"));
    std::filesystem::create_symlink("images/in.bin", dir.file("proj/in-link.bin"));
    // proj/up is a link back to the temporary folder, so "up/outside.bin" leads out through a link
    // to a folder.
    std::filesystem::create_symlink(dir.path, dir.file("proj/up"));

    struct Case {
        std::string image;
        std::string bytes;  // the image's content
        std::string why;    // empty: taken without --allow-outside
    } cases[] = {
        {"images/in.bin", "inside", ""},
        {"images/../images/in.bin", "inside", ""},
        {"../proj/images/in.bin", "inside", ""},
        {"in-link.bin", "inside", ""},
        {dir.file("outside.bin"), "outside", "is an absolute path"},
        {dir.file("proj/images/in.bin"), "inside", "is an absolute path"},
        {"../outside.bin", "outside",
         "leads out of the manifest's folder, to '" + base + "/outside.bin'"},
        {"images/out-link.bin", "outside",
         "leads out of the manifest's folder, to '" + base + "/outside.bin'"},
        {"up/outside.bin", "outside",
         "leads out of the manifest's folder, to '" + base + "/outside.bin'"},
    };
    for (const Case& c : cases) {
        // Every case runs with and without --allow-outside, and with the manifest named by its
        // absolute path or, from proj as the working folder, by its bare name.
        for (bool allow : {false, true}) {
            for (bool relative : {false, true}) {
                SCOPED_TRACE(c.image + (allow ? " --allow-outside" : "") +
                             (relative ? " (m.toml)" : ""));
                PackageRecords want{"", 2, {}, {{'A', "GWCa", 1, 0, "v", c.bytes}}, {}, {}};
                dir.write("proj/m.toml",
                          "format = 2\n[[node]]\nkind = \"A\"\nname = \"GWCa\"\n"
                          "address = \"01\"\nsub_address = \"00\"\n"
                          "version = \"v\"\nimage = " +
                              toml(c.image) + "\n");
                const std::string manifest = relative ? "m.toml" : dir.file("proj/m.toml");
                std::vector<std::string> args = {"build", manifest, "-o", dir.file("out.dax")};
                if (allow) args.push_back("--allow-outside");
                proc::Options opts;
                if (relative) opts.cwd = dir.file("proj");
                // Removed before each run so that the exists check below sees this run's output
                // only.
                std::filesystem::remove(dir.file("out.dax"));
                proc::Result r = kestro_pkg(args, opts);
                if (allow || c.why.empty()) {
                    ASSERT_EQ(r.status, 0) << r.err;
                    Loaded loaded(dir.read("out.dax"));
                    ASSERT_FALSE(loaded.problem);
                    expect_records(loaded.pkg, want);
                } else {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.err, "kestro_pkg: " + manifest + ":2: node 'GWCa': image '" +
                                         c.image + "' " + c.why +
                                         "; build takes images only from within the manifest's "
                                         "folder (--allow-outside takes it all the same)\n");
                    EXPECT_FALSE(std::filesystem::exists(dir.file("out.dax")));
                }
            }
        }
    }
    // A controller image is held to the same folder.
    dir.write("proj/c.toml",
              "format = 2\n[[node]]\nkind = \"A\"\nname = \"GWCa\"\naddress = \"01\"\n"
              "sub_address = \"00\"\nversion = \"v\"\nimage = \"images/in.bin\"\n"
              "[[controller]]\nname = \"main\"\nnode = \"GWCa\"\nimage = \"../outside.bin\"\n");
    proc::Result r = kestro_pkg({"build", dir.file("proj/c.toml"), "-o", dir.file("c.dax")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestro_pkg: " + dir.file("proj/c.toml") +
                         ":9: controller 'main': image '../outside.bin' leads out of the "
                         "manifest's folder, to '" +
                         base +
                         "/outside.bin'; build takes images only from within the manifest's "
                         "folder (--allow-outside takes it all the same)\n");
}

// -------------------------------------------------------------- extract

// The example's manifest and images are what extract writes, and they build
// the example byte for byte.
TEST(KestroPkgExtract, ExampleManifestAndImagesAreTheExtractedOnes) {
    proc::TempDir dir;
    proc::Result x = kestro_pkg({"extract", example, "-d", dir.file("x")});
    ASSERT_EQ(x.status, 0) << x.err;
    // One manifest, named after the package, and one image file per node and controller: 4 + 2 =
    // 6.
    EXPECT_EQ(x.out, dir.file("x") +
                         "/v21.toml: 4 nodes, 2 controllers, 2 configurations, 6 "
                         "image files\n");
    const auto files = files_in(dir.file("x"));
    // Seven files: the manifest and the six images. Each must equal the file of the same relative
    // name in examples.
    ASSERT_EQ(files.size(), 7u);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        EXPECT_EQ(dir.read("x/" + f), proc::read_file(examples + "/" + f));
    }

    proc::Result b = kestro_pkg({"build", examples + "/v21.toml", "-o", dir.file("v21.dax")});
    ASSERT_EQ(b.status, 0) << b.err;
    // Building the example's manifest gives the example package byte for byte.
    EXPECT_EQ(dir.read("v21.dax"), proc::read_file(example));
}

// For a package that build wrote, extract then build gives the same bytes;
// and a second extract the same manifest and images.
TEST(KestroPkgExtract, ExtractThenBuildIsAFixedPoint) {
    for (const PackageRecords& want : package_cases()) {
        SCOPED_TRACE(want.what);
        proc::TempDir dir;
        const std::string manifest = write_manifest(dir, want);
        ASSERT_EQ(kestro_pkg({"build", manifest, "-o", dir.file("a.dax")}).status, 0);
        proc::Result x = kestro_pkg({"extract", dir.file("a.dax"), "-d", dir.file("x")});
        ASSERT_EQ(x.status, 0) << x.err;
        // The manifest takes its name from the package file, so a.dax gives x/a.toml.
        proc::Result b = kestro_pkg({"build", dir.file("x/a.toml"), "-o", dir.file("b.dax")});
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(dir.read("b.dax"), dir.read("a.dax"));

        ASSERT_EQ(kestro_pkg({"extract", dir.file("b.dax"), "-d", dir.file("y")}).status, 0);
        // The manifest extracted from b.dax equals the one from a.dax: its text does not depend on
        // the package's file name.
        EXPECT_EQ(dir.read("y/b.toml"), dir.read("x/a.toml"));
        const auto images = files_in(dir.file("x/images"));
        // One image file per node and per controller; configurations have none.
        EXPECT_EQ(images.size(), want.nodes.size() + want.ctrls.size());
        EXPECT_EQ(files_in(dir.file("y/images")), images);
        for (const std::string& f : images)
            EXPECT_EQ(dir.read("y/images/" + f), dir.read("x/images/" + f)) << f;
    }
}

// Packages laid out otherwise (comments between records, blank lines, a
// carriage return after the header, records out of the usual order) come
// back with the same records and image bytes.
TEST(KestroPkgExtract, OtherLayoutsKeepTheirRecords) {
    const std::string files[] = {
        "[dax_v2]\r\n"
        "\n  # a comment\n"
        "A:GWCa,01,00,GWCa 2.10,\x00\xFF\r\n"
        "Q:main,GWCa,ctrl\n"
        "   n:TMPc,02,04,v,#not a comment\n"
        "q:std,TMPc,GWCa\n"
        "B:RLYb,03,00,,\n"
        "Q:a/b,GWCa,x\n"
        "Q:a_b,GWCa,y\n"
        "Q:,GWCa,z\n"
        "# the end"s,
        "[dax_v0]X"
        "A:GWCa,01,00,v\x00ignored,image\n"s,
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file.substr(0, 20));
        proc::TempDir dir;
        dir.write("p.dax", file);
        proc::Result x = kestro_pkg({"extract", dir.file("p.dax"), "-d", dir.file("x")});
        ASSERT_EQ(x.status, 0) << x.err;
        ASSERT_EQ(kestro_pkg({"build", dir.file("x/p.toml"), "-o", dir.file("q.dax")}).status, 0);
        // Parsed records are compared, not bytes, because build lays the package out in its own
        // way.
        Loaded before(file), after(dir.read("q.dax"));
        ASSERT_FALSE(before.problem);
        ASSERT_FALSE(after.problem);
        const kestro::Package& a = before.pkg;
        const kestro::Package& b = after.pkg;
        EXPECT_EQ(a.format_version, b.format_version);
        ASSERT_EQ(a.nodes.size(), b.nodes.size());
        for (size_t i = 0; i < a.nodes.size(); ++i) {
            EXPECT_EQ(a.nodes[i].kind, b.nodes[i].kind);
            EXPECT_EQ(a.nodes[i].name(), b.nodes[i].name());
            EXPECT_EQ(a.nodes[i].addr, b.nodes[i].addr);
            EXPECT_EQ(a.nodes[i].sub_addr, b.nodes[i].sub_addr);
            EXPECT_EQ(a.nodes[i].target_version, b.nodes[i].target_version);
            EXPECT_EQ(text_of(a.nodes[i].image), text_of(b.nodes[i].image));
        }
        ASSERT_EQ(a.controllers.size(), b.controllers.size());
        for (size_t i = 0; i < a.controllers.size(); ++i) {
            EXPECT_EQ(a.controllers[i].name, b.controllers[i].name);
            EXPECT_EQ(a.controllers[i].node, b.controllers[i].node);
            EXPECT_EQ(text_of(a.controllers[i].image), text_of(b.controllers[i].image));
        }
        ASSERT_EQ(a.configurations.size(), b.configurations.size());
        for (size_t i = 0; i < a.configurations.size(); ++i) {
            EXPECT_EQ(a.configurations[i].name, b.configurations[i].name);
            EXPECT_EQ(a.configurations[i].nodes, b.configurations[i].nodes);
        }
    }
}

// Names and version texts holding NUL bytes and other control characters:
// the updater reads such a text up to its NUL, but the record carries all
// of it up to its ','. Extract writes the whole text (with TOML escapes) and
// build gives back the package byte for byte.
TEST(KestroPkgExtract, TextsWithNulAndControlBytesComeBackWhole) {
    struct Case {
        std::string what, bytes;
        std::string
            read_as;  // the first controller's or configuration's name as the updater reads it
        std::string escaped;  // in the manifest
    } cases[] = {
        {"controller name with a NUL", "[dax_v2]\nA:GWCa,01,00,v,x\nQ:main\x00old,GWCa,img\n"s,
         "main", "name = \"main\\u0000old\""},
        {"controller name that is only a NUL", "[dax_v2]\nA:GWCa,01,00,v,x\nQ:\x00,GWCa,img\n"s, "",
         "name = \"\\u0000\""},
        {"controller name of control bytes",
         "[dax_v2]\nA:GWCa,01,00,v,x\nQ:\x01\x1b[31m\x7f\r\t\x00\x02,GWCa,img\n"s,
         "\x01\x1b[31m\x7f\r\t", "name = \"\\u0001\\u001B[31m\\u007F\\r\\t\\u0000\\u0002\""},
        {"configuration name with a NUL",
         "[dax_v1]\nA:GWCa,00000001,00000000,v,x\nq:basic\x00\x00 2,GWCa\n"s, "basic",
         "name = \"basic\\u0000\\u0000 2\""},
        {"version text with a NUL",
         "[dax_v0]\n# made by hand\nB:RLYb,01,00,RLYb 1.0\x00"
         "build 7,\x00\xff\n"s,
         "", "version = \"RLYb 1.0\\u0000build 7\""},
        {"two controllers with NULs",
         "[dax_v2]\nA:GWCa,01,00,v,x\nQ:a\x00x,GWCa,1\nQ:b\x00x,GWCa,2\n"s, "a",
         "name = \"b\\u0000x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc::TempDir dir;
        dir.write("p.dax", c.bytes);
        Loaded original(c.bytes);
        ASSERT_FALSE(original.problem) << original.problem->reason;
        // The name is checked only where the package has a controller or a configuration.
        if (!original.pkg.controllers.empty()) {
            EXPECT_EQ(original.pkg.controllers[0].name, c.read_as);
        }
        if (!original.pkg.configurations.empty()) {
            EXPECT_EQ(original.pkg.configurations[0].name, c.read_as);
        }

        proc::Result x = kestro_pkg({"extract", dir.file("p.dax"), "-d", dir.file("x")});
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_NE(dir.read("x/p.toml").find(c.escaped + "\n"), std::string::npos)
            << dir.read("x/p.toml");
        proc::Result b = kestro_pkg({"build", dir.file("x/p.toml"), "-o", dir.file("q.dax")});
        ASSERT_EQ(b.status, 0) << b.err;
        // build gives back the original bytes exactly, NULs and control bytes included.
        EXPECT_EQ(dir.read("q.dax"), c.bytes);
    }
}

// A folder that holds anything is not written into without --force; with it
// the files of the same names are replaced and the others stay.
TEST(KestroPkgExtract, RefusesAFolderThatIsNotEmptyUnlessForced) {
    struct Case {
        std::string what;
        // A path ending in '/' stands for a folder only. parent_path of "x/images/" is "x/images",
        // so the folder is created and no file is written into it.
        std::vector<std::string> files;  // in the folder before
        bool force;
        int status;
    } cases[] = {
        {"an empty folder", {}, false, 0},
        {"an empty folder, forced", {}, true, 0},
        {"a file of its own", {"notes.txt"}, false, 2},
        {"a file of its own, forced", {"notes.txt"}, true, 0},
        {"an earlier extract", {"v21.toml", "images/GWCa.bin"}, false, 2},
        {"an earlier extract, forced", {"v21.toml", "images/GWCa.bin"}, true, 0},
        {"an empty folder inside", {"images/"}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc::TempDir dir;
        std::filesystem::create_directories(dir.file("x"));
        for (const std::string& f : c.files) {
            std::filesystem::create_directories(
                std::filesystem::path(dir.file("x/" + f)).parent_path());
            if (f.back() != '/') dir.write("x/" + f, "old " + f);
        }
        // On a refusal the folder keeps exactly these files and their old contents.
        const auto before = files_in(dir.file("x"));
        std::vector<std::string> args = {"extract", example, "-d", dir.file("x")};
        if (c.force) args.push_back("--force");
        proc::Result r = kestro_pkg(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
            // The refusal names the folder and the --force option, and writes nothing to standard
            // output.
            EXPECT_EQ(r.err, "kestro_pkg: cannot write into '" + dir.file("x") +
                                 "': the folder is not empty (--force writes into it all the "
                                 "same)\n");
            EXPECT_EQ(files_in(dir.file("x")), before);
            for (const std::string& f : before) EXPECT_EQ(dir.read("x/" + f), "old " + f);
            continue;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir.read("x/v21.toml"), proc::read_file(examples + "/v21.toml"));
        EXPECT_EQ(dir.read("x/images/GWCa.bin"), proc::read_file(examples + "/images/GWCa.bin"));
        // Forcing replaces only the files of the same names, so the folder's own notes.txt keeps
        // its old content.
        if (std::count(c.files.begin(), c.files.end(), "notes.txt")) {
            EXPECT_EQ(dir.read("x/notes.txt"), "old notes.txt");
        }
    }
}

TEST(KestroPkgExtract, Refusals) {
    struct Case {
        std::string what, bytes;
        int status;
        std::string message;  // %s: the package's path
    } cases[] = {
        {"invalid package", "[dax_v2]\nA:GWCa,1,00,v,\n", 1,
         "kestro_pkg: %s:2: offs 9..23: node record: address '1' is not two upper-case hex "
         "digits\n"},
        {"version that is not UTF-8", "[dax_v2]\nA:GWCa,01,00,v\xFF,x\n", 1,
         "kestro_pkg: %s: the version text of node 'GWCa' is not UTF-8 text, which a TOML "
         "manifest cannot hold\n"},
        {"controller name that is not UTF-8", "[dax_v2]\nA:GWCa,01,00,v,x\nQ:\xC3(,GWCa,x\n", 1,
         "kestro_pkg: %s: the name of controller 1 is not UTF-8 text, which a TOML manifest "
         "cannot hold\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc::TempDir dir;
        dir.write("p.dax", c.bytes);
        proc::Result r = kestro_pkg({"extract", dir.file("p.dax"), "-d", dir.file("x")});
        EXPECT_EQ(r.status, c.status);
        std::string message = c.message;
        // The package's path replaces the first "%s".
        message.replace(message.find("%s"), 2, dir.file("p.dax"));
        EXPECT_EQ(r.err, message);
        // On a refusal the target folder is not even created.
        EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
    }
}

// ------------------------------------------------- help and exit statuses

TEST(KestroPkg, ExitStatuses) {
    proc::TempDir dir;
    dir.write("bad.dax", "[dax_v2]\nZ\n");
    dir.write("m.toml", "format = 2\n");
    dir.write("file", "x");
    const std::string missing = dir.file("missing");
    struct Case {
        std::vector<std::string> args;
        // Statuses shown here: 0 success, 1 a refused package or manifest, 2 a file that cannot be
        // read or written, 64 a refused command line. The case order matters: the first extract
        // into x makes the folder non-empty for the later cases.
        int status;
    } cases[] = {
        {{"info", example}, 0},
        {{"check", example}, 0},
        {{"build", dir.file("m.toml"), "-o", dir.file("empty.dax")}, 0},
        {{"build", dir.file("m.toml"), "--output=" + dir.file("empty2.dax")}, 0},
        {{"extract", example, "--dir", dir.file("x")}, 0},
        {{"info", dir.file("bad.dax")}, 1},
        {{"check", dir.file("bad.dax"), "--json"}, 1},
        {{"extract", dir.file("bad.dax"), "-d", dir.file("y")}, 1},
        {{"build", dir.file("bad.dax"), "-o", dir.file("z.dax")}, 1},
        {{"info", missing}, 2},
        {{"check", dir.path}, 2},
        {{"build", missing, "-o", dir.file("z.dax")}, 2},
        {{"extract", missing, "-d", dir.file("y")}, 2},
        {{"extract", example, "-d", dir.file("file")}, 2},
        {{"extract", example, "-d", dir.file("x")}, 2},  // written above
        {{"extract", example, "-d", dir.file("x"), "--force"}, 0},
        {{}, 64},
        {{"pack", example}, 64},
        {{"info"}, 64},
        {{"info", example, example}, 64},
        {{"info", example, "--yaml"}, 64},
        {{"build", dir.file("m.toml")}, 64},
        {{"build", dir.file("m.toml"), "-o"}, 64},
        {{"build", dir.file("m.toml"), "--json", "-o", dir.file("z.dax")}, 64},
        {{"extract", example}, 64},
        {{"info", example, "--force"}, 64},
        {{"extract", example, "-d", dir.file("y"), "--allow-outside"}, 64},
        {{"build", dir.file("m.toml"), "-o", dir.file("z.dax"), "--force"}, 64},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        proc::Result r = kestro_pkg(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // A refused command line points to "--help" on standard error and writes nothing to
        // standard output.
        if (c.status == 64) {
            EXPECT_NE(r.err.find("--help'."), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
        // A status of 2 always comes with a message containing "cannot ".
        if (c.status == 2) {
            EXPECT_NE(r.err.find("cannot "), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(dir.read("empty.dax"), "[dax_v2]\n");
}

// Standard output is checked as any file is: a full device and a closed
// descriptor make status 2 with a message, for a short text, for a long one
// that fails while it is written, and after a package or manifest was
// written. Nothing meant for standard output ends up in a written file.
TEST(KestroPkg, StandardOutputThatCannotBeWritten) {
    proc::TempDir dir;
    // Two thousand 'Z' lines give check a long problem list, so its write fails in the middle
    // rather than at the start.
    std::string many_problems = "[dax_v2]\n";
    for (int i = 0; i < 2000; ++i) many_problems += "Z:line " + std::to_string(i) + "\n";
    dir.write("many.dax", many_problems);
    const std::string manifest = examples + "/v21.toml";

    struct Case {
        std::vector<std::string> args;
        std::string written;  // a file the command writes; empty: none
    } cases[] = {
        {{"info", example, "--json"}, ""},
        {{"info", example}, ""},
        {{"check", example}, ""},
        {{"check", example, "--json"}, ""},
        {{"check", dir.file("many.dax")}, ""},  // status 1 otherwise
        {{"--help"}, ""},
        {{"build", "--help"}, ""},
        {{"build", manifest, "-o", dir.file("out.dax")}, "out.dax"},
        {{"extract", example, "-d", dir.file("x"), "--force"}, "x/v21.toml"},
    };
    struct Target {
        std::string redirect, reason;
    } targets[] = {
        {"> /dev/full", "No space left on device"},
        {">&-", "Bad file descriptor"},
    };
    for (const Target& t : targets) {
        for (const Case& c : cases) {
            std::string line;
            for (const auto& a : c.args) line += a + " ";
            SCOPED_TRACE(line + t.redirect);
            // The shell's $0 is the program and "$@" its arguments. exec replaces the shell, so
            // the status seen is the program's own, with standard output redirected to the full
            // device or closed.
            std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + t.redirect,
                                             KESTRO_PKG_PATH};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            proc::Result r = proc::run(argv);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("kestro_pkg: cannot write standard output: " + t.reason + "\n"),
                      std::string::npos)
                << r.err;
            // The package is still written whole and equal to the example (the manifest is the
            // example's), and no text meant for standard output ends up in it.
            if (c.written == "out.dax") {
                EXPECT_EQ(dir.read("out.dax"), proc::read_file(example));
            }
            if (c.written == "x/v21.toml") {
                EXPECT_EQ(dir.read("x/v21.toml"), proc::read_file(manifest));
            }
        }
    }
    // Standard output that takes the text: the same commands succeed.
    EXPECT_EQ(kestro_pkg({"info", example, "--json"}).status, 0);
}

TEST(KestroPkg, HelpForTheProgramAndEachCommand) {
    proc::Result all = kestro_pkg({"--help"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    // The program's help names all four commands and lists the exit statuses 0, 1, 2, 8 and 64,
    // each on its own indented line.
    for (const char* text : {"info PKG", "check PKG", "build MANIFEST -o PKG", "extract PKG -d DIR",
                             "\n  0 ", "\n  1 ", "\n  2 ", "\n  8 ", "\n  64 "})
        EXPECT_NE(all.out.find(text), std::string::npos) << text;

    struct Case {
        std::string command, usage;
    } cases[] = {
        {"info",
         "usage: kestro_pkg info PKG [--json] [--trusted-key FILE]... [--signature FILE]...\n"},
        {"check",
         "usage: kestro_pkg check PKG [--json] [--trusted-key FILE]... [--signature FILE]...\n"},
        {"build", "usage: kestro_pkg build MANIFEST -o PKG [--allow-outside]\n"},
        {"extract", "usage: kestro_pkg extract PKG -d DIR [--force]\n"},
    };
    std::set<std::string> texts;
    for (const Case& c : cases) {
        proc::Result r = kestro_pkg({c.command, "--help"});
        EXPECT_EQ(r.status, 0) << c.command;
        EXPECT_EQ(r.out.substr(0, c.usage.size()), c.usage);
        EXPECT_NE(r.out.find("exit status: 0 "), std::string::npos) << c.command;
        // -h after the operand gives exactly the same help text as "--help".
        EXPECT_EQ(kestro_pkg({c.command, example, "-h"}).out, r.out) << "-h anywhere";
        texts.insert(r.out);
    }
    // Four different texts: no two commands share a help text.
    EXPECT_EQ(texts.size(), std::size(cases));
}

}  // namespace
