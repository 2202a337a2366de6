// The command line, run as a user runs it: the real kestro_up binary as a
// subprocess; and the parse of the arguments on its own, in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "tests/support/fds.h"
#include "tests/support/process.h"
#include "util/version.h"

namespace kestro {
// Readable failure output for the expected results below.
static void PrintTo(CommandLine::End e, std::ostream* os) {
    switch (e) {
        case CommandLine::End::run:
            *os << "run";
            break;
        case CommandLine::End::usage:
            *os << "usage";
            break;
        case CommandLine::End::build_stamp:
            *os << "build stamp";
            break;
        case CommandLine::End::help:
            *os << "help";
            break;
        case CommandLine::End::version:
            *os << "version";
            break;
        case CommandLine::End::error:
            *os << "error";
            break;
    }
}
static void PrintTo(RunMode m, std::ostream* os) {
    *os << mode_name(m);
}
}  // namespace kestro

namespace {

using kestro::build_stamp;
using End = kestro::CommandLine::End;

const std::string banner = std::string("--- kestro_up build ") + build_stamp + "\n";
const std::string usage = "usage: kestro_up [OPTIONS] vXX.dax\nTry 'kestro_up --help'.\n";
// A run that gets past its command line names the policy file next: the
// tests' own, from KESTRO_CONFIG.
const std::string started = banner + proc::test_policy_line + "\n";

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

// The arguments for failure messages, each in brackets.
std::string args_text(const std::vector<std::string>& args) {
    std::string s = "args:";
    for (const auto& a : args) s += " [" + a + "]";
    return s;
}

// What this process writes to one of its standard streams while the object
// lives: the descriptor goes to a temporary file until end().
class Redirect {
   public:
    explicit Redirect(int fd) : fd_(fd), saved_(dup(fd)), file_(tmpfile()) {
        fflush(nullptr);
        if (saved_ < 0 || !file_ || dup2(fileno(file_), fd_) < 0)
            ADD_FAILURE() << "cannot redirect descriptor " << fd_;
    }
    ~Redirect() { end(); }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

    // Puts the stream back; what was written to it meanwhile.
    std::string end() {
        std::string text;
        if (saved_ < 0 || !file_) return text;
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        rewind(file_);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
        fclose(file_);
        file_ = nullptr;
        return text;
    }

   private:
    int fd_;
    int saved_;
    FILE* file_;
};

// The same arguments parsed in this process. Parsing has no side effects:
// it prints nothing and opens no log (nor any other file), whatever the
// arguments ask for.
kestro::CommandLine parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    Redirect out(STDOUT_FILENO), err(STDERR_FILENO);
    std::set<int> before = fake::open_fds();
    kestro::CommandLine cl = kestro::parse_command_line(argv);
    std::set<int> after = fake::open_fds();
    std::string out_text = out.end();
    std::string err_text = err.end();
    EXPECT_EQ(err_text, "") << args_text(args);
    EXPECT_EQ(out_text, "") << args_text(args);
    EXPECT_EQ(after, before) << args_text(args) << ": the parse left a descriptor open";
    return cl;
}

// A run that ended before the inventory closes with its summary line; the
// standard error without that line, after checking it names the status.
std::string without_summary(const proc::Result& r, const std::string& outcome = "failed") {
    static const std::regex summary_line(
        R"(--- Summary: ([a-z ]+) \(exit status (\d+)\): no nodes read, \d+\.\d s\n$)");
    std::smatch m;
    if (!std::regex_search(r.err, m, summary_line)) {
        ADD_FAILURE() << "no closing summary:\n" << r.err;
        return r.err;
    }
    EXPECT_EQ(m[1].str(), outcome) << r.err;
    EXPECT_EQ(m[2].str(), std::to_string(r.status)) << r.err;
    return r.err.substr(0, static_cast<size_t>(m.position(0)));
}

// "YYMMDDhhmmss" of a log name for the second `t`, in local time.
std::string log_stamp(time_t t) {
    struct tm lt;
    localtime_r(&t, &lt);
    char text[32];
    strftime(text, sizeof text, "%y%m%d%H%M%S", &lt);
    return text;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

TEST(CommandLine, UsageAndOptionErrors) {
    const std::string built = std::string("built ") + build_stamp + "\n";
    struct Case {
        std::vector<std::string> args;
        End end;
        std::string err;  // everything after the banner
    };
    const std::vector<Case> cases = {
        {{}, End::usage, usage},
        {{"-x"}, End::usage, usage},
        {{"-x", "-r", "-u", "-X"}, End::usage, usage},
        {{"-v"}, End::build_stamp, built},
        {{"-v", "pkg.dax"}, End::build_stamp, built},
        {{"-t"}, End::error, "Error - option '-t' missing parameter!\n"},
        {{"-x", "-p"}, End::error, "Error - option '-p' missing parameter!\n"},
        {{"-gmode"}, End::error, "Error - option '-gmode' missing parameter!\n"},
        {{"-t", "-5", "pkg.dax"}, End::error, "Error - timeout value '-5' is invalid!\n"},
        {{"-t", "ms", "pkg.dax"}, End::error, "Error - timeout value 'ms' is invalid!\n"},
        {{"-t", "", "pkg.dax"}, End::error, "Error - timeout value '' is invalid!\n"},
        {{"-k", "pkg.dax"}, End::error, "Error - unknown option '-k'!\n"},
        {{"--"}, End::usage, usage},
        {{"-x", "-g", "v", "--"}, End::usage, usage},
        {{"---", "pkg.dax"}, End::error, "Error - unknown option '---'!\n"},
        {{"--hel", "pkg.dax"}, End::error, "Error - unknown option '--hel'!\n"},
        {{"--mode"}, End::error, "Error - option '--mode' missing parameter!\n"},
        {{"--quiet=yes", "pkg.dax"}, End::error, "Error - option '--quiet' takes no parameter!\n"},
        {{"--timeout=x", "pkg.dax"}, End::error, "Error - timeout value 'x' is invalid!\n"},
        {{"--json=", "pkg.dax"}, End::error, "Error - report file name '' is empty!\n"},
        {{"-", "pkg.dax"}, End::error, "Error - unknown option '-'!\n"},
        // The first failure ends it.
        {{"-x", "-k", "-v"}, End::error, "Error - unknown option '-k'!\n"},
        {{"-p", "a", "-t"}, End::error, "Error - option '-t' missing parameter!\n"},
    };
    for (const Case& c : cases) {
        std::string what = args_text(c.args);
        proc::Result r = kestro(c.args);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, banner + c.err) << what;
        EXPECT_EQ(r.out, "") << what;

        kestro::CommandLine cl = parse(c.args);
        EXPECT_EQ(cl.end, c.end) << what;
        EXPECT_FALSE(cl.log_requested) << what;
        if (c.end == End::error) {
            // The message the program shows, without its "Error - ".
            EXPECT_FALSE(cl.error.empty()) << what;
            EXPECT_EQ(c.err.rfind("Error - " + cl.error, 0), 0u) << what << ": " << cl.error;
        }
    }
}

std::optional<std::string> text(const std::optional<std::string_view>& v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

TEST(CommandLine, ParsedOptions) {
    struct Case {
        std::vector<std::string> args;
        kestro::LinkKind kind;
        std::optional<std::string> name;
        int read_timeout_ms;
        std::optional<std::string> mode_text;
        kestro::RunMode mode;
        bool log;
        std::string package;
    };
    using kestro::LinkKind;
    using kestro::RunMode;
    const std::vector<Case> cases = {
        {{"p.dax"},
         LinkKind::serial,
         std::nullopt,
         -1,
         std::nullopt,
         RunMode::update,
         false,
         "p.dax"},
        // -p takes -x as the device path; a later -x -r leaves the serial link.
        {{"-p", "-x", "p.dax"},
         LinkKind::serial,
         "-x",
         -1,
         std::nullopt,
         RunMode::update,
         false,
         "p.dax"},
        {{"-x", "-r", "-p", "tty", "p.dax"},
         LinkKind::serial,
         "tty",
         -1,
         std::nullopt,
         RunMode::update,
         false,
         "p.dax"},
        {{"-port", "tty", "p.dax"},
         LinkKind::serial,
         "tty",
         -1,
         std::nullopt,
         RunMode::update,
         false,
         "p.dax"},
        {{"-X", "-p", "10.0.0.1:23", "-t", "500ms", "-g", "interactive", "-l", "p.dax"},
         LinkKind::telnet,
         "10.0.0.1:23",
         500,
         "interactive",
         RunMode::interactive,
         true,
         "p.dax"},
        {{"-x", "-t", "0", "p.dax"},
         LinkKind::telnet,
         std::nullopt,
         0,
         std::nullopt,
         RunMode::update,
         false,
         "p.dax"},
    };
    for (const Case& c : cases) {
        std::string what = args_text(c.args);
        kestro::CommandLine cl = parse(c.args);
        ASSERT_EQ(cl.end, End::run) << what << ": " << cl.error;
        const kestro::Options& o = cl.options;
        EXPECT_EQ(o.link.kind, c.kind) << what;
        EXPECT_EQ(text(o.link.name), c.name) << what;
        EXPECT_EQ(o.link.read_timeout_ms, c.read_timeout_ms) << what;
        EXPECT_EQ(text(o.mode_text), c.mode_text) << what;
        EXPECT_EQ(o.mode, c.mode) << what;
        EXPECT_EQ(o.log, c.log) << what;
        EXPECT_EQ(cl.log_requested, c.log) << what;
        EXPECT_EQ(o.package_path, c.package) << what;
    }
}

// -g names the run mode by its first letter; without -g the run updates (an
// empty text is refused: see ModeTimeoutAndEndOfOptions). The text stays as
// given.
TEST(CommandLine, RunModeByItsFirstLetter) {
    using kestro::RunMode;
    struct Case {
        std::optional<std::string> given;  // none: no -g
        RunMode mode;
        const char* name;
    };
    const std::vector<Case> cases = {
        {std::nullopt, RunMode::update, "update"},
        {"u", RunMode::update, "update"},
        {"update", RunMode::update, "update"},
        {"v", RunMode::view, "view"},
        {"very much", RunMode::view, "view"},
        {"i", RunMode::interactive, "interactive"},
        {"s", RunMode::stop, "stop"},
        {"r", RunMode::reset, "reset"},
        {"reset", RunMode::reset, "reset"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        if (c.given) args = {"-g", *c.given};
        args.push_back("p.dax");
        std::string what = args_text(args);
        kestro::CommandLine cl = parse(args);
        ASSERT_EQ(cl.end, End::run) << what << ": " << cl.error;
        EXPECT_EQ(cl.options.mode, c.mode) << what;
        EXPECT_EQ(text(cl.options.mode_text), c.given) << what;
        EXPECT_EQ(kestro::mode_name(cl.options.mode), c.name) << what;
        if (c.given && !c.given->empty()) {
            EXPECT_EQ(kestro::mode_of(c.given->front()), c.mode) << what;
        }
    }
}

// Every long option does what its letter does, in both spellings
// ("--mode v" and "--mode=v").
TEST(CommandLine, LongOptionsMatchTheirLetters) {
    struct Case {
        std::vector<std::string> letters;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {{"-x", "-p", "gw:23", "p.dax"}, {"--telnet", "--address", "gw:23", "p.dax"}},
        {{"-x", "-p", "gw:23", "p.dax"}, {"--telnet", "--device=gw:23", "p.dax"}},
        {{"-x", "-r", "-p", "tty", "p.dax"}, {"--telnet", "--serial", "--device", "tty", "p.dax"}},
        {{"-t", "500", "-g", "v", "p.dax"}, {"--timeout=500", "--mode", "v", "p.dax"}},
        {{"-l", "-q", "p.dax"}, {"--log", "--quiet", "p.dax"}},
        {{"-g", "s", "p.dax"}, {"--mode=s", "p.dax"}},
        {{"-g", "v", "--", "p.dax"}, {"--mode=v", "--", "p.dax"}},
    };
    for (const Case& c : cases) {
        std::string what = args_text(c.letters) + " vs " + args_text(c.words);
        kestro::CommandLine a = parse(c.letters);
        kestro::CommandLine b = parse(c.words);
        ASSERT_EQ(a.end, End::run) << what << ": " << a.error;
        ASSERT_EQ(b.end, End::run) << what << ": " << b.error;
        EXPECT_EQ(a.options.link.kind, b.options.link.kind) << what;
        EXPECT_EQ(text(a.options.link.name), text(b.options.link.name)) << what;
        EXPECT_EQ(a.options.link.read_timeout_ms, b.options.link.read_timeout_ms) << what;
        EXPECT_EQ(text(a.options.mode_text), text(b.options.mode_text)) << what;
        EXPECT_EQ(a.options.mode, b.options.mode) << what;
        EXPECT_EQ(a.options.log, b.options.log) << what;
        EXPECT_EQ(a.log_requested, b.log_requested) << what;
        EXPECT_EQ(a.options.quiet, b.options.quiet) << what;
        EXPECT_EQ(a.options.package_path, b.options.package_path) << what;
    }
    // The options view the arguments: they must outlive the parse's result.
    const std::vector<std::string> json_args = {"--json", "out/run.json", "-q", "p.dax"};
    kestro::CommandLine json = parse(json_args);
    ASSERT_EQ(json.end, End::run) << json.error;
    EXPECT_EQ(text(json.options.json), "out/run.json");
    EXPECT_TRUE(json.options.quiet);
    EXPECT_FALSE(parse({"p.dax"}).options.quiet);
    EXPECT_EQ(text(parse({"p.dax"}).options.json), std::nullopt);
}

// -h and --help, --version: answers on standard output, exit status 0, no
// banner, whatever else the command line holds (and -v stays as it was).
TEST(CommandLine, HelpAndVersion) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"-x", "-help"}, {"-h", "p.dax"}}) {
        std::string what = args_text(args);
        EXPECT_EQ(parse(args).end, End::help) << what;
        proc::Result r = kestro(args);
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.out.rfind("usage: kestro_up [OPTIONS] PACKAGE\n", 0), 0u) << r.out;
        // Every option, the run modes, the settings and the exit statuses.
        for (const char* want : {"--serial",
                                 "--telnet",
                                 "--device",
                                 "--address",
                                 "--timeout",
                                 "--mode",
                                 "--log",
                                 "--quiet",
                                 "--json",
                                 "--wait-limit",
                                 "--byte-limit",
                                 "--trusted-key",
                                 "--signature",
                                 "--help",
                                 "--version",
                                 "-v ",
                                 "KESTRO_ACCESS_CODE_1",
                                 "KESTRO_ACCESS_CODE_2",
                                 "KESTRO_TRUSTED_KEYS",
                                 "Exit status",
                                 "  7 ",
                                 "  8 ",
                                 "128+N",
                                 " u  update",
                                 " v  view",
                                 " i  interactive",
                                 " s  stop",
                                 " r  reset"})
            EXPECT_NE(r.out.find(want), std::string::npos) << "missing " << want;
        size_t start = 0;
        for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
            EXPECT_LE(end - start, 80u)
                << "help lines fit a terminal: " << r.out.substr(start, end - start);
    }
    proc::Result v = kestro({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(kestro_up \d+\.\d+\.\d+\nbuild .{20}\n)")))
        << v.out;
    EXPECT_EQ(v.out,
              std::string("kestro_up ") + kestro::version_text + "\nbuild " + build_stamp + "\n");
}

// What the command line refuses before anything is loaded or opened, and the
// near misses it takes. Each case runs through the parse in this process and
// through the program, whose package path names no file: a refused run ends
// with its message alone, an accepted one goes on to load the package.
TEST(CommandLine, RefusedBeforeLoading) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> error;  // without "Error - "; none: accepted
    };
    const std::optional<std::string> accepted;
    auto unknown_mode = [](const std::string& m) {
        return "unknown run mode '" + m + "' (r, s, v, i or u)\n";
    };
    auto bad_port = [](const std::string& a) { return "invalid port in '" + a + "'\n"; };
    auto bad_address = [](const std::string& a) { return "invalid address '" + a + "'\n"; };
    const std::vector<Case> cases = {
        // Nothing may follow the package path.
        {{"p.dax", "-x"}, "unexpected argument '-x' after the package path\n"},
        {{"p.dax", "q.dax"}, "unexpected argument 'q.dax' after the package path\n"},
        {{"p.dax", ""}, "unexpected argument '' after the package path\n"},
        {{"-p", "tty", "p.dax", "-x", "-q"}, "unexpected argument '-x' after the package path\n"},
        // Run modes: only the first letter counts, and it must be a known one.
        {{"-g", "V", "p.dax"}, unknown_mode("V")},
        {{"-g", "x", "p.dax"}, unknown_mode("x")},
        {{"-g", "Update", "p.dax"}, unknown_mode("Update")},
        {{"-g", " u", "p.dax"}, unknown_mode(" u")},
        {{"-g", "r", "p.dax"}, accepted},
        {{"-g", "s", "p.dax"}, accepted},
        {{"-g", "v", "p.dax"}, accepted},
        {{"-g", "i", "p.dax"}, accepted},
        {{"-g", "u", "p.dax"}, accepted},
        {{"-g", "update", "p.dax"}, accepted},
        {{"-g", "view", "p.dax"}, accepted},
        {{"-g", "", "p.dax"}, "empty run mode (r, s, v, i or u)\n"},
        {{"--mode=", "p.dax"}, "empty run mode (r, s, v, i or u)\n"},
        {{"p.dax"}, accepted},
        // Telnet ports: 1 to 65535 in digits, or none (the default port).
        {{"-x", "-p", ":", "p.dax"}, bad_port(":")},
        {{"-x", "-p", "10.0.0.1:", "p.dax"}, bad_port("10.0.0.1:")},
        {{"-x", "-p", ":abc", "p.dax"}, bad_port(":abc")},
        {{"-x", "-p", ":0", "p.dax"}, bad_port(":0")},
        {{"-x", "-p", ":65536", "p.dax"}, bad_port(":65536")},
        {{"-x", "-p", ":99999", "p.dax"}, bad_port(":99999")},
        {{"-x", "-p", ":10001x", "p.dax"}, bad_port(":10001x")},
        {{"-x", "-p", "10.0.0.1:-23", "p.dax"}, bad_port("10.0.0.1:-23")},
        {{"-p", "10.0.0.1:0", "-x", "p.dax"}, bad_port("10.0.0.1:0")},
        {{"-x", "-p", "10.0.0.1", "p.dax"}, accepted},
        {{"-x", "-p", "10.0.0.1:1", "p.dax"}, accepted},
        {{"-x", "-p", "10.0.0.1:65535", "p.dax"}, accepted},
        // Telnet hosts: a name, an IPv4 address, an IPv6 address (in
        // brackets when a port follows); never empty.
        {{"-x", "-p", ":23", "p.dax"}, bad_address(":23")},
        {{"-x", "-p", "", "p.dax"}, bad_address("")},
        {{"-x", "-p", "10.0.0.300", "p.dax"}, bad_address("10.0.0.300")},
        {{"-x", "-p", "[::1", "p.dax"}, bad_address("[::1")},
        {{"-x", "-p", "[::1]x", "p.dax"}, bad_address("[::1]x")},
        {{"-x", "-p", "[gw17]:23", "p.dax"}, bad_address("[gw17]:23")},
        {{"-x", "-p", "::1:23:x", "p.dax"}, bad_address("::1:23:x")},
        {{"-x", "-p", "[::1]:0", "p.dax"}, bad_port("[::1]:0")},
        {{"-x", "-p", "gw17.example.net:10001", "p.dax"}, accepted},
        {{"-x", "-p", "localhost", "p.dax"}, accepted},
        {{"-x", "-p", "[::1]:10001", "p.dax"}, accepted},
        {{"-x", "-p", "[fe80::1%eth0]:10001", "p.dax"}, accepted},
        {{"-x", "-p", "::1", "p.dax"}, accepted},
        // A serial device name is no address: its "port" is not looked at.
        {{"-p", "tty:abc", "p.dax"}, accepted},
        {{"-x", "-p", "tty:0", "-r", "p.dax"}, accepted},
        // The wait limits: positive whole numbers.
        {{"--wait-limit"}, "option '--wait-limit' missing parameter!\n"},
        {{"--byte-limit"}, "option '--byte-limit' missing parameter!\n"},
        {{"-x", "--wait-limit"}, "option '--wait-limit' missing parameter!\n"},
        {{"--wait-limit", "0", "p.dax"}, "wait limit '0' is invalid!\n"},
        {{"--wait-limit", "-5", "p.dax"}, "wait limit '-5' is invalid!\n"},
        {{"--wait-limit", "5s", "p.dax"}, "wait limit '5s' is invalid!\n"},
        {{"--wait-limit", "", "p.dax"}, "wait limit '' is invalid!\n"},
        {{"--wait-limit", "p.dax"}, "wait limit 'p.dax' is invalid!\n"},
        {{"--byte-limit", "0", "p.dax"}, "byte limit '0' is invalid!\n"},
        {{"--byte-limit", "-1", "p.dax"}, "byte limit '-1' is invalid!\n"},
        {{"--byte-limit", "1k", "p.dax"}, "byte limit '1k' is invalid!\n"},
        {{"--byte-limit", "abc", "p.dax"}, "byte limit 'abc' is invalid!\n"},
        {{"--wait-limits", "5", "p.dax"}, "unknown option '--wait-limits'!\n"},
        {{"--wait-limit", "1", "--byte-limit", "1", "p.dax"}, accepted},
    };
    proc::TempDir dir;  // empty: p.dax is not there
    const std::string loading =
        "--- Loading 'p.dax'\np.dax: No such file or directory\nError - opening 'p.dax'!\n";
    for (const Case& c : cases) {
        std::string what = args_text(c.args);
        kestro::CommandLine cl = parse(c.args);
        if (c.error) {
            EXPECT_EQ(cl.end, End::error) << what;
            EXPECT_EQ(cl.error, *c.error) << what;
        } else {
            EXPECT_EQ(cl.end, End::run) << what << ": " << cl.error;
            EXPECT_EQ(cl.options.package_path, "p.dax") << what;
        }

        proc::Result r = kestro(c.args, in_dir(dir.path));
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        if (c.error)
            EXPECT_EQ(r.err, banner + "Error - " + *c.error) << what;
        else
            EXPECT_EQ(without_summary(r), started + loading) << what;
    }
    EXPECT_TRUE(files_in(dir.path).empty()) << "no run may create a file";
}

TEST(CommandLine, WaitLimitsReachTheLinkSettings) {
    const kestro::WaitLimits defaults;
    struct Case {
        std::vector<std::string> args;
        int32_t deadline_ms;
        size_t byte_budget;
    };
    const std::vector<Case> cases = {
        {{"p.dax"}, defaults.deadline_ms, defaults.byte_budget},
        {{"--wait-limit", "2500", "p.dax"}, 2500, defaults.byte_budget},
        {{"--byte-limit", "64", "p.dax"}, defaults.deadline_ms, 64},
        {{"-x", "--byte-limit", "1", "-p", "h", "--wait-limit", "1", "p.dax"}, 1, 1},
        {{"--wait-limit", "2147483647", "p.dax"}, INT32_MAX, defaults.byte_budget},
    };
    for (const Case& c : cases) {
        std::string what = args_text(c.args);
        kestro::CommandLine cl = parse(c.args);
        ASSERT_EQ(cl.end, End::run) << what << ": " << cl.error;
        EXPECT_EQ(cl.options.link.wait_limits.deadline_ms, c.deadline_ms) << what;
        EXPECT_EQ(cl.options.link.wait_limits.byte_budget, c.byte_budget) << what;
    }
}

TEST(CommandLine, TimeoutValues) {
    struct Case {
        const char* text;
        int32_t ms;
    };
    for (const Case& c :
         {Case{"500ms", 500}, Case{"0", 0}, Case{"  +7", 7}, Case{"99999999999999", INT32_MAX},
          Case{"-5", -1}, Case{"ms", -1}, Case{"", -1}}) {
        EXPECT_EQ(kestro::parse_timeout(c.text), c.ms) << "[" << c.text << "]";
    }
}

TEST(CommandLine, AcceptedTimeoutsReachTheLoadingStep) {
    proc::TempDir dir;
    std::string missing = dir.file("missing.dax");
    struct Case {
        const char* timeout;
        std::string warning;  // shown after the banner
    };
    for (const Case& c :
         {Case{"500ms", ""}, Case{"0", ""}, Case{"  +7", ""},
          Case{"99999999999999",
               "Warning - read time-out 2147483647 ms is above the wait limit of 10000 ms; using "
               "10000 ms (raise --wait-limit to wait longer)\n"}}) {
        proc::Result r = kestro({"-t", c.timeout, missing});
        EXPECT_EQ(r.status, 1) << c.timeout;
        EXPECT_EQ(without_summary(r),
                  started + c.warning + "--- Loading '" + missing + "'\n" + missing +
                      ": No such file or directory\nError - opening '" + missing + "'!\n")
            << c.timeout;
    }
}

// The run mode must be named (an empty -g is refused, not read as the
// default update), a -t above the wait limit in force is lowered to it with
// a warning when the run starts, and "--" makes the next argument the
// package path whatever it looks like. Each case is parsed here and run by
// the real program, where the package is missing: a refused command line
// ends before loading, an accepted one shows its warnings, then fails to
// load the package.
TEST(CommandLine, ModeTimeoutAndEndOfOptions) {
    using kestro::RunMode;
    auto lowered = [](const std::string& given, const std::string& limit) {
        return "read time-out " + given + " ms is above the wait limit of " + limit +
               " ms; using " + limit + " ms (raise --wait-limit to wait longer)\n";
    };
    const std::string empty_mode = "empty run mode (r, s, v, i or u)\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;  // without "Error - "; empty: the run goes on
        std::string package{};
        RunMode mode = RunMode::update;
        int read_timeout_ms = -1;
        std::vector<std::string> warnings{};  // without "Warning - "
    };
    const std::vector<Case> cases = {
        // -g: an empty text is refused in every spelling, wherever it stands.
        {{"-g", "", "p.dax"}, empty_mode},
        {{"--mode", "", "p.dax"}, empty_mode},
        {{"--mode=", "p.dax"}, empty_mode},
        {{"-g", "", "-g", "v", "p.dax"}, "", "p.dax", RunMode::view},
        {{"-g", "v", "-g", "", "p.dax"}, empty_mode},
        {{"-g", "", "--", "p.dax"}, empty_mode},
        {{"-x", "-p", "gw", "-g", "", "p.dax"}, empty_mode},
        {{"p.dax"}, "", "p.dax", RunMode::update},
        {{"-g", "v", "p.dax"}, "", "p.dax", RunMode::view},
        // -t: at most the wait limit in force, whichever option comes first.
        {{"-t", "500ms", "p.dax"}, "", "p.dax", RunMode::update, 500},
        {{"-t", "10000", "p.dax"}, "", "p.dax", RunMode::update, 10000},
        {{"-t", "10001", "p.dax"},
         "",
         "p.dax",
         RunMode::update,
         10000,
         {lowered("10001", "10000")}},
        {{"-x", "-t", "2147483647", "p.dax"},
         "",
         "p.dax",
         RunMode::update,
         10000,
         {lowered("2147483647", "10000")}},
        {{"-t", "99999999999999", "-g", "r", "p.dax"},
         "",
         "p.dax",
         RunMode::reset,
         10000,
         {lowered("2147483647", "10000")}},
        {{"-t", "500", "--wait-limit", "300", "p.dax"},
         "",
         "p.dax",
         RunMode::update,
         300,
         {lowered("500", "300")}},
        {{"--wait-limit=300", "--timeout=300", "p.dax"}, "", "p.dax", RunMode::update, 300},
        {{"--wait-limit", "2147483647", "-t", "2147483647", "p.dax"},
         "",
         "p.dax",
         RunMode::update,
         INT32_MAX},
        // A refused command line shows no warning.
        {{"-t", "20000", "-g", "x", "p.dax"}, "unknown run mode 'x' (r, s, v, i or u)\n"},
        // "--": the next argument is the package path; nothing may follow it.
        {{"--", "-x.dax"}, "", "-x.dax"},
        {{"-g", "v", "--", "--help"}, "", "--help", RunMode::view},
        {{"--", "--"}, "", "--"},
        {{"--", "-g", "v"}, "unexpected argument 'v' after the package path\n"},
        {{"--", "p.dax", "--"}, "unexpected argument '--' after the package path\n"},
        {{"-p", "--", "p.dax"}, "", "p.dax"},  // a parameter, not the end of the options
    };
    proc::TempDir dir;  // empty: no package is there
    for (const Case& c : cases) {
        std::string what = args_text(c.args);
        kestro::CommandLine cl = parse(c.args);
        proc::Result r = kestro(c.args, in_dir(dir.path));
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        if (!c.error.empty()) {
            EXPECT_EQ(cl.end, End::error) << what;
            EXPECT_EQ(cl.error, c.error) << what;
            EXPECT_TRUE(cl.warnings.empty()) << what;
            EXPECT_EQ(r.err, banner + "Error - " + c.error) << what;
            continue;
        }
        ASSERT_EQ(cl.end, End::run) << what << ": " << cl.error;
        EXPECT_EQ(cl.options.package_path, c.package) << what;
        EXPECT_EQ(cl.options.mode, c.mode) << what;
        EXPECT_EQ(cl.options.link.read_timeout_ms, c.read_timeout_ms) << what;
        EXPECT_EQ(cl.warnings, c.warnings) << what;
        std::string shown = started;
        for (const std::string& w : c.warnings) shown += "Warning - " + w;
        shown += "--- Loading '" + c.package + "'\n" + c.package +
                 ": No such file or directory\nError - opening '" + c.package + "'!\n";
        EXPECT_EQ(without_summary(r), shown) << what;
    }
    EXPECT_TRUE(files_in(dir.path).empty()) << "no run may create a file";
}

// A package path that names no regular file ends the run at once, before
// anything is read: a FIFO without a writer must not hold the program up.
// A file that cannot be opened shows the system's reason.
TEST(CommandLine, PackageThatIsNoRegularFile) {
    proc::TempDir dir;
    dir.write("p.dax", valid_package);
    std::string fifo = dir.file("fifo.dax");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    std::string folder = dir.file("folder.dax");
    std::filesystem::create_directory(folder);
    std::string missing = dir.file("missing.dax");
    std::string below_a_file = dir.file("p.dax") + "/p.dax";
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {fifo, "Error - '" + fifo + "' is a FIFO, not a regular file\n"},
        {folder, "Error - '" + folder + "' is a directory, not a regular file\n"},
        {missing, missing + ": No such file or directory\nError - opening '" + missing + "'!\n"},
        {below_a_file,
         below_a_file + ": Not a directory\nError - opening '" + below_a_file + "'!\n"},
    };
    proc::Options opts;
    opts.timeout_s = 30;  // only to end a program that hangs
    for (const Case& c : cases) {
        proc::Result r = kestro({c.path}, opts);
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(without_summary(r), started + "--- Loading '" + c.path + "'\n" + c.message)
            << c.path;
    }
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(CommandLine, ParameterIsTakenWhateverItHolds) {
    proc::TempDir dir;
    dir.write("p.dax", valid_package);
    std::string pkg = dir.file("p.dax");
    std::string missing_dev = dir.file("no-such-tty");
    // -p swallows -x as the device path; a later -x -r leaves the serial link.
    struct Case {
        std::vector<std::string> args;
        std::string device;
    };
    for (const Case& c :
         {Case{{"-p", "-x", pkg}, "-x"}, Case{{"-x", "-r", "-p", missing_dev, pkg}, missing_dev},
          Case{{"-port", missing_dev, pkg}, missing_dev}}) {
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
    proc::Result r = kestro({"-l", "-k"}, in_dir(dir.path));
    time_t after = time(nullptr);
    EXPECT_EQ(r.status, 1);
    // The parse only notes the log; the program opens it before the message.
    kestro::CommandLine cl = parse({"-l", "-k"});
    EXPECT_EQ(cl.end, End::error);
    EXPECT_TRUE(cl.log_requested);

    std::vector<std::string> logs = files_in(dir.path);
    ASSERT_EQ(logs.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(logs[0], m, std::regex(R"(log_(\d{12})\.txt)"))) << logs[0];
    bool matches_time = false;
    for (time_t t = before; t <= after; t++) matches_time |= m[1] == log_stamp(t);
    EXPECT_TRUE(matches_time) << logs[0];
    const std::string logged = "Log file '" + logs[0] + "'\nError - unknown option '-k'!\n";
    EXPECT_EQ(r.err, banner + logged);
    EXPECT_EQ(dir.read(logs[0]), logged);
}

// A log never replaces another: with the names of this second (and the next
// few, for a slow start) taken, the run writes the next free suffix and
// leaves every file that was there as it was.
TEST(CommandLine, LogNeverOverwritesAnother) {
    proc::TempDir dir;
    std::map<std::string, std::string> before;
    time_t now = time(nullptr);
    for (time_t t = now; t <= now + 5; t++) {
        for (const char* suffix : {"", "_2"}) {
            std::string name = "log_" + log_stamp(t) + suffix + ".txt";
            before[name] = "an earlier run's log " + name + "\n";
            dir.write(name, before[name]);
        }
    }
    proc::Result r = kestro({"-l", "-k"}, in_dir(dir.path));
    EXPECT_EQ(r.status, 1);

    std::vector<std::string> added;
    for (const std::string& name : files_in(dir.path)) {
        if (before.count(name))
            EXPECT_EQ(dir.read(name), before[name]) << name << " was changed";
        else
            added.push_back(name);
    }
    ASSERT_EQ(added.size(), 1u) << r.err;
    const std::string& log = added[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, std::regex(R"(log_(\d{12})_3\.txt)"))) << log;
    EXPECT_TRUE(before.count("log_" + m[1].str() + ".txt")) << log << ": not a second of the run";
    const std::string logged = "Log file '" + log + "'\nError - unknown option '-k'!\n";
    EXPECT_EQ(r.err, banner + logged);
    EXPECT_EQ(dir.read(log), logged);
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
        {"short header", "[dax_v2]", 1,
         "Error - file %s invalid\n"
         "Error - line 1: header: nothing follows '[dax_v2]': the header needs its line end\n"},
        {"bad version char", "[dax_vx]\n", 1,
         "Error - file %s invalid ver char 0x78\n"
         "Error - line 1: header: format 'x' is not a digit\n"},
        {"unsupported version", "[dax_v3]\n", 1,
         "Error - file %s unsupported version 3\n"
         "Error - line 1: header: format 3 is not supported (0, 1 and 2 are)\n"},
        {"no line feed", "[dax_v2]\nq:x,ABCa", 2,
         "Error - file %s offs 9..17 - invalid\n"
         "Error - line 2: the record has no line feed: the file ends inside it\n"},
        {"unknown letter", "[dax_v2]\nZ:whatever\n", 3,
         "Error - file %s offs 9..19 - invalid\n"
         "Error - line 2: unknown record letter 'Z' (a record starts with A, B, n, Q or q)\n"},
        {"bad node", "[dax_v2]\nA:ABCa,1,00,v,\n", 4,
         "Error - file %s offs 9..23 - invalid\n"
         "Error - line 2: node record: address '1' is not two upper-case hex digits\n"},
        {"bad controller", "[dax_v2]\nB:ABCa,01,00,v,\nQ:c,ABCa,x\n", 5,
         "Error - file %s offs 25..35 - invalid\n"
         "Error - line 3: controller record: node 'ABCa' is of kind 'B'; a controller "
         "belongs to a node of kind 'A'\n"},
        {"bad config", "[dax_v2]\nA:ABCa,01,00,v,\nq:c,ABCa,\n", 6,
         "Error - file %s offs 25..34 - invalid\n"
         "Error - line 3: configuration record: no node name after the last ','\n"},
    };
    proc::TempDir dir;
    for (const Case& c : cases) {
        dir.write("p.dax", c.bytes);
        std::string path = dir.file("p.dax");
        proc::Result r = kestro({path});
        std::string message = c.message;
        message.replace(message.find("%s"), 2, path);
        EXPECT_EQ(r.status, c.status) << c.what;
        std::string loaded = started + "--- Loading '" + path + "'\n";
        if (!c.bytes.empty())
            loaded += "got " + std::to_string(c.bytes.size()) +
                      " bytes\nWarning - package signature not checked (no trusted key "
                      "configured)\nwithout a signature, a damaged or altered package cannot be "
                      "told from a good one\n";
        EXPECT_EQ(without_summary(r), loaded + message) << c.what;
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
