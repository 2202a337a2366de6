// What an operator sees of the transfers in a full update: with standard
// error on a pipe (a CI log), whole lines at each tenth of every image and
// none joined by carriage returns; on a terminal, a live line rewritten in
// place. The log of the run (-l) has the tenth lines either way.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/harness.h"
#include "tests/support/pty.h"

using namespace e2e;

namespace {

// The images of an update of examples/clean.scn, in the order they go out.
const std::vector<std::string> kImages = {"gw-r2", "GWCa", "RLY2b", "TMPc"};

// The one log file the run wrote in `dir`.
std::string the_log(const proc::TempDir& dir) {
    std::vector<std::string> logs;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
        std::string n = e.path().filename().string();
        if (n.rfind("log_", 0) == 0) logs.push_back(n);
    }
    EXPECT_EQ(logs.size(), 1u);
    return logs.empty() ? "" : read_file(dir.file(logs[0]));
}

// The tenth lines of each image's transfer, off a terminal: one to ten a
// transfer, each at a further tenth than the one before, the last at 100 %
// with the whole image, each followed in the end by the EOT line and the
// line of the whole transfer.
void expect_tenth_lines(const std::string& text) {
    const std::regex tenth(
        R"(^xm: (\S+) (\d+)%, (\d+)/(\d+) B, (-- B/s|\d+(\.\d)? (B|KiB)/s), retries \d+$)");
    std::map<std::string, std::vector<std::smatch>> by_image;
    std::vector<std::string> lines = split_lines(text);
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, tenth)) by_image[m[1]].push_back(m);
    }
    for (const std::string& image : kImages) {
        SCOPED_TRACE(image);
        const auto& found = by_image[image];
        ASSERT_GE(found.size(), 1u) << text;
        EXPECT_LE(found.size(), 10u) << text;
        int last_tenth = 0;
        for (const std::smatch& m : found) {
            int percent = std::stoi(m[2]);
            long sent = std::stol(m[3]), total = std::stol(m[4]);
            EXPECT_EQ(percent, sent * 100 / total) << m[0];
            EXPECT_GT(percent / 10, last_tenth) << m[0];
            last_tenth = percent / 10;
        }
        EXPECT_EQ(found.back()[2], "100");
        EXPECT_EQ(found.back()[3], found.back()[4]);
        EXPECT_TRUE(contains(text, found.back()[0].str() + "\nxm: eot, total retries 0\nxm: " +
                                       image + " done, " + found.back()[4].str() + " B, "))
            << text;
    }
}

// The log holds the gateway console's own text with its carriage returns;
// the updater's lines there are whole lines, without any, and nothing of a
// live line (no erase to the end of the line) is in it.
void expect_log_lines_whole(const std::string& log) {
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_FALSE(contains(log, " left")) << log;
    for (const std::string& line : split_lines(log)) {
        if (!contains(line, "xm: ")) continue;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.rfind("xm: ", 0), 0u) << line;
        EXPECT_EQ(count_of(line, "xm: "), 1u) << line;
    }
}

TEST(E2eProgress, OnAPipeWholeLinesAtEachTenth) {
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/clean.scn"});
    proc::Result r = run_up({"-l", "-p", sim.line(), kPackage}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    for (const std::string& line : split_lines(r.err)) EXPECT_LE(line.size(), 200u) << line;
    expect_tenth_lines(r.err);

    std::string log = the_log(dir);
    expect_log_lines_whole(log);
    expect_tenth_lines(log);
}

TEST(E2eProgress, OnATerminalALiveLine) {
    proc::TempDir dir;
    Sim sim(dir, {kExamples + "/clean.scn"});
    Pty console;
    ASSERT_GE(console.slave, 0);
    proc::Child up;
    ASSERT_TRUE(
        up.start({KESTRO_UP_PATH, "-l", "-p", sim.line(), kPackage}, -1, console.slave, dir.path));
    // Only kestro_up holds the terminal now: its end is the end of the output.
    close(console.slave);
    console.slave = -1;
    std::string shown;
    for (;;) {
        pollfd p{console.master, POLLIN, 0};
        if (poll(&p, 1, 180000) <= 0) break;
        char buf[4096];
        ssize_t n = read(console.master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the last holder of the terminal closed it
        shown.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(up.wait_exit(10000), 0) << shown;

    // Each image has its live line, rewritten in place and ended at 100 %
    // with a line feed before the EOT line.
    const std::regex live(
        R"(\rxm: (\S+) (\d+)%, (\d+)/(\d+) B, (-- B/s|\d+(\.\d)? (B|KiB)/s), (--:--|[\d:]+) left\x1b\[K)");
    std::map<std::string, std::vector<int>> percents;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), live);
         it != std::sregex_iterator(); ++it)
        percents[(*it)[1]].push_back(std::stoi((*it)[2]));
    for (const std::string& image : kImages) {
        SCOPED_TRACE(image);
        ASSERT_FALSE(percents[image].empty()) << shown;
        EXPECT_EQ(percents[image].back(), 100);
    }
    EXPECT_EQ(count_of(shown, "\x1b[K\nxm: eot, total retries 0\n"), kImages.size()) << shown;
    // No tenth line and no line of the whole transfer on the terminal.
    for (const std::string& line : split_lines(shown)) {
        EXPECT_FALSE(is_tenth_line(line)) << line;
        EXPECT_FALSE(contains(line, " done, ")) << line;
    }

    // The log has the tenth lines and nothing of the live line.
    std::string log = the_log(dir);
    expect_log_lines_whole(log);
    expect_tenth_lines(log);
}

}  // namespace
