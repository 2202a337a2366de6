// Messages, the log file, whole-file I/O, the millisecond clock and the exit-time actions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/fake_link.h"
#include "util/msg.h"
#include "util/util.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/kestro_util_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

TEST(Messages, PrefixesAndLevels) {
    fake::Capture cap;
    msg_info("plain %d\n", 1);
    msg_warn("careful %s\n", "now");
    msg_error("broken %i\n", -3);
    EXPECT_EQ(cap.err(), "plain 1\nWarning - careful now\nError - broken -3\n");
    EXPECT_EQ(cap.out(), "");

    cap.clear();
    msg_level = 1;  // errors only on the console
    msg_info("hidden\n");
    msg_warn("hidden\n");
    msg_error("shown\n");
    msg_level = 0;
    msg_error("hidden too\n");
    msg_level = 2;
    EXPECT_EQ(cap.err(), "Error - shown\n");
}

TEST(Messages, LongMessageIsCutAtTheBuffer) {
    fake::Capture cap;
    std::string big(5000, 'x');
    msg_warn("%s", big.c_str());
    std::string err = cap.err();
    ASSERT_EQ(err.size(), MSG_BUFFER_SIZE - 1u);
    EXPECT_EQ(err.substr(0, 10), "Warning - ");
}

TEST(Log, ReceivesEveryMessageWhateverTheLevel) {
    TempDir dir;
    std::string path = dir.file("log.txt");
    {
        std::ofstream old(path);
        old << "an older and much longer log that must disappear\n";
    }
    fake::Capture cap;
    msg_info("before\n");
    ASSERT_EQ(log_open(path.c_str()), 0);
    msg_info("info\n");
    msg_level = 1;
    msg_info("quiet info\n");
    msg_level = 2;
    msg_warn("w\n");
    msg_error("e\n");
    for (char c : std::string("ok\r")) msg_echo_char(static_cast<unsigned char>(c));
    // The log is complete after every message, before it is closed.
    EXPECT_EQ(read_file(path), "info\nquiet info\nWarning - w\nError - e\nok\r");
    log_close();
    log_close();  // harmless
    msg_info("after\n");
    EXPECT_EQ(read_file(path), "info\nquiet info\nWarning - w\nError - e\nok\r");
    EXPECT_EQ(cap.out(), "ok\r");
    EXPECT_EQ(cap.err(), "before\ninfo\nWarning - w\nError - e\nafter\n");
}

TEST(Log, OpenFailureNamesThePath) {
    fake::Capture cap;
    EXPECT_EQ(log_open("/nonexistent-dir/x/log.txt"), -1);
    EXPECT_EQ(cap.err(), "Error - opening log file '/nonexistent-dir/x/log.txt'!\n");
    EXPECT_FALSE(log_is_open());
}

TEST(Log, FailedWriteGivesTheLogUpOnce) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    fake::Capture cap;
    ASSERT_EQ(log_open("/dev/full"), 0);
    msg_info("one\n");
    msg_info("two\n");
    msg_echo_char('x');
    EXPECT_FALSE(log_is_open());
    EXPECT_EQ(cap.err(), "one\nError - writing to log!\ntwo\n");
    log_close();
}

TEST(Files, LoadAddsNulAndReportsFailures) {
    TempDir dir;
    std::string path = dir.file("pkg.dax");
    const uint8_t bytes[] = {'a', 0, 0xFF, '\n'};
    ASSERT_EQ(util_save_file(path.c_str(), bytes, sizeof bytes), 0);

    uint8_t* buf = nullptr;
    uint32_t len = 99;
    ASSERT_EQ(util_load_file(path.c_str(), &buf, &len), 0);
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), std::string("a\0\xFF\n\0", 5));
    util_free(buf);

    struct Case {
        const char* what;
        std::string path;
        int result;
        std::string message;
    };
    std::string empty = dir.file("empty");
    { std::ofstream(empty).flush(); }
    std::string missing = dir.file("missing");
    for (const Case& c : {Case{"missing", missing, -1, "Error - opening '" + missing + "'!\n"},
                          Case{"empty", empty, -6, "Error - reading '" + empty + "'!\n"}}) {
        fake::Capture cap;
        uint8_t* b = reinterpret_cast<uint8_t*>(0x1);
        uint32_t l = 77;
        EXPECT_EQ(util_load_file(c.path.c_str(), &b, &l), c.result) << c.what;
        EXPECT_EQ(cap.err(), c.message) << c.what;
        EXPECT_EQ(b, reinterpret_cast<uint8_t*>(0x1)) << c.what;
        EXPECT_EQ(l, 77u) << c.what;
    }
}

TEST(Files, SaveFailures) {
    TempDir dir;
    fake::Capture cap;
    std::string path = dir.file("zero");
    EXPECT_EQ(util_save_file(path.c_str(), reinterpret_cast<const uint8_t*>(""), 0), -6);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    std::string bad = dir.file("no/such/dir");
    EXPECT_EQ(util_save_file(bad.c_str(), reinterpret_cast<const uint8_t*>("x"), 1), -1);
    EXPECT_EQ(cap.err(), "Error - writing '" + path + "'!\nError - creating '" + bad + "'!\n");
}

TEST(Clock, MillisecondsWrapAt32Bits) {
    // 2^32 ms after the epoch minus 3 ms: the 32-bit count is about to wrap.
    const int64_t wrap_ms = INT64_C(1) << 32;
    fake::VirtualClock clock((wrap_ms - 3) * 1000 + 999);
    int32_t start = util_now_ms();
    EXPECT_EQ(static_cast<uint32_t>(start), 0xFFFFFFFDu);
    util_sleep_ms(10);
    EXPECT_EQ(util_now_ms(), 7);  // wrapped
    EXPECT_EQ(util_elapsed_ms(start), 10);
    EXPECT_EQ(clock.sleeps_ms(), std::vector<int64_t>{10});
}

TEST(Clock, RealSleepLastsItsTime) {
    int32_t start = util_now_ms();
    util_sleep_ms(30);
    EXPECT_GE(util_elapsed_ms(start), 30);
}

std::string exit_trace;
void action_a() {
    exit_trace += "a";
}
void action_b() {
    exit_trace += "b";
}

TEST(ExitActions, RunInReverseOrderOnceEach) {
    util_exit_actions_clear();
    exit_trace.clear();
    util_at_exit(action_a);
    util_at_exit(action_b);
    util_at_exit(action_a);  // registered once only
    EXPECT_TRUE(util_at_exit_registered(action_b));
    util_run_exit_actions();
    EXPECT_EQ(exit_trace, "ba");
    EXPECT_FALSE(util_at_exit_registered(action_a));
}

}  // namespace
