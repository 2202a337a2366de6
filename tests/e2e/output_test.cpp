// Standard output that cannot be written, for each program run as a user
// runs it: the program goes on to its end, then says so in one line on
// standard error and ends with its status for it (kestro_up 1, kestro-fleet
// 1, kestro_sim 3, kestro_pkg 2); a status that already tells of a failure
// stands. A reader that closed its pipe is no failure.
#include <signal.h>

#include <optional>

#include "tests/e2e/harness.h"
#include "util/fd.h"

extern char** environ;

using namespace e2e;

namespace {

// What standard output is.
enum class Target {
    pipe,         // a pipe read to its end (Result::out)
    full,         // /dev/full: every write fails with ENOSPC
    closed,       // no descriptor 1 at all
    reader_gone,  // a pipe whose reading end was closed first
};

std::string target_name(Target t) {
    switch (t) {
        case Target::pipe:
            return "a pipe";
        case Target::full:
            return "/dev/full";
        case Target::closed:
            return "closed";
        case Target::reader_gone:
            return "a pipe without a reader";
    }
    return "";
}

// The descriptor the program gets as its standard output (for
// proc::Options::out_fd), held open by the test until the program ended.
class Stdout {
   public:
    explicit Stdout(Target t) {
        switch (t) {
            case Target::pipe:
                break;
            case Target::full:
                held_.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
                EXPECT_GE(held_.fd, 0) << strerror(errno);
                fd = held_.fd;
                break;
            case Target::closed:
                fd = -1;
                break;
            case Target::reader_gone: {
                int p[2];
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0) << strerror(errno);
                close(p[0]);
                held_.fd = p[1];
                fd = held_.fd;
                break;
            }
        }
    }

    std::optional<int> fd;

   private:
    kestro::OwnedFd held_{-1};
};

// The program's own environment: an empty policy file of the test's own,
// and none of this process's KESTRO_* variables.
proc::Options own_environment(const proc::TempDir& dir, const Stdout& out) {
    dir.write("policy.toml", "");
    proc::Options o;
    o.cwd = dir.path;
    o.out_fd = out.fd;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("KESTRO_")) o.unset_env.emplace_back(v.substr(0, v.find('=')));
    }
    o.env = {{"KESTRO_CONFIG", dir.file("policy.toml")}};
    return o;
}

struct Program {
    const char* name;
    const char* path;
    int failed;            // the status for standard output that was not written
    std::string prefix;    // of its line on standard error
    bool ignores_sigpipe;  // a closed pipe is an error to a write, not a signal
};

const Program kUp{"kestro_up", KESTRO_UP_PATH, 1, "Error - ", true};
const Program kFleet{"kestro-fleet", KESTRO_FLEET_PATH, 1, "kestro-fleet: ", true};
const Program kSim{"kestro_sim", KESTRO_SIM_PATH, 3, "kestro_sim: ", false};
const Program kPkg{"kestro_pkg", KESTRO_PKG_PATH, 2, "kestro_pkg: ", false};

// The answers that are written to standard output and nothing else: help,
// version, and the fleet's dry run. Each on every kind of standard output.
TEST(E2eOutput, AnswersOnStandardOutputThatCannotBeWritten) {
    proc::TempDir dir;
    dir.write("site.csv",
              "name,link,address,package,mode\ngw1,telnet,127.0.0.1:1," + kPackage + ",v\n");
    struct Case {
        const Program& program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {kUp, {"--help"}},
        {kUp, {"--version"}},
        {kFleet, {"--help"}},
        {kFleet, {"--version"}},
        {kFleet, {"--kestro-up", KESTRO_UP_PATH, "--dry-run", dir.file("site.csv")}},
        {kSim, {"--help"}},
        {kSim, {"--version"}},
        {kPkg, {"--help"}},
        {kPkg, {"--version"}},
    };
    for (const Target target : {Target::pipe, Target::full, Target::closed, Target::reader_gone})
        for (const Case& c : cases) {
            std::string what = std::string(c.program.name);
            for (const std::string& a : c.args) what += " " + a;
            SCOPED_TRACE(what + " > " + target_name(target));
            std::vector<std::string> argv{c.program.path};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            Stdout out(target);
            proc::Result r = proc::run(argv, own_environment(dir, out));
            const std::string line = c.program.prefix + "cannot write standard output: ";
            switch (target) {
                case Target::pipe:
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(r.err, "");
                    EXPECT_NE(r.out, "");
                    break;
                case Target::full:
                    EXPECT_EQ(r.status, c.program.failed);
                    EXPECT_EQ(r.err, line + "No space left on device\n");
                    break;
                case Target::closed:
                    EXPECT_EQ(r.status, c.program.failed);
                    EXPECT_EQ(r.err, line + "Bad file descriptor\n");
                    break;
                case Target::reader_gone:
                    // Quiet either way: ended by SIGPIPE as any filter, or
                    // the closed pipe taken as the reader's choice.
                    EXPECT_EQ(r.status, c.program.ignores_sigpipe ? 0 : 128 + SIGPIPE);
                    EXPECT_EQ(r.err, "");
                    break;
            }
        }
}

// kestro_up's run with the console's echo going nowhere: the run goes on to
// its end (the reset included), then one line, and the status the summary,
// the run report and the process agree on. With the event stream on
// standard output, the stream's own error is that one line.
TEST(E2eOutput, RunWhoseEchoCannotBeWritten) {
    struct Case {
        const char* what;
        std::vector<std::string> sim_args;
        std::vector<std::string> up_args;
        Target target;
        int status;
        std::string error;  // the one line, without "Error - "
    };
    const std::string clean = kExamples + "/clean.scn";
    const Case cases[] = {
        {"a run that went well",
         {clean},
         {"-g", "r"},
         Target::full,
         1,
         "cannot write standard output: No space left on device"},
        {"a run that failed keeps its status",
         {"--drop-after", "10", clean},
         {},
         Target::closed,
         7,
         "cannot write standard output: Bad file descriptor"},
        {"the event stream there",
         {"--drop-after", "10", clean},
         {"--events", "-"},
         Target::full,
         7,
         "writing the event stream '-': No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc::TempDir dir;
        Sim sim(dir, sim_args_for({"telnet", true}, c.sim_args));
        ASSERT_FALSE(sim.line().empty());
        std::vector<std::string> argv{KESTRO_UP_PATH, "-x",     "-p",
                                      sim.line(),     "--json", dir.file("report.json")};
        argv.insert(argv.end(), c.up_args.begin(), c.up_args.end());
        argv.push_back(kPackage);
        Stdout out(c.target);
        proc::Result r = proc::run(argv, own_environment(dir, out));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(count_of(r.err, "\nError - " + c.error + "\n"), 1u) << r.err;
        EXPECT_EQ(count_of(r.err, "standard output"),
                  c.error.find("standard output") != std::string::npos ? 1u : 0u)
            << r.err;
        EXPECT_TRUE(contains(summary_of(r.err), "(exit status " + std::to_string(c.status) + ")"))
            << r.err;
        nlohmann::json report = read_report(dir.file("report.json"));
        EXPECT_EQ(report["exit_status"], r.status);
        EXPECT_EQ(report["error"], c.error);
        // The run that went well went on to the reset that ends it.
        if (c.status == 1) {
            EXPECT_TRUE(sim.wait_trace("run end"));
            expect_in_order(sim.trace(), {"run 1 start", "cmd r", "run end"});
        }
    }
}

// A fleet whose view and table go nowhere: every gateway runs, then one
// line and status 1.
TEST(E2eOutput, FleetWhoseTableCannotBeWritten) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());
    dir.write("site.csv",
              "name,link,address,package,mode\ngw1,telnet," + sim.line() + "," + kPackage + ",r\n");
    Stdout out(Target::full);
    proc::Result r = proc::run({KESTRO_FLEET_PATH, "--kestro-up", KESTRO_UP_PATH, "--out",
                                dir.file("out"), dir.file("site.csv")},
                               own_environment(dir, out));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(
        count_of(r.err, "kestro-fleet: cannot write standard output: No space left on device\n"),
        1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "standard output"), 1u) << r.err;
    // The gateway's run went well: its own standard output is a file.
    nlohmann::json report = read_report(dir.file("out/gw1/report.json"));
    EXPECT_EQ(report["exit_status"], 0);
}

// The simulator whose line names cannot be written says so at once and
// serves its run all the same, then ends with 3.
TEST(E2eOutput, SimulatorServesThoughItsNamesCannotBeWritten) {
    proc::TempDir dir;
    const int port = free_port();
    Stdout out(Target::full);
    kestro::OwnedFd err(open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    proc::Child sim;
    ASSERT_TRUE(sim.start(
        {KESTRO_SIM_PATH, "--port", std::to_string(port), "--runs", "1", kExamples + "/clean.scn"},
        *out.fd, err.fd));
    // A connection that closes at once is a run served.
    bool served = false;
    for (const int64_t deadline = now_ms() + 10000; !served && now_ms() < deadline;) {
        kestro::OwnedFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        served = connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!served) usleep(10000);  // not listening yet
    }
    ASSERT_TRUE(served);
    EXPECT_EQ(sim.wait_exit(10000), 3);
    EXPECT_EQ(read_file(dir.file("err.txt")),
              "kestro_sim: cannot write standard output: No space left on device\n");
}

}  // namespace
