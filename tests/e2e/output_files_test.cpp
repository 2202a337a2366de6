// kestro_up's run report and event stream into what their paths name: a
// link is followed and stays a link, a FIFO stays a FIFO and gets the
// report, and a FIFO without a reader ends the run at once, naming the path.
// The runs need no gateway: each connects to a port nothing listens on.
#include <filesystem>
#include <set>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// kestro_up in `dir`, with a policy file of its own and no settings from
// the environment.
proc::Result run_up_alone(const proc::TempDir& dir, const std::vector<std::string>& args) {
    dir.write("policy.toml", "");
    std::vector<std::string> argv{KESTRO_UP_PATH, "-x", "-p",
                                  "127.0.0.1:" + std::to_string(free_port())};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(kPackage);
    proc::Options o;
    o.cwd = dir.path;
    o.env = {{"KESTRO_CONFIG", dir.file("policy.toml")}};
    o.unset_env = {"KESTRO_ACCESS_CODE_1", "KESTRO_ACCESS_CODE_2", "KESTRO_TRUSTED_KEYS"};
    o.timeout_s = 60;
    return proc::run(argv, o);
}

bool is_link(const std::string& path) {
    return fs::is_symlink(fs::symlink_status(path));
}

bool is_fifo(const std::string& path) {
    return fs::symlink_status(path).type() == fs::file_type::fifo;
}

TEST(E2eOutputFiles, ReportAndStreamThroughLinks) {
    proc::TempDir dir;
    fs::create_directory(dir.file("records"));
    dir.write("records/report.json", "an earlier report");
    fs::permissions(dir.file("records/report.json"), fs::perms(0640));
    fs::create_symlink("records/report.json", dir.file("report.json"));
    // Names a file that is made by the run.
    fs::create_symlink("records/events.jsonl", dir.file("events.jsonl"));

    proc::Result r = run_up_alone(dir, {"--json", "report.json", "--events", "events.jsonl"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(is_link(dir.file("report.json")));
    EXPECT_TRUE(is_link(dir.file("events.jsonl")));
    nlohmann::json report = read_report(dir.file("records/report.json"));
    EXPECT_EQ(report["exit_status"], r.status);
    EXPECT_EQ(fs::status(dir.file("records/report.json")).permissions(), fs::perms(0640));
    std::vector<std::string> lines = split_lines(read_file(dir.file("records/events.jsonl")));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(nlohmann::json::parse(lines.back())["type"], "end");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.file("records")))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"events.jsonl", "report.json"}))
        << "no temporary file left";
}

// A report of a few KiB fits in the FIFO: the reader is there from the
// start and reads it once the run is over.
TEST(E2eOutputFiles, ReportIntoAFifoWithAReader) {
    proc::TempDir dir;
    const std::string fifo = dir.file("report.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    proc::Result r = run_up_alone(dir, {"--json", fifo});
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(reader);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(is_fifo(fifo));
    nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(report.is_object()) << text;
    EXPECT_EQ(report["exit_status"], r.status);
}

// Nothing waits for a reader that is not there: the run ends before it
// began, with the path and the reason.
TEST(E2eOutputFiles, FifoWithoutAReaderEndsTheRunAtOnce) {
    struct Case {
        const char* option;
        const char* message;
    };
    const Case cases[] = {
        {"--events", "Error - opening event stream '"},
        {"--json", "Error - creating the run report '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        proc::TempDir dir;
        const std::string fifo = dir.file("nobody.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        proc::Result r = run_up_alone(dir, {c.option, fifo});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message + fifo + "': a FIFO without a reader\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "Opening telnet connection")) << r.err;
        EXPECT_TRUE(is_fifo(fifo));
    }
}

}  // namespace
