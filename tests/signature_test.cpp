// Package signatures: key pairs and signatures made by the real minisign
// tool, read and checked by trust/minisign.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "trust/minisign.h"

namespace {

using kestro::PublicKey;
using kestro::SignatureAlgorithm;
using kestro::SignatureError;
using Kind = SignatureError::Kind;

// 16 << 20 is 16,777,216 bytes. The chunk cases below are sized from it: 2 * hash_chunk + 77 spans
// three chunks, the last one 77 bytes long, and offsets hash_chunk - 1 and hash_chunk sit on
// either side of the first chunk's end.
constexpr size_t hash_chunk = size_t{16} << 20;  // the verifier hashes in chunks of this size

// Views the string's own bytes without copying, so the span is valid only while `s` lives and is
// not resized. Each verify call below builds a fresh span after any edit to the package.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Pseudo-random bytes with every byte value, line feeds included.
std::string package_of(size_t n) {
    std::string s(n, '\0');
    // The seed depends only on n, so the same size always gives the same bytes.
    // ChangedPackageIsRefused relies on this when it signs once per size and reuses that signature
    // for a package rebuilt with package_of.
    uint32_t x = static_cast<uint32_t>(n) * 2654435761u + 7;
    for (auto& c : s) {
        x = x * 1103515245 + 12345;
        // The char conversion keeps bits 16 to 23 of the state, so over a long package all 256
        // byte values turn up, '\n' and '\0' among them.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The program's path from PATH; empty when it is not there.
std::string find_program(const std::string& name) {
    const char* path = getenv("PATH");
    // With PATH unset, only these two folders are searched.
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // With no colon left, the whole remainder is consumed and the loop ends after this entry.
        // Otherwise the colon is dropped too, so "a::b" yields "a", "" and "b" in turn.
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
        // An empty PATH entry stands for the current folder, as POSIX shells treat it.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        // The first executable match wins, so PATH order decides which minisign the tests run.
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Splits on '\n' only, so a "\r\n" file gives lines that still end in '\r'. A final '\n' adds no
// empty last line: "x\ny\n" and "x\ny" both give {"x", "y"}, "x\n\n" gives {"x", ""}, and "" gives
// no lines at all.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // After the last line, end may be text.size(), so start goes one past the end and the loop
        // stops.
        start = end + 1;
    }
    return lines;
}

// Every line gets the terminator, the last one included. A split followed by a join therefore
// always ends the text with `end`, and an empty vector gives "".
std::string join_lines(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string text;
    for (const std::string& l : lines) text += l + end;
    return text;
}

std::string to_base64(const std::vector<uint8_t>& bin) {
    // The encoded length from libsodium counts a trailing NUL, and the original variant keeps '='
    // padding: 74 bytes take 100 characters plus 1.
    std::string b64(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), bin.data(), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Dropping that slot leaves exactly the base64 text, which is what signature and key files
    // hold on a line.
    b64.pop_back();  // the terminating NUL
    return b64;
}

std::vector<uint8_t> from_base64(const std::string& b64) {
    // The input length always exceeds the decoded length, since 4 characters decode to at most 3
    // bytes, so the buffer is large enough. Passing nullptr for the characters to ignore makes any
    // space or stray character fail the decode.
    std::vector<uint8_t> bin(b64.size());
    size_t len = 0;
    if (sodium_base642bin(bin.data(), bin.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        // A non-fatal failure: the test goes on and the caller receives no bytes.
        ADD_FAILURE() << "not base64: " << b64;
        return {};
    }
    bin.resize(len);
    return bin;
}

// Decodes line `index` of a file, lets `edit` change the bytes, and writes
// them back in base64.
template <class Edit>
std::string reencode_line(const std::string& file, size_t index, Edit edit) {
    // lines.at throws when the file has fewer lines than `index`. The rejoined file always ends in
    // '\n', whatever the input ended with.
    std::vector<std::string> lines = split_lines(file);
    std::vector<uint8_t> bin = from_base64(lines.at(index));
    edit(bin);
    // Re-encoding keeps the line valid base64, so a case built this way reaches the byte checks,
    // such as length or algorithm, instead of failing on the encoding.
    lines.at(index) = to_base64(bin);
    return join_lines(lines);
}

// The strings match the enumerator names. EveryBitAfterTheUntrustedCommentCounts counts outcomes
// by the text before ':' in outcome() and looks them up with kind_name, so the two must agree.
std::string kind_name(Kind k) {
    switch (k) {
        case Kind::no_signature_file:
            return "no_signature_file";
        case Kind::no_key_file:
            return "no_key_file";
        case Kind::malformed_signature:
            return "malformed_signature";
        case Kind::malformed_key:
            return "malformed_key";
        case Kind::unknown_key_id:
            return "unknown_key_id";
        case Kind::signature_invalid:
            return "signature_invalid";
        case Kind::comment_signature_invalid:
            return "comment_signature_invalid";
        case Kind::crypto_unavailable:
            return "crypto_unavailable";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// "ok", or the kind and reason of the error: what a failed check shows.
template <class T>
std::string outcome(const kestro::Result<T, SignatureError>& r) {
    // The kind name comes first and a colon follows, e.g. "unknown_key_id: unknown key id ...".
    // The result is "ok" exactly when `r` holds a value, which is what the bit-flip test compares
    // against.
    return r ? "ok" : kind_name(r.error().kind) + ": " + r.error().reason;
}

// One minisign key pair on disk, plus two readings of its public key: the id minisign printed, and
// the key as parsed by kestro::read_public_key.
struct KeyPair {
    std::string pub_path;
    std::string sec_path;
    std::string pub_text;
    // Tests compare this text with key_id_text and with the reasons in errors, so a difference in
    // formatting fails them.
    std::string id_text;  // as minisign writes it in the public key's comment
    PublicKey key;
};

// Runs minisign in a temporary folder: three key pairs made once, and
// signatures made on demand.
class Minisign {
   public:
    // The one instance; nullptr when minisign is missing or cannot make the
    // keys (after a failed expectation).
    static Minisign* get() {
        // A function-local static is built once, on the first call, and C++ makes that
        // initialisation thread-safe. A nullptr from make() is kept as well, so minisign is never
        // retried and every later test fails in SetUp.
        static std::unique_ptr<Minisign> tool = make();
        return tool.get();
    }

    // keys_.at throws std::out_of_range for any name other than the three made keys 'a', 'b' and
    // 'c'.
    const KeyPair& key(char name) const { return keys_.at(name); }

    // The signature file minisign writes for `package`; empty after a
    // failed expectation.
    std::string sign(const std::string& package, char key_name, bool legacy,
                     const std::optional<std::string>& comment) {
        // The counter gives each call its own file name, so signatures made by one test never
        // overwrite each other.
        std::string name = "package_" + std::to_string(++count_) + ".dax";
        std::string file = dir_.file(name);
        dir_.write(name, package);
        std::vector<std::string> argv = {path_, "-S", "-m", file, "-s", key(key_name).sec_path};
        if (legacy) argv.push_back("-l");
        if (comment) {
            argv.push_back("-t");
            argv.push_back(*comment);
        }
        proc::Result r = proc::run(argv, in_dir());
        EXPECT_EQ(r.status, 0) << r.err;
        // minisign writes the signature next to the package, under the package's name with
        // ".minisig" appended.
        std::string sig = proc::read_file(file + ".minisig");
        // Both files are removed after reading, so the shared folder keeps only the keys between
        // calls.
        unlink(file.c_str());
        unlink((file + ".minisig").c_str());
        return sig;
    }

   private:
    // A missing program returns nullptr without any failure being recorded. A key that cannot be
    // made has already recorded a failed expectation in make_key.
    static std::unique_ptr<Minisign> make() {
        std::string path = find_program("minisign");
        if (path.empty()) return nullptr;
        auto tool = std::unique_ptr<Minisign>(new Minisign(path));
        for (char name : {'a', 'b', 'c'}) {
            // One bad key abandons the whole tool, so no test runs with only some of the keys.
            if (!tool->make_key(name)) return nullptr;
        }
        return tool;
    }

    explicit Minisign(std::string path) : path_(std::move(path)) {}

    proc::Options in_dir() const {
        proc::Options opts;
        opts.cwd = dir_.path;
        return opts;
    }

    bool make_key(char name) {
        KeyPair k;
        k.pub_path = dir_.file(std::string(1, name) + ".pub");
        k.sec_path = dir_.file(std::string(1, name) + ".sec");
        // -G makes a key pair and -W makes it without a password, so the later -S calls can sign
        // without prompting.
        proc::Result r =
            proc::run({path_, "-G", "-W", "-p", k.pub_path, "-s", k.sec_path}, in_dir());
        EXPECT_EQ(r.status, 0) << r.err;
        k.pub_text = proc::read_file(k.pub_path);
        std::string marker = "minisign public key ";
        size_t at = k.pub_text.find(marker);
        EXPECT_NE(at, std::string::npos) << k.pub_text;
        // Both checks come before `at` is used, since a failed run or a missing marker leaves no
        // id to read.
        if (r.status != 0 || at == std::string::npos) return false;
        at += marker.size();
        // The id runs to the end of that line. If no '\n' follows, find returns npos, npos - at is
        // huge, and substr simply takes the rest of the text.
        k.id_text = k.pub_text.substr(at, k.pub_text.find('\n', at) - at);
        // Each key also goes through the reader under test, so a key the reader rejects stops
        // every minisign test in SetUp.
        auto key = kestro::read_public_key(k.pub_text);
        EXPECT_TRUE(key) << outcome(key);
        if (!key) return false;
        k.key = *key;
        keys_.emplace(name, std::move(k));
        return true;
    }

    std::string path_;
    // The folder that holds the key files and the short-lived package and signature files, used as
    // minisign's working folder.
    proc::TempDir dir_;
    std::map<char, KeyPair> keys_;
    // Counts sign() calls, for unique package names.
    int count_ = 0;
};

// The tests that need minisign: skipped when it is not installed, failed
// when it is there but cannot make the keys.
class MinisignTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // Checked before get() so that a missing tool is reported as a skip. GTEST_SKIP in SetUp
        // also keeps the test body from running.
        if (find_program("minisign").empty()) GTEST_SKIP() << "minisign is not installed";
        tool = Minisign::get();
        // A fatal assertion in SetUp ends the test before its body runs, so `tool` is never null
        // inside a test.
        ASSERT_NE(tool, nullptr) << "minisign could not make the test keys";
    }
    Minisign* tool = nullptr;
};

class SignatureVerify : public MinisignTest {};
class SignatureFiles : public MinisignTest {};

// A package signed and checked, in minisign's two algorithms, with and
// without "\r\n" line ends, and across the verifier's hashing chunks.
TEST_F(SignatureVerify, GoodSignaturesAreAccepted) {
    struct Case {
        std::string name;
        bool legacy;
        size_t size;
        std::optional<std::string> comment;  // nothing: minisign's own
        bool crlf;                           // key and signature files with "\r\n"
    };
    // Sizes 513, 1000 and 0 stay within one hashing chunk. 2 * hash_chunk + 77 is 33,554,509
    // bytes, which crosses two chunk boundaries and so needs the prehashed algorithm path over
    // three chunks.
    const std::vector<Case> cases = {
        {"prehashed", false, 70001, "kestro v21 \tgateway GWCa 2.10 \xC3\xBC", false},
        {"legacy", true, 70001, "kestro v21 legacy", false},
        {"prehashed, crlf", false, 513, "line ends", true},
        {"legacy, crlf", true, 513, "line ends", true},
        {"prehashed, minisign's comment", false, 1000, std::nullopt, false},
        {"legacy, minisign's comment", true, 1000, std::nullopt, false},
        {"prehashed, empty package", false, 0, "empty", false},
        {"legacy, empty package", true, 0, "empty", false},
        {"prehashed, three hashing chunks", false, 2 * hash_chunk + 77, "big", false},
    };
    const KeyPair& a = tool->key('a');
    for (const Case& c : cases) {
        std::string package = package_of(c.size);
        std::string sig_text = tool->sign(package, 'a', c.legacy, c.comment);
        std::string pub_text = a.pub_text;
        if (c.crlf) {
            // Every line, the last one included, is rewritten to end in "\r\n"; the reader must
            // accept both forms.
            sig_text = join_lines(split_lines(sig_text), "\r\n");
            pub_text = join_lines(split_lines(pub_text), "\r\n");
        }
        std::string expected_comment;
        if (c.comment) {
            expected_comment = *c.comment;
        } else {
            // The text of line 3 as minisign wrote it.
            std::string line3 = split_lines(sig_text).at(2);
            // rfind with position 0 matches only at the start, so this is a prefix check.
            ASSERT_EQ(line3.rfind("trusted comment: ", 0), 0u) << line3;
            // 17 is the length of "trusted comment: ", so this keeps only the comment text that
            // verify is expected to return.
            expected_comment = line3.substr(17);
            ASSERT_FALSE(expected_comment.empty());
        }

        auto key = kestro::read_public_key(pub_text);
        ASSERT_TRUE(key) << c.name << ": " << outcome(key);
        EXPECT_EQ(kestro::key_id_text(key->id), a.id_text) << c.name;
        auto sig = kestro::read_signature(sig_text);
        ASSERT_TRUE(sig) << c.name << ": " << outcome(sig);
        EXPECT_EQ(sig->algorithm,
                  c.legacy ? SignatureAlgorithm::legacy : SignatureAlgorithm::prehashed)
            << c.name;
        EXPECT_EQ(sig->key_id, key->id) << c.name;

        // With a single trusted key, a match can only report key_index 0.
        PublicKey trusted[] = {*key};
        auto v = kestro::verify(bytes_of(package), *sig, trusted);
        ASSERT_TRUE(v) << c.name << ": " << outcome(v);
        EXPECT_EQ(v->trusted_comment, expected_comment) << c.name;
        EXPECT_EQ(v->key_index, 0u) << c.name;
        EXPECT_EQ(v->key_id, key->id) << c.name;
        EXPECT_EQ(v->algorithm, sig->algorithm) << c.name;
    }
}

// One changed bit (or one byte more or less) anywhere in the package,
// including both sides of a hashing chunk's end.
TEST_F(SignatureVerify, ChangedPackageIsRefused) {
    enum class Change { flip_bit, append_byte, drop_last_byte };
    struct Case {
        bool legacy;
        size_t size;
        size_t at;  // the byte changed (for flip_bit)
        int bit;
        Change change = Change::flip_bit;
    };
    // 4099 bytes leaves the package with no round size, and `big` puts 1000 bytes after the first
    // chunk's end.
    constexpr size_t n = 4099;
    constexpr size_t big = hash_chunk + 1000;
    const std::vector<Case> cases = {
        {false, n, 0, 0},
        {false, n, n / 2, 3},
        {false, n, n - 1, 7},
        {true, n, 0, 7},
        {true, n, n / 2, 0},
        {true, n, n - 1, 4},
        {false, big, hash_chunk - 1, 5},
        {false, big, hash_chunk, 1},
        {false, big, big - 1, 6},
        {false, n, 0, 0, Change::append_byte},
        {true, n, 0, 0, Change::append_byte},
        {false, n, 0, 0, Change::drop_last_byte},
        {true, n, 0, 0, Change::drop_last_byte},
    };
    PublicKey trusted[] = {tool->key('a').key};
    // Signatures are cached per (legacy, size). package_of returns the same bytes for the same
    // size, so one minisign run serves every case of that pair.
    std::map<std::pair<bool, size_t>, std::string> signatures;
    for (const Case& c : cases) {
        std::string what = std::string(c.legacy ? "legacy" : "prehashed") + ", size " +
                           std::to_string(c.size) + ", byte " + std::to_string(c.at) + " bit " +
                           std::to_string(c.bit) + ", change " +
                           std::to_string(static_cast<int>(c.change));
        std::string package = package_of(c.size);
        // operator[] inserts an empty string on first use, so an empty value means not yet signed.
        std::string& sig_text = signatures[{c.legacy, c.size}];
        if (sig_text.empty()) sig_text = tool->sign(package, 'a', c.legacy, "v");
        auto sig = kestro::read_signature(sig_text);
        ASSERT_TRUE(sig) << what << ": " << outcome(sig);
        // The unchanged package passes, so only the change can fail it.
        auto good = kestro::verify(bytes_of(package), *sig, trusted);
        // Verifying the unchanged package first rules out a bad signature as the reason for the
        // refusal checked below.
        ASSERT_TRUE(good) << what << ": " << outcome(good);

        switch (c.change) {
            case Change::flip_bit:
                package[c.at] ^= static_cast<char>(1 << c.bit);
                break;
            case Change::append_byte:
                package += '\0';
                break;
            case Change::drop_last_byte:
                package.pop_back();
                break;
        }
        auto v = kestro::verify(bytes_of(package), *sig, trusted);
        ASSERT_FALSE(v) << what;
        EXPECT_EQ(v.error().kind, Kind::signature_invalid) << what << ": " << outcome(v);
        // The reason names the signer's key id in the same text minisign printed when making the
        // key.
        EXPECT_EQ(v.error().reason, "signature invalid (key " + tool->key('a').id_text + ")")
            << what;
    }
}

// The key id picks the key among the trusted ones; a key that is not among
// them is named in the refusal.
TEST_F(SignatureVerify, KeyIsFoundAmongTheTrustedKeys) {
    struct Case {
        char signer;
        bool legacy;
        std::string trusted;                   // key names, in order
        std::optional<size_t> expected_index;  // nothing: unknown key id
    };
    // The trusted list is read in order, and key_index is the signer's position in it: signer b
    // among "acb" gives 2, signer a among "ba" gives 1. An empty list, or one without the signer,
    // must give unknown_key_id.
    const std::vector<Case> cases = {
        {'b', false, "a", std::nullopt}, {'b', true, "a", std::nullopt},
        {'b', false, "", std::nullopt},  {'c', false, "ab", std::nullopt},
        {'b', false, "acb", 2},          {'b', true, "acb", 2},
        {'a', false, "ba", 1},           {'c', false, "c", 0},
        {'a', true, "abc", 0},
    };
    const std::string package = package_of(2000);
    for (const Case& c : cases) {
        std::string what = std::string("signed by ") + c.signer + (c.legacy ? " (legacy)" : "") +
                           ", trusted '" + c.trusted + "'";
        std::vector<PublicKey> trusted;
        for (char name : c.trusted) trusted.push_back(tool->key(name).key);
        // The trusted comment is the case description, so a passing case can also check that
        // verify returns the comment unchanged.
        auto sig = kestro::read_signature(tool->sign(package, c.signer, c.legacy, what));
        ASSERT_TRUE(sig) << what << ": " << outcome(sig);

        auto v = kestro::verify(bytes_of(package), *sig, trusted);
        if (c.expected_index) {
            ASSERT_TRUE(v) << what << ": " << outcome(v);
            EXPECT_EQ(v->key_index, *c.expected_index) << what;
            EXPECT_EQ(kestro::key_id_text(v->key_id), tool->key(c.signer).id_text) << what;
            EXPECT_EQ(v->trusted_comment, what);
        } else {
            ASSERT_FALSE(v) << what;
            EXPECT_EQ(v.error().kind, Kind::unknown_key_id) << what << ": " << outcome(v);
            EXPECT_EQ(v.error().reason, "unknown key id " + tool->key(c.signer).id_text) << what;
        }
    }
}

// Changes to a signature file that keep its form but not its meaning: the
// trusted comment, the global signature, the signature bytes, the
// algorithm, or a key id that claims a trusted key for another key's
// signature.
TEST_F(SignatureVerify, ChangedSignatureFileIsRefused) {
    const std::string package = package_of(3000);
    const std::string sig_a = tool->sign(package, 'a', false, "release 2.10");
    const std::string other_comment = tool->sign(package, 'a', false, "release 2.11");
    const std::string sig_b = tool->sign(package, 'b', false, "release 2.10");
    const std::string legacy_a = tool->sign(package, 'a', true, "release 2.10");
    const std::string id_a = tool->key('a').id_text;

    // Replaces one whole line as text, while reencode_line below changes the bytes the base64
    // stands for.
    auto with_line = [](const std::string& file, size_t index, const std::string& text) {
        std::vector<std::string> lines = split_lines(file);
        lines.at(index) = text;
        return join_lines(lines);
    };
    struct Case {
        std::string name;
        std::string file;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"one comment character changed", with_line(sig_a, 2, "trusted comment: release 2.1O"),
         Kind::comment_signature_invalid},
        {"comment extended", with_line(sig_a, 2, "trusted comment: release 2.10 final"),
         Kind::comment_signature_invalid},
        {"comment emptied", with_line(sig_a, 2, "trusted comment: "),
         Kind::comment_signature_invalid},
        {"comment from another signature", with_line(sig_a, 2, split_lines(other_comment).at(2)),
         Kind::comment_signature_invalid},
        {"global signature from another signature",
         with_line(sig_a, 3, split_lines(legacy_a).at(3)), Kind::comment_signature_invalid},
        {"global signature bit flipped",
         reencode_line(sig_a, 3, [](std::vector<uint8_t>& b) { b.at(20) ^= 0x10; }),
         Kind::comment_signature_invalid},
        {"signature bit flipped",
         reencode_line(sig_a, 1, [](std::vector<uint8_t>& b) { b.at(40) ^= 0x01; }),
         Kind::signature_invalid},
        {"prehashed marked legacy",
         reencode_line(sig_a, 1, [](std::vector<uint8_t>& b) { b.at(1) = 'd'; }),
         Kind::signature_invalid},
        {"legacy marked prehashed",
         reencode_line(legacy_a, 1, [](std::vector<uint8_t>& b) { b.at(1) = 'D'; }),
         Kind::signature_invalid},
        {"another key's signature under a trusted key id",
         reencode_line(sig_b, 1,
                       [&](std::vector<uint8_t>& b) {
                           const kestro::KeyId& id = tool->key('a').key.id;
                           // This overwrites bytes 2 to 9 with key a's id, so lookup finds a
                           // trusted key, but b's signature cannot check out against it.
                           std::copy(id.begin(), id.end(), b.begin() + 2);
                       }),
         Kind::signature_invalid},
    };
    // Key a is first, with c present, so a claimed id of a picks a and never falls back to another
    // key.
    PublicKey trusted[] = {tool->key('a').key, tool->key('c').key};
    for (const Case& c : cases) {
        auto sig = kestro::read_signature(c.file);
        ASSERT_TRUE(sig) << c.name << ": " << outcome(sig);
        auto v = kestro::verify(bytes_of(package), *sig, trusted);
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().kind, c.kind) << c.name << ": " << outcome(v);
        // Every case's key id is a's, so both reasons name id_a.
        std::string reason = c.kind == Kind::signature_invalid
                                 ? "signature invalid (key " + id_a + ")"
                                 : "trusted comment signature invalid (key " + id_a + ")";
        EXPECT_EQ(v.error().reason, reason) << c.name;
    }
    // The files the cases changed are good as they came from minisign.
    for (const std::string* good : {&sig_a, &other_comment, &legacy_a}) {
        auto sig = kestro::read_signature(*good);
        ASSERT_TRUE(sig) << outcome(sig);
        auto v = kestro::verify(bytes_of(package), *sig, trusted);
        EXPECT_TRUE(v) << outcome(v);
    }
}

TEST_F(SignatureFiles, MalformedSignatureFilesAreRefused) {
    const std::string good = tool->sign(package_of(100), 'a', false, "c");
    const std::vector<std::string> l = split_lines(good);
    // A signature file is four lines: the untrusted comment, the signature, the trusted comment
    // and the global signature.
    ASSERT_EQ(l.size(), 4u) << good;
    auto with = [&](size_t index, const std::string& text) {
        std::vector<std::string> lines = l;
        lines.at(index) = text;
        return join_lines(lines);
    };
    auto bytes = [&](size_t index, auto edit) { return reencode_line(good, index, edit); };
    // The length is given explicitly because the text holds NUL bytes, which would end a C string
    // early.
    std::string binary("\x00\x01\xFF\n\x00\n\r\n", 8);
    struct Case {
        std::string name;
        std::string file;
        std::string reason;  // after "malformed signature file: "
    };
    // The signature line is 100 base64 characters for 74 bytes and ends in a single '='. Dropping
    // it removes the padding, and "B=" sets one of the two unused low bits in the last symbol. A
    // 42-byte public key line and a 73- or 75-byte line are rejected on length before the
    // algorithm bytes are looked at.
    const std::vector<Case> cases = {
        {"empty file", "", "the file is empty"},
        {"line 1 only", l[0] + "\n", "line 2: missing"},
        {"lines 1 and 2", l[0] + "\n" + l[1] + "\n", "line 3: missing"},
        {"lines 1 to 3", l[0] + "\n" + l[1] + "\n" + l[2], "line 4: missing"},
        {"line 1 changed", with(0, "Untrusted comment: x"),
         "line 1: does not start with 'untrusted comment: '"},
        {"line 1 empty", with(0, ""), "line 1: does not start with 'untrusted comment: '"},
        {"line 2 empty", with(1, ""), "line 2: empty"},
        {"line 2 with a character outside base64", with(1, "*" + l[1].substr(1)),
         "line 2: bad base64"},
        {"line 2 with a space at the end", with(1, l[1] + " "), "line 2: bad base64"},
        {"line 2 with a byte above 0x7F", with(1, l[1].substr(0, 50) + "\xAF" + l[1].substr(51)),
         "line 2: bad base64"},
        {"line 2 without its padding", with(1, l[1].substr(0, l[1].size() - 1)),
         "line 2: bad base64"},
        {"line 2 with unused bits set", with(1, l[1].substr(0, l[1].size() - 2) + "B="),
         "line 2: bad base64"},
        {"line 2 a byte short", bytes(1, [](std::vector<uint8_t>& b) { b.pop_back(); }),
         "line 2: wrong length (73 bytes, expected 74)"},
        {"line 2 a byte long", bytes(1, [](std::vector<uint8_t>& b) { b.push_back(0); }),
         "line 2: wrong length (75 bytes, expected 74)"},
        {"line 2 a public key", with(1, split_lines(tool->key('a').pub_text).at(1)),
         "line 2: wrong length (42 bytes, expected 74)"},
        {"line 2 algorithm 'EE'", bytes(1, [](std::vector<uint8_t>& b) { b.at(1) = 'E'; }),
         "line 2: wrong algorithm bytes 45 45 (expected 'ED' or 'Ed')"},
        {"line 2 algorithm 'ed'", bytes(1, [](std::vector<uint8_t>& b) { b.at(0) = 'e'; }),
         "line 2: wrong algorithm bytes 65 44 (expected 'ED' or 'Ed')"},
        {"line 3 without its space", with(2, "trusted comment:c"),
         "line 3: does not start with 'trusted comment: '"},
        {"lines 3 and 4 swapped", join_lines({l[0], l[1], l[3], l[2]}),
         "line 3: does not start with 'trusted comment: '"},
        {"line 4 with a character outside base64", with(3, l[3].substr(1) + "-"),
         "line 4: bad base64"},
        {"line 4 a byte short", bytes(3, [](std::vector<uint8_t>& b) { b.pop_back(); }),
         "line 4: wrong length (63 bytes, expected 64)"},
        {"line 4 empty", join_lines({l[0], l[1], l[2], ""}), "line 4: empty"},
        {"a fifth line", good + "untrusted comment: more\n", "text after line 4"},
        {"an empty fifth line", good + "\n", "text after line 4"},
        {"carriage returns only", join_lines(l, "\r"), "line 2: missing"},
        {"a public key file", tool->key('a').pub_text,
         "line 2: wrong length (42 bytes, expected 74)"},
        {"binary bytes", binary, "line 1: does not start with 'untrusted comment: '"},
    };
    // Every case must fail with malformed_signature, and its reason must carry the common prefix
    // followed by the exact line-specific text.
    for (const Case& c : cases) {
        auto sig = kestro::read_signature(c.file);
        ASSERT_FALSE(sig) << c.name;
        EXPECT_EQ(sig.error().kind, Kind::malformed_signature) << c.name << ": " << outcome(sig);
        EXPECT_EQ(sig.error().reason, "malformed signature file: " + c.reason) << c.name;
    }
}

TEST_F(SignatureFiles, MalformedKeyFilesAreRefused) {
    const std::string good = tool->key('a').pub_text;
    const std::vector<std::string> l = split_lines(good);
    // A public key file is two lines: the untrusted comment and 42 bytes of base64, which are two
    // algorithm bytes, an eight-byte key id and a 32-byte key.
    ASSERT_EQ(l.size(), 2u) << good;
    auto bytes = [&](auto edit) { return reencode_line(good, 1, edit); };
    struct Case {
        std::string name;
        std::string file;
        std::string reason;  // after "malformed public key file: "
    };
    // Unlike signatures, keys accept only 'Ed' as algorithm bytes, so "ED" is rejected. The
    // signature cases make a fresh minisign signature over the one-byte package "x".
    const std::vector<Case> cases = {
        {"empty file", "", "the file is empty"},
        {"line 1 only", l[0] + "\n", "line 2: missing"},
        {"line 1 changed", "comment: x\n" + l[1] + "\n",
         "line 1: does not start with 'untrusted comment: '"},
        {"line 2 empty", l[0] + "\n\n", "line 2: empty"},
        {"line 2 with a character outside base64", l[0] + "\n" + l[1] + "!\n",
         "line 2: bad base64"},
        {"line 2 a byte short", bytes([](std::vector<uint8_t>& b) { b.pop_back(); }),
         "line 2: wrong length (41 bytes, expected 42)"},
        {"line 2 a signature",
         l[0] + "\n" + split_lines(tool->sign("x", 'a', false, "x")).at(1) + "\n",
         "line 2: wrong length (74 bytes, expected 42)"},
        {"line 2 algorithm 'ED'", bytes([](std::vector<uint8_t>& b) { b.at(1) = 'D'; }),
         "line 2: wrong algorithm bytes 45 44 (expected 'Ed')"},
        {"a third line", good + l[1] + "\n", "text after line 2"},
        {"a signature file", tool->sign("x", 'a', false, "x"),
         "line 2: wrong length (74 bytes, expected 42)"},
    };
    // Every case must fail with malformed_key and the exact reason after the common prefix.
    for (const Case& c : cases) {
        auto key = kestro::read_public_key(c.file);
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(key.error().kind, Kind::malformed_key) << c.name << ": " << outcome(key);
        EXPECT_EQ(key.error().reason, "malformed public key file: " + c.reason) << c.name;
    }
}

// Every cut of a good file is refused with a reason, except the one that
// only drops the last line end.
TEST_F(SignatureFiles, EveryTruncationIsRefused) {
    const std::string sig_text = tool->sign(package_of(10), 'a', false, "cut");
    const std::string key_text = tool->key('a').pub_text;
    // Both files must end in '\n' for the "last line end only" exception below to mean anything.
    ASSERT_EQ(sig_text.back(), '\n');
    ASSERT_EQ(key_text.back(), '\n');
    // Tries every prefix shorter than the full file, from length 0 up to size - 1. Only size - 1,
    // which cuts just the final '\n', must parse; every shorter prefix must be malformed.
    for (size_t n = 0; n < sig_text.size(); n++) {
        auto sig = kestro::read_signature(std::string_view(sig_text).substr(0, n));
        if (n == sig_text.size() - 1) {
            EXPECT_TRUE(sig) << outcome(sig);
        } else {
            ASSERT_FALSE(sig) << n;
            EXPECT_EQ(sig.error().kind, Kind::malformed_signature) << n;
            EXPECT_EQ(sig.error().reason.rfind("malformed signature file: ", 0), 0u) << n;
        }
    }
    for (size_t n = 0; n < key_text.size(); n++) {
        auto key = kestro::read_public_key(std::string_view(key_text).substr(0, n));
        if (n == key_text.size() - 1) {
            EXPECT_TRUE(key) << outcome(key);
        } else {
            ASSERT_FALSE(key) << n;
            EXPECT_EQ(key.error().kind, Kind::malformed_key) << n;
            EXPECT_EQ(key.error().reason.rfind("malformed public key file: ", 0), 0u) << n;
        }
    }
}

// Every bit of a signature file after its untrusted comment is covered: one
// flipped bit there is refused, as malformed or by the check. In the
// untrusted comment's text it changes nothing.
TEST_F(SignatureFiles, EveryBitAfterTheUntrustedCommentCounts) {
    const std::string package = package_of(300);
    const std::string good = tool->sign(package, 'a', false, "every bit");
    // 19 characters of "untrusted comment: " precede the comment text, and its flipped bits must
    // still be refused, since the prefix is checked.
    const size_t prefix_end = std::string("untrusted comment: ").size();
    const size_t line1_end = good.find('\n');
    PublicKey trusted[] = {tool->key('a').key};
    std::map<std::string, int> kinds;  // how each changed file ended, for the record
    // 8 flips per byte over the whole file, each parsed and, when it parses, verified against key
    // a.
    for (size_t at = 0; at < good.size(); at++) {
        for (int bit = 0; bit < 8; bit++) {
            std::string file = good;
            file[at] ^= static_cast<char>(1 << bit);
            auto sig = kestro::read_signature(file);
            std::string end =
                sig ? outcome(kestro::verify(bytes_of(package), *sig, trusted)) : outcome(sig);
            std::string what = "byte " + std::to_string(at) + " bit " + std::to_string(bit);
            bool in_comment_text = at >= prefix_end && at < line1_end;
            if (in_comment_text && file[at] != '\n') {
                EXPECT_EQ(end, "ok") << what;
            } else {
                EXPECT_NE(end, "ok") << what;
            }
            // The text before ':' is the kind name, or "ok" for an accepted file, so each outcome
            // is tallied under one key.
            kinds[end.substr(0, end.find(':'))]++;
        }
    }
    // Each way of failing was reached.
    for (Kind k : {Kind::malformed_signature, Kind::unknown_key_id, Kind::signature_invalid,
                   Kind::comment_signature_invalid}) {
        // operator[] yields 0 for a kind never reached, which fails this expectation. An example
        // is unknown_key_id, which needs a flip that leaves the base64 valid but changes a key id
        // byte.
        EXPECT_GT(kinds[kind_name(k)], 0) << kind_name(k);
    }
}

TEST_F(SignatureFiles, FilesAreReadFromDisk) {
    const proc::TempDir dir;
    const std::string package = package_of(500);
    const std::string sig_text = tool->sign(package, 'b', true, "from disk");
    // The name matches what signature_path is expected to give for "v21.dax" at the read below.
    dir.write("v21.dax.minisig", sig_text);
    dir.write("bad.minisig", "untrusted comment: x\n@@@@\n");
    dir.write("bad.pub", "untrusted comment: x\n");

    auto key = kestro::read_public_key_file(tool->key('b').pub_path.c_str());
    ASSERT_TRUE(key) << outcome(key);
    auto sig = kestro::read_signature_file(kestro::signature_path(dir.file("v21.dax")).c_str());
    ASSERT_TRUE(sig) << outcome(sig);
    PublicKey trusted[] = {*key};
    auto v = kestro::verify(bytes_of(package), *sig, trusted);
    ASSERT_TRUE(v) << outcome(v);
    EXPECT_EQ(v->trusted_comment, "from disk");

    struct Case {
        std::string name;
        kestro::Result<int, SignatureError> result;
        Kind kind;
        std::string reason;
    };
    // Reduces the signature and key results to one type, so that the cases share a vector. Only
    // the error is kept.
    auto as_int = [](const auto& r) -> kestro::Result<int, SignatureError> {
        if (r) return 0;
        return kestro::fail(r.error());
    };
    // Never written, so both readers meet a file that does not exist.
    const std::string missing = dir.file("v20.dax.minisig");
    // The two readers word a missing file differently: the signature reader gives its own text,
    // the key reader the system's error text. A folder passed as a signature file is its own case.
    const std::vector<Case> cases = {
        {"missing signature file", as_int(kestro::read_signature_file(missing.c_str())),
         Kind::no_signature_file, "no signature file '" + missing + "'"},
        {"signature file is a folder", as_int(kestro::read_signature_file(dir.path.c_str())),
         Kind::no_signature_file,
         "cannot read signature file '" + dir.path + "': a directory, not a regular file"},
        {"malformed signature file",
         as_int(kestro::read_signature_file(dir.file("bad.minisig").c_str())),
         Kind::malformed_signature,
         "malformed signature file '" + dir.file("bad.minisig") + "': line 2: bad base64"},
        {"missing key file", as_int(kestro::read_public_key_file(missing.c_str())),
         Kind::no_key_file,
         "cannot read public key file '" + missing + "': No such file or directory"},
        {"malformed key file", as_int(kestro::read_public_key_file(dir.file("bad.pub").c_str())),
         Kind::malformed_key,
         "malformed public key file '" + dir.file("bad.pub") + "': line 2: missing"},
    };
    // Every case failed, with the expected kind and the full reason, which names the path.
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().kind, c.kind) << c.name << ": " << outcome(c.result);
        EXPECT_EQ(c.result.error().reason, c.reason) << c.name;
    }
}

// Key ids with zero digits at either end, in a public key file minisign is
// given to check a signature by another key: it names both ids, as
// key_id_text does.
TEST_F(SignatureFiles, KeyIdIsShownAsMinisignShowsIt) {
    const std::string package = package_of(64);
    const std::string sig_text = tool->sign(package, 'a', false, "ids");
    auto sig = kestro::read_signature(sig_text);
    ASSERT_TRUE(sig) << outcome(sig);
    // Zero bytes at the front or back of an id show whether leading or trailing zero digits are
    // kept in the text, as minisign prints them.
    const std::vector<kestro::KeyId> ids = {
        {0xAB, 0, 0, 0, 0, 0, 0x05, 0},
        {0, 0, 0, 0, 0, 0, 0, 0x01},
        {0x0F, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},
    };
    const proc::TempDir dir;
    dir.write("package.dax", package);
    dir.write("package.dax.minisig", sig_text);
    for (const kestro::KeyId& id : ids) {
        // "Ed", the key id, then 32 bytes of key (filled in place: g++ 12
        // warns falsely about inserting into a short vector when optimising).
        std::vector<uint8_t> raw(42, 0x55);
        raw[0] = 'E';
        raw[1] = 'd';
        std::copy(id.begin(), id.end(), raw.begin() + 2);
        // A key file minisign will read, though this key never made the signature.
        std::string pub_text = "untrusted comment: crafted\n" + to_base64(raw) + "\n";
        auto key = kestro::read_public_key(pub_text);
        ASSERT_TRUE(key) << outcome(key);
        // The reader must keep all eight id bytes unchanged, zeros included.
        ASSERT_EQ(key->id, id);

        dir.write("crafted.pub", pub_text);
        proc::Result r = proc::run({find_program("minisign"), "-V", "-m", dir.file("package.dax"),
                                    "-p", dir.file("crafted.pub")});
        // The crafted key's id differs from the signer's, so minisign must refuse.
        EXPECT_NE(r.status, 0);
        std::string text = r.out + r.err;
        // Matching " is " and a line end around each id requires key_id_text to give the whole id
        // exactly as minisign writes it, zero digits included.
        EXPECT_NE(text.find(" is " + kestro::key_id_text(sig->key_id) + "\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find(" is " + kestro::key_id_text(id) + "\n"), std::string::npos) << text;
    }
}

TEST(SignatureReport, MessageHoldsTheReason) {
    const kestro::SignatureError error{Kind::unknown_key_id, "unknown key id 0011223344556677"};
    // message() puts the common prefix in front of the reason and leaves the reason as given.
    EXPECT_EQ(error.message(), "package signature: unknown key id 0011223344556677");
}

}  // namespace
