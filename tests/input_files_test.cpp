// Every file the programs read, given as something other than a regular
// file within its limit: a FIFO without a writer (must not hold the program
// up), /dev/zero (must not be read without end), a directory, and a sparse
// file one byte over the limit. Each reader refuses it at once with the
// path, the reason and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "util/fd.h"

namespace {

const std::string package =
    "[dax_v2]\n"
    "A:GWCa,01,00,GWCa 2.10,\x01\x02,\x03\r\n"
    "Q:main,GWCa,\x10\x20\x30\n"
    "q:standard,GWCa\n";

// A public key file in minisign's form (its key is never used: the
// signature file is refused before).
const std::string public_key =
    "untrusted comment: minisign public key 0102030405060708\n"
    "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico\n";

const std::string manifest =
    "format = 2\n"
    "[[node]]\n"
    "kind = \"A\"\n"
    "name = \"GWCa\"\n"
    "address = \"01\"\n"
    "sub_address = \"00\"\n"
    "version = \"GWCa 1\"\n"
    "image = \"node.bin\"\n"
    "[[controller]]\n"
    "name = \"main\"\n"
    "node = \"GWCa\"\n"
    "image = \"ctrl.bin\"\n"
    "[[configuration]]\n"
    "name = \"std\"\n"
    "nodes = [\"GWCa\"]\n";

// Which file of which program's run is the special one.
enum class Reader { up_package, up_signature, up_key, pkg_package, pkg_manifest, pkg_image };

struct ReaderCase {
    Reader reader;
    const char* name;
    uint64_t limit;
    const char* limit_text;
    int status_special;  // a FIFO, device or directory
    int status_too_large;
};

TEST(InputFiles, EveryReaderRefusesSpecialAndOversizedFiles) {
    constexpr uint64_t gib = uint64_t{1} << 30;
    const ReaderCase readers[] = {
        {Reader::up_package, "kestro_up package", gib, "1 GiB", 1, 5},
        {Reader::up_signature, "kestro_up signature", 64 << 10, "64 KiB", 8, 8},
        {Reader::up_key, "kestro_up key", 64 << 10, "64 KiB", 1, 1},
        {Reader::pkg_package, "kestro_pkg package", gib, "1 GiB", 2, 2},
        {Reader::pkg_manifest, "kestro_pkg manifest", 16 << 20, "16 MiB", 2, 2},
        {Reader::pkg_image, "kestro_pkg image", gib, "1 GiB", 2, 2},
    };
    for (const ReaderCase& rc : readers) {
        proc::TempDir dir;
        dir.write("p.dax", package);
        dir.write("key.pub", public_key);
        dir.write("m.toml", manifest);
        dir.write("ctrl.bin", "img");
        const std::string fifo = dir.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string folder = dir.file("folder");
        std::filesystem::create_directory(folder);
        const std::string big = dir.file("big");
        {
            kestro::OwnedFd f{::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
            ASSERT_EQ(ftruncate(f.fd, static_cast<off_t>(rc.limit + 1)), 0);
        }
        struct Case {
            std::string path;
            std::string reason;
            int status;
        };
        const Case cases[] = {
            {fifo, "a FIFO, not a regular file", rc.status_special},
            {"/dev/zero", "a character device, not a regular file", rc.status_special},
            {folder, "a directory, not a regular file", rc.status_special},
            {big,
             "too large: " + std::to_string(rc.limit + 1) + " bytes, more than " + rc.limit_text,
             rc.status_too_large},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(rc.name) + ": " + c.path);
            std::vector<std::string> argv;
            std::string expected;
            const std::string up_sig = "Error - package signature: ";
            switch (rc.reader) {
                case Reader::up_package:
                    argv = {KESTRO_UP_PATH, c.path};
                    expected = "Error - '" + c.path + "' is " + c.reason + "\n";
                    break;
                case Reader::up_signature:
                    argv = {KESTRO_UP_PATH, "--trusted-key", dir.file("key.pub"),
                            "--signature",  c.path,          dir.file("p.dax")};
                    expected =
                        up_sig + "cannot read signature file '" + c.path + "': " + c.reason + "\n";
                    break;
                case Reader::up_key:
                    argv = {KESTRO_UP_PATH, "--trusted-key", c.path, dir.file("p.dax")};
                    expected = "Error - trusted key: cannot read public key file '" + c.path +
                               "': " + c.reason + "\n";
                    break;
                case Reader::pkg_package:
                    argv = {KESTRO_PKG_PATH, "info", c.path};
                    expected = "kestro_pkg: cannot read package '" + c.path + "': " + c.reason;
                    break;
                case Reader::pkg_manifest:
                    argv = {KESTRO_PKG_PATH, "build", c.path, "-o", dir.file("out.dax")};
                    expected = "kestro_pkg: cannot read manifest '" + c.path + "': " + c.reason;
                    break;
                case Reader::pkg_image: {
                    std::filesystem::remove(dir.file("node.bin"));
                    std::filesystem::create_symlink(c.path, dir.file("node.bin"));
                    // The image leads out of the manifest's folder: taken all
                    // the same, so that the reader's own refusal shows.
                    argv = {KESTRO_PKG_PATH,     "build",          dir.file("m.toml"), "-o",
                            dir.file("out.dax"), "--allow-outside"};
                    expected = "image '" + dir.file("node.bin") + "' cannot be read: " + c.reason;
                    break;
                }
            }
            proc::Options opts;
            opts.timeout_s = 30;  // only to end a program that hangs
            proc::Result r = proc::run(argv, opts);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.dax")));
        }
        // The same run with regular files goes past the reading.
        if (rc.reader == Reader::pkg_image) {
            std::filesystem::remove(dir.file("node.bin"));
            dir.write("node.bin", "img");
            proc::Result r = proc::run(
                {KESTRO_PKG_PATH, "build", dir.file("m.toml"), "-o", dir.file("out.dax")});
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}

// An unreadable signature or key file that cannot be opened shows the
// system's reason in perror's form before the error line.
TEST(InputFiles, SignatureAndKeyOpenFailuresShowTheSystemsReason) {
    proc::TempDir dir;
    dir.write("p.dax", package);
    dir.write("key.pub", public_key);
    const std::string missing = dir.file("missing");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string lines;
    };
    const Case cases[] = {
        {{"--trusted-key", missing, dir.file("p.dax")},
         1,
         missing + ": No such file or directory\n" +
             "Error - trusted key: cannot read public key file '" + missing +
             "': No such file or directory\n"},
        {{"--trusted-key", dir.file("key.pub"), "--signature", missing, dir.file("p.dax")},
         8,
         missing + ": No such file or directory\n" +
             "Error - package signature: no signature file '" + missing + "'\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{KESTRO_UP_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        proc::Result r = proc::run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.lines), std::string::npos) << r.err;
    }
}

// A file within its limit but larger than the memory the program may take
// ends with a message and the program's status for it, never an abort.
TEST(InputFiles, NoMemoryForAFileEndsWithAMessage) {
#if defined(KESTRO_SANITIZED)
    // The programs run with a small address space here; AddressSanitizer's
    // shadow memory alone is larger than that.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    proc::TempDir dir;
    dir.write("m.toml", manifest);
    dir.write("ctrl.bin", "img");
    constexpr uint64_t size = uint64_t{600} << 20;
    for (const char* name : {"big.dax", "node.bin"}) {
        kestro::OwnedFd f{::open(dir.file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        ASSERT_EQ(ftruncate(f.fd, static_cast<off_t>(size)), 0);
    }
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{KESTRO_UP_PATH, dir.file("big.dax")},
         5,
         "Error - malloc " + std::to_string(size) + " for '" + dir.file("big.dax") + "'!\n"},
        {{KESTRO_PKG_PATH, "build", dir.file("m.toml"), "-o", dir.file("out.dax")},
         2,
         "image '" + dir.file("node.bin") + "' cannot be read: too large to hold in memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        proc::Options opts;
        opts.address_space_limit = rlim_t{256} << 20;
        proc::Result r = proc::run(c.argv, opts);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
