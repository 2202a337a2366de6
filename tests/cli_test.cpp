// The command line, run as a user runs it: the real kestro_up binary as a subprocess.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/options.h"
#include "tests/support/process.h"

namespace {

const std::string banner = std::string("--- kestro_up build ") + build_stamp + "\n";
const std::string usage = "usage: kestro_up [OPTIONS] vXX.dax\n";

// A small valid package: one gateway node, one controller image, one configuration.
const std::string valid_package =
    "[dax_v2]\n"
    "A:GWCa,01,00,GWCa 2.10,\x01\x02,\x03\r\n"
    "Q:main,GWCa,\x10\x20\x30\n"
    "q:standard,GWCa\n";

proc::Options in_dir(const std::string& cwd) {
    proc::Options o;
    o.cwd = cwd;
    return o;
}

proc::Result kestro(const std::vector<std::string>& args, const proc::Options& opts = {}) {
    std::vector<std::string> argv{KESTRO_UP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc::run(argv, opts);
}

TEST(CommandLine, UsageAndOptionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // everything after the banner
    };
    const std::vector<Case> cases = {
        {{}, usage},
        {{"-x"}, usage},
        {{"-x", "-r", "-u", "-X"}, usage},
        {{"-v"}, std::string("built ") + build_stamp + "\n"},
        {{"-v", "pkg.dax"}, std::string("built ") + build_stamp + "\n"},
        {{"-t"}, "Error - option '-t' missing parameter!\n"},
        {{"-x", "-p"}, "Error - option '-p' missing parameter!\n"},
        {{"-gmode"}, "Error - option '-gmode' missing parameter!\n"},
        {{"-t", "-5", "pkg.dax"}, "Error - timeout value '-5' is invalid!\n"},
        {{"-t", "ms", "pkg.dax"}, "Error - timeout value 'ms' is invalid!\n"},
        {{"-t", "", "pkg.dax"}, "Error - timeout value '' is invalid!\n"},
        {{"-q", "pkg.dax"}, "Error - unknown option '-q'!\n"},
        {{"-", "pkg.dax"}, "Error - unknown option '-'!\n"},
        {{"-x", "-q", "-v"}, "Error - unknown option '-q'!\n"},  // the first failure ends it
        {{"-p", "a", "-t"}, "Error - option '-t' missing parameter!\n"},
    };
    for (const Case& c : cases) {
        std::string what = "args:";
        for (const auto& a : c.args) what += " [" + a + "]";
        proc::Result r = kestro(c.args);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, banner + c.err) << what;
        EXPECT_EQ(r.out, "") << what;
    }
}

TEST(CommandLine, AcceptedTimeoutsReachTheLoadingStep) {
    proc::TempDir dir;
    std::string missing = dir.file("missing.dax");
    for (const char* t : {"500ms", "0", "  +7", "99999999999999"}) {
        proc::Result r = kestro({"-t", t, missing});
        EXPECT_EQ(r.status, 1) << t;
        EXPECT_EQ(r.err,
                  banner + "--- Loading '" + missing + "'\nError - opening '" + missing + "'!\n")
            << t;
    }
}

TEST(CommandLine, ParameterIsTakenWhateverItHolds) {
    proc::TempDir dir;
    dir.write("p.dax", valid_package);
    std::string pkg = dir.file("p.dax");
    std::string missing_dev = dir.file("no-such-tty");
    // -p swallows -x as the device path; a later -x -r leaves the serial link;
    // arguments after the package path are ignored.
    struct Case {
        std::vector<std::string> args;
        std::string device;
    };
    for (const Case& c :
         {Case{{"-p", "-x", pkg}, "-x"}, Case{{"-x", "-r", "-p", missing_dev, pkg}, missing_dev},
          Case{{"-port", missing_dev, pkg, "-x", "-q"}, missing_dev}}) {
        proc::Result r = kestro(c.args);
        EXPECT_EQ(r.status, 1) << c.device;
        EXPECT_NE(r.err.find("Set device name '" + c.device + "'.\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Opening USB device '" + c.device + "'...\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Error - Failed to open '" + c.device + "', aborting.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Closing device"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, LogFileNamedFromLocalTimeWithoutBanner) {
    proc::TempDir dir;
    time_t before = time(nullptr);
    proc::Result r = kestro({"-l", "-q"}, in_dir(dir.path));
    time_t after = time(nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner + "Error - unknown option '-q'!\n");

    std::vector<std::string> logs;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        logs.push_back(e.path().filename().string());
    ASSERT_EQ(logs.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(logs[0], m, std::regex(R"(log_(\d{12})\.txt)"))) << logs[0];
    bool matches_time = false;
    for (time_t t = before; t <= after; t++) {
        struct tm lt;
        localtime_r(&t, &lt);
        char want[32];
        strftime(want, sizeof want, "%y%m%d%H%M%S", &lt);
        matches_time |= m[1] == want;
    }
    EXPECT_TRUE(matches_time) << logs[0];
    EXPECT_EQ(dir.read(logs[0]), "Error - unknown option '-q'!\n");
}

TEST(CommandLine, LogThatCannotBeOpened) {
    // Nobody, root included, can create a file in /proc.
    proc::Result r = kestro({"-l", "pkg.dax"}, in_dir("/proc"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(banner + R"(Error - opening log file 'log_\d{12}\.txt'!\n)")))
        << r.err;
}

// Every way a package can be refused, with the exit status that names it.
TEST(CommandLine, PackageFailuresGiveTheirExitStatus) {
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        std::string message;  // %s stands for the path
    };
    const std::vector<Case> cases = {
        {"empty file", "", 6, "Error - reading '%s'!\n"},
        {"short header", "[dax_v2]", 1, "Error - file %s invalid\n"},
        {"bad version char", "[dax_vx]\n", 1, "Error - file %s invalid ver char 0x78\n"},
        {"unsupported version", "[dax_v3]\n", 1, "Error - file %s unsupported version 3\n"},
        {"no line feed", "[dax_v2]\nq:x,ABCa", 2, "Error - file %s offs 9..17 - invalid\n"},
        {"unknown letter", "[dax_v2]\nZ:whatever\n", 3, "Error - file %s offs 9..19 - invalid\n"},
        {"bad node", "[dax_v2]\nA:ABCa,1,00,v,\n", 4, "Error - file %s offs 9..23 - invalid\n"},
        {"bad controller", "[dax_v2]\nB:ABCa,01,00,v,\nQ:c,ABCa,x\n", 5,
         "Error - file %s offs 25..35 - invalid\n"},
        {"bad config", "[dax_v2]\nA:ABCa,01,00,v,\nq:c,ABCa,\n", 6,
         "Error - file %s offs 25..34 - invalid\n"},
    };
    proc::TempDir dir;
    for (const Case& c : cases) {
        dir.write("p.dax", c.bytes);
        std::string path = dir.file("p.dax");
        proc::Result r = kestro({path});
        std::string message = c.message;
        message.replace(message.find("%s"), 2, path);
        EXPECT_EQ(r.status, c.status) << c.what;
        std::string loaded = banner + "--- Loading '" + path + "'\n";
        if (!c.bytes.empty()) loaded += "got " + std::to_string(c.bytes.size()) + " bytes\n";
        EXPECT_EQ(r.err, loaded + message) << c.what;
        EXPECT_EQ(dir.read("p.dax"), c.bytes) << c.what << ": the package file must not change";
    }
}

TEST(CommandLine, AccessCodesAreCheckedBeforeAnythingIsOpened) {
    proc::TempDir dir;
    dir.write("p.dax", valid_package);
    for (const char* bad : {"12a4", "123", "12345", ""}) {
        proc::Options env;
        env.env = {{"KESTRO_ACCESS_CODE_2", bad}};
        proc::Result r = kestro({"-p", dir.file("no-tty"), dir.file("p.dax")}, env);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("KESTRO_ACCESS_CODE_2"), std::string::npos) << r.err;
        if (*bad) {
            EXPECT_EQ(r.err.find(bad), std::string::npos) << "the code must not be shown";
        }
        EXPECT_EQ(r.err.find("Opening USB device"), std::string::npos) << r.err;
    }
}

}  // namespace
