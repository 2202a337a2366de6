// kestro_pkg's command lines: each command's options, and the message and
// exit status of every command line it refuses, run as a user runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

const std::string example = KESTRO_SOURCE_DIR "/examples/v21.dax";

proc::Result kestro_pkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KESTRO_PKG_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc::run(argv);
}

TEST(KestroPkgOptions, RefusedCommandLines) {
    proc::TempDir dir;
    const std::string m = dir.file("m.toml");  // never read: the command line is refused first
    struct Case {
        std::vector<std::string> args;
        std::string message;  // after "kestro_pkg: "
        std::string command;  // the one "Try" names
    };
    const std::vector<Case> cases = {
        // Options of another command, or by another spelling.
        {{"info", example, "-o", "x"}, "unknown option '-o'", "info"},
        {{"build", m, "--json", "-o", "x"}, "unknown option '--json'", "build"},
        {{"info", example, "--json=yes"}, "unknown option '--json=yes'", "info"},
        {{"info", example, "--trusted-key=k"}, "unknown option '--trusted-key=k'", "info"},
        {{"build", m, "--out", "x"}, "unknown option '--out'", "build"},
        {{"build", m, "-ox"}, "unknown option '-ox'", "build"},
        {{"extract", example, "-d", "x", "--force=yes"}, "unknown option '--force=yes'", "extract"},
        {{"check", example, "---"}, "unknown option '---'", "check"},
        // -h does not end the reading: a wrong option after it is named.
        {{"check", "--help", "--bogus"}, "unknown option '--bogus'", "check"},
        // Missing values.
        {{"info", example, "--trusted-key"}, "--trusted-key needs a file", "info"},
        {{"check", example, "--signature"}, "--signature needs a file", "check"},
        {{"info", example, "--config"}, "--config needs a file", "info"},
        {{"build", m, "-o"}, "-o needs the package to write", "build"},
        {{"build", m, "--output"}, "--output needs the package to write", "build"},
        {{"extract", example, "-d"}, "-d needs the folder to write into", "extract"},
        // Given twice.
        {{"check", example, "--config", "a", "--config", "b"}, "--config is given twice", "check"},
        {{"build", m, "-o", "a", "--output=b"}, "--output=b is given twice", "build"},
        {{"build", m, "--output=a", "-o", "b"}, "-o is given twice", "build"},
        {{"extract", example, "--dir", "a", "-d", "b"}, "-d is given twice", "extract"},
        // Operands: one, anywhere; "-" and what follows "--" are operands.
        {{"info"}, "info needs a package", "info"},
        {{"build", "-o", "x"}, "build needs a manifest", "build"},
        {{"info", example, example}, "unexpected argument '" + example + "'", "info"},
        {{"info", "-", "x"}, "unexpected argument 'x'", "info"},
        {{"build", m, "--", "-o", "x"}, "unexpected argument '-o'", "build"},
        {{"build", "--", m}, "build needs -o PKG", "build"},
        {{"extract", example, "--", "--force"}, "unexpected argument '--force'", "extract"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += " [" + a + "]";
        const proc::Result r = kestro_pkg(c.args);
        EXPECT_EQ(r.status, 64) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err,
                  "kestro_pkg: " + c.message + "\nTry 'kestro_pkg " + c.command + " --help'.\n")
            << what;
    }
}

// Repeated trusted keys are all read; -h shows the command's help whatever
// stands around it; --dir=DIR is read, a flag may be repeated.
TEST(KestroPkgOptions, AcceptedCommandLines) {
    proc::TempDir dir;
    // The first of two keys is read, not only the last.
    const proc::Result first_key = kestro_pkg(
        {"info", example, "--trusted-key", dir.file("a.pub"), "--trusted-key", dir.file("b.pub")});
    EXPECT_EQ(first_key.status, 2);
    EXPECT_NE(first_key.err.find(dir.file("a.pub")), std::string::npos) << first_key.err;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"check", "-h"}, {"check", example, "--json", "--help"}, {"build", "-h", "-o", "x"}}) {
        const proc::Result r = kestro_pkg(args);
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_EQ(r.out.rfind("usage: kestro_pkg " + args[0] + " ", 0), 0u) << r.out;
    }
    const proc::Result built =
        kestro_pkg({"extract", example, "--dir=" + dir.file("x"), "--force", "--force"});
    EXPECT_EQ(built.status, 0) << built.err;
}

}  // namespace
