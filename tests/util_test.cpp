// Messages, the log file, whole-file I/O and the millisecond clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_link.h"
#include "tests/support/pty.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/msg.h"

namespace {

using kestro::Accept;
using kestro::FileError;
using kestro::FileFailure;
using kestro::LogFile;

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string text_of(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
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

// Puts the console level back to its default (2) whatever a test left behind.
struct LevelGuard {
    ~LevelGuard() { kestro::set_msg_level(2); }
};

TEST(Messages, PrefixesAndLevels) {
    LevelGuard guard;
    fake::Capture cap;
    kestro::msg_info("plain %d\n", 1);
    kestro::msg_warn("careful %s\n", "now");
    kestro::msg_error("broken %i\n", -3);
    EXPECT_EQ(cap.err(), "plain 1\nWarning - careful now\nError - broken -3\n");
    EXPECT_EQ(cap.out(), "");

    cap.clear();
    kestro::set_msg_level(1);  // errors only on the console
    EXPECT_EQ(kestro::msg_level(), 1);
    kestro::msg_info("hidden\n");
    kestro::msg_warn("hidden\n");
    kestro::msg_error("shown\n");
    kestro::set_msg_level(0);
    kestro::msg_error("hidden too\n");
    kestro::set_msg_level(2);
    EXPECT_EQ(cap.err(), "Error - shown\n");
}

TEST(Messages, LongMessageIsCutAtTheBuffer) {
    fake::Capture cap;
    std::string big(5000, 'x');
    kestro::msg_warn("%s", big.c_str());
    std::string err = cap.err();
    ASSERT_EQ(err.size(), kestro::msg_buffer_size - 1u);
    EXPECT_EQ(err.substr(0, 10), "Warning - ");
}

TEST(Log, ReceivesEveryMessageWhateverTheLevel) {
    LevelGuard guard;
    TempDir dir;
    std::string path = dir.file("log.txt");
    {
        std::ofstream old(path);
        old << "an older and much longer log that must disappear\n";
    }
    fake::Capture cap;
    LogFile log;
    EXPECT_FALSE(log.is_open());
    kestro::msg_info("before\n");
    ASSERT_TRUE(log.open(path.c_str()));
    EXPECT_TRUE(log.is_open());
    EXPECT_TRUE(kestro::log_is_open());
    kestro::msg_info("info\n");
    kestro::set_msg_level(1);
    kestro::msg_info("quiet info\n");
    kestro::set_msg_level(2);
    kestro::msg_warn("w\n");
    kestro::msg_error("e\n");
    for (char c : std::string("ok\r")) kestro::msg_echo_char(static_cast<unsigned char>(c));
    // The log is complete after every message, before it is closed.
    EXPECT_EQ(read_file(path), "info\nquiet info\nWarning - w\nError - e\nok\r");
    log.close();
    EXPECT_FALSE(log.is_open());
    EXPECT_FALSE(kestro::log_is_open());
    log.close();  // harmless
    kestro::msg_info("after\n");
    EXPECT_EQ(read_file(path), "info\nquiet info\nWarning - w\nError - e\nok\r");
    EXPECT_EQ(cap.out(), "ok\r");
    EXPECT_EQ(cap.err(), "before\ninfo\nWarning - w\nError - e\nafter\n");
}

// The log is closed by its owner going out of scope, however the run ends;
// nothing has to be registered for the end of the process.
TEST(Log, ClosedWhenItsOwnerGoesAway) {
    TempDir dir;
    std::string path = dir.file("log.txt");
    fake::Capture cap;
    {
        LogFile log;
        ASSERT_TRUE(log.open(path.c_str()));
        kestro::msg_info("inside\n");
    }
    EXPECT_FALSE(kestro::log_is_open());
    kestro::msg_error("outside\n");
    EXPECT_EQ(read_file(path), "inside\n");

    // A log closed early and destroyed later: its destructor must leave the
    // log that is open by then alone.
    std::string second = dir.file("second.txt");
    auto early = std::make_unique<LogFile>();
    ASSERT_TRUE(early->open(path.c_str()));
    early->close();
    LogFile log;
    ASSERT_TRUE(log.open(second.c_str()));
    early.reset();
    EXPECT_TRUE(kestro::log_is_open());
    EXPECT_TRUE(log.is_open());
    kestro::msg_info("kept\n");
    EXPECT_EQ(read_file(second), "kept\n");
    EXPECT_EQ(read_file(path), "") << "opening again truncated the first log";
    EXPECT_EQ(cap.err(), "inside\nError - outside\nkept\n");
}

// create_new never takes a name that exists: the file there stays as it was,
// and no log is opened.
TEST(Log, CreateNewLeavesAnExistingFileAlone) {
    TempDir dir;
    std::string taken = dir.file("log.txt");
    {
        std::ofstream old(taken);
        old << "an earlier log\n";
    }
    std::string fresh = dir.file("log_2.txt");
    fake::Capture cap;
    LogFile log;
    EXPECT_EQ(log.create_new(taken.c_str()), LogFile::Created::name_taken);
    EXPECT_FALSE(log.is_open());
    EXPECT_FALSE(kestro::log_is_open());
    EXPECT_EQ(read_file(taken), "an earlier log\n");

    ASSERT_EQ(log.create_new(fresh.c_str()), LogFile::Created::yes);
    EXPECT_TRUE(log.is_open());
    kestro::msg_info("into the new one\n");
    EXPECT_EQ(read_file(fresh), "into the new one\n");
    EXPECT_EQ(read_file(taken), "an earlier log\n");
    log.close();

    EXPECT_EQ(log.create_new("/nonexistent-dir/x/log.txt"), LogFile::Created::failed);
    EXPECT_FALSE(log.is_open());
    EXPECT_EQ(cap.err(),
              "into the new one\nError - opening log file '/nonexistent-dir/x/log.txt'!\n");
}

TEST(Log, OpenFailureNamesThePath) {
    fake::Capture cap;
    LogFile log;
    EXPECT_FALSE(log.open("/nonexistent-dir/x/log.txt"));
    EXPECT_EQ(cap.err(), "Error - opening log file '/nonexistent-dir/x/log.txt'!\n");
    EXPECT_FALSE(log.is_open());
    EXPECT_FALSE(kestro::log_is_open());
}

TEST(Log, FailedWriteGivesTheLogUpOnce) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    fake::Capture cap;
    LogFile log;
    ASSERT_TRUE(log.open("/dev/full"));
    kestro::msg_info("one\n");
    kestro::msg_info("two\n");
    kestro::msg_echo_char('x');
    EXPECT_FALSE(kestro::log_is_open());
    EXPECT_FALSE(log.is_open());
    EXPECT_EQ(cap.err(), "one\nError - writing to log!\ntwo\n");
    EXPECT_EQ(cap.out(), "x");
    log.close();
}

// The two progress channels: the live line for a terminal console, the
// progress lines for any other console and for the log, both silenced on the
// console by a level below info.
TEST(Messages, ProgressChannelsByConsoleAndLevel) {
    struct Case {
        bool terminal;
        int level;
        std::string console;  // standard error
    };
    const Case cases[] = {
        {true, 2, "\rlive 1\x1b[K\rlive 2\x1b[K"},
        {false, 2, "line 1\nline 2\n"},
        {true, 1, ""},
        {false, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "other") + ", level " +
                     std::to_string(c.level));
        LevelGuard guard;
        TempDir dir;
        fake::Capture cap;
        kestro::msg_treat_console_as_terminal(c.terminal);
        LogFile log;
        ASSERT_TRUE(log.open(dir.file("log.txt").c_str()));
        kestro::set_msg_level(c.level);
        kestro::msg_live("live %d", 1);
        kestro::msg_progress("line %d\n", 1);
        kestro::msg_live("live %d", 2);
        kestro::msg_progress("line %d\n", 2);
        EXPECT_EQ(cap.err(), c.console);
        EXPECT_EQ(cap.out(), "");
        // The log never has the live line, and always the progress lines.
        EXPECT_EQ(read_file(dir.file("log.txt")), "line 1\nline 2\n");
    }
}

// Whatever the console shows next ends a standing live line with a line
// feed, once; the log has only the messages.
TEST(Messages, AnyOutputEndsTheLiveLine) {
    struct Case {
        const char* name;
        void (*show)();
        std::string err_after;  // standard error after the live line
        std::string out;
        std::string log;
    };
    const Case cases[] = {
        {"info", [] { kestro::msg_info("i\n"); }, "\ni\n", "", "i\n"},
        {"warning", [] { kestro::msg_warn("w\n"); }, "\nWarning - w\n", "", "Warning - w\n"},
        {"error", [] { kestro::msg_error("e\n"); }, "\nError - e\n", "", "Error - e\n"},
        {"echo", [] { kestro::msg_echo_char('x'); }, "\n", "x", "x"},
        {"ended", [] { kestro::msg_live_end(); }, "\n", "", ""},
        {"live again", [] { kestro::msg_live("b"); }, "\rb\x1b[K\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fake::Capture cap;
        kestro::msg_treat_console_as_terminal(true);
        LogFile log;
        ASSERT_TRUE(log.open(dir.file("log.txt").c_str()));
        kestro::msg_live("a");
        c.show();
        kestro::msg_live_end();
        kestro::msg_live_end();  // nothing stands any more
        EXPECT_EQ(cap.err(), "\ra\x1b[K" + c.err_after);
        EXPECT_EQ(cap.out(), c.out);
        EXPECT_EQ(read_file(dir.file("log.txt")), c.log);
    }
}

// The console counts as a terminal when its error stream is one; setting the
// streams decides afresh, and a test's word holds until then.
TEST(Messages, TerminalDecidedByTheErrorStream) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    FILE* tty = fdopen(dup(pty.slave), "w");
    ASSERT_NE(tty, nullptr);
    {
        fake::Capture cap;  // a temporary file
        EXPECT_FALSE(kestro::msg_console_is_terminal());
        kestro::msg_set_streams(tty, nullptr);
        EXPECT_TRUE(kestro::msg_console_is_terminal());
        kestro::msg_treat_console_as_terminal(false);
        EXPECT_FALSE(kestro::msg_console_is_terminal());
        kestro::msg_set_streams(tty, nullptr);
        EXPECT_TRUE(kestro::msg_console_is_terminal());
    }
    fclose(tty);
}

TEST(Files, SaveAndLoadKeepEveryByte) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string every_value;
    for (int i = 0; i < 70000; ++i) every_value += static_cast<char>(i * 7 % 256);
    const Case cases[] = {
        {"short, with a NUL and 0xFF", std::string("a\0\xFF\n", 4)},
        {"one byte", "x"},
        {"larger than any stdio buffer", every_value},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("pkg.dax");
        auto saved = kestro::save_file(path.c_str(), bytes_of(c.bytes));
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(read_file(path), c.bytes);

        for (Accept accept : {Accept::package_file, Accept::any_file}) {
            auto loaded = kestro::load_file(path.c_str(), accept);
            ASSERT_TRUE(loaded.ok());
            EXPECT_EQ(loaded->size(), c.bytes.size()) << "exactly the file, nothing added";
            EXPECT_EQ(text_of(*loaded), c.bytes);
        }
    }
}

// A buffer of a few MiB is asked for on 2 MiB pages: wherever it lies
// against the 2 MiB boundaries, it is the size asked for, zeros before the
// read, and a file loaded into it comes back byte for byte.
TEST(Files, LargeBuffersHoldTheWholeFile) {
    TempDir dir;
    const size_t mib = size_t{1} << 20;
    for (size_t size : {2 * mib - 1, 2 * mib, 4 * mib + 1, 6 * mib + 3}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> buffer;
        kestro::resize_for_read(buffer, size);
        ASSERT_EQ(buffer.size(), size);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), static_cast<ptrdiff_t>(size));

        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::string path = dir.file("big.dax");
        ASSERT_TRUE(kestro::save_file(path.c_str(), bytes_of(bytes)).ok());
        auto loaded = kestro::load_file(path.c_str());
        ASSERT_TRUE(loaded.ok());
        EXPECT_TRUE(text_of(*loaded) == bytes) << "the loaded bytes differ from the file";
    }
}

// The package must be a regular file with bytes in it; any other file is
// refused without being read (a FIFO without a writer is not waited on).
// Whatever else is read takes empty files, devices and pipes, but not a
// folder. Each failure keeps the system's reason where there is one.
TEST(Files, LoadFailuresCarryKindReasonAndMessage) {
    TempDir dir;
    std::string empty = dir.file("empty");
    { std::ofstream(empty).flush(); }
    std::string missing = dir.file("missing");
    std::string below_a_file = empty + "/x";
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    struct Case {
        const char* what;
        std::string path;
        Accept accept;
        FileError error;
        int sys_errno;
        std::string message;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", missing, Accept::package_file, FileError::open, ENOENT,
         "opening '" + missing + "'!", "No such file or directory"},
        {"below a file", below_a_file, Accept::package_file, FileError::open, ENOTDIR,
         "opening '" + below_a_file + "'!", "Not a directory"},
        {"empty", empty, Accept::package_file, FileError::read, 0, "reading '" + empty + "'!",
         "the file is empty"},
        {"FIFO", fifo, Accept::package_file, FileError::not_regular, 0,
         "'" + fifo + "' is not a regular file", "not a regular file"},
        {"directory", folder, Accept::package_file, FileError::not_regular, 0,
         "'" + folder + "' is not a regular file", "not a regular file"},
        {"device", "/dev/null", Accept::package_file, FileError::not_regular, 0,
         "'/dev/null' is not a regular file", "not a regular file"},
        {"missing, any file", missing, Accept::any_file, FileError::open, ENOENT,
         "opening '" + missing + "'!", "No such file or directory"},
        {"directory, any file", folder, Accept::any_file, FileError::read, EISDIR,
         "reading '" + folder + "'!", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = kestro::load_file(c.path.c_str(), c.accept);
        ASSERT_FALSE(r.ok());
        const FileFailure& f = r.error();
        EXPECT_EQ(f.kind, c.error);
        EXPECT_EQ(f.sys_errno, c.sys_errno);
        EXPECT_EQ(f.path, c.path);
        EXPECT_EQ(f.message(), c.message);
        EXPECT_EQ(f.reason(), c.reason);
    }

    for (const std::string& path : {empty, std::string("/dev/null")}) {
        auto nothing = kestro::load_file(path.c_str(), Accept::any_file);
        ASSERT_TRUE(nothing.ok()) << path;
        EXPECT_TRUE(nothing->empty()) << path;
    }
}

// A pipe is read until its writer closes it, over more than one chunk.
TEST(Files, AnyFileReadsAPipeToItsEnd) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    kestro::OwnedFd reader{p[0]};
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 13 % 251);
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(bytes.size())), 0);
    {
        kestro::OwnedFd writer{p[1]};
        ASSERT_EQ(write(writer.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    const std::string path = "/proc/self/fd/" + std::to_string(reader.fd);
    auto loaded = kestro::load_file(path.c_str(), Accept::any_file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().reason();
    EXPECT_TRUE(text_of(*loaded) == bytes) << "the pipe's bytes differ";
}

// The size of a file too large for memory goes into its message as the C
// int the updater has always shown.
TEST(Files, NoMemoryMessageShowsTheSize) {
    FileFailure f{FileError::no_memory, 0, "big.dax", 123456};
    EXPECT_EQ(f.message(), "malloc 123456 for 'big.dax'!");
    f.size = (uint64_t{1} << 32) + 5;
    EXPECT_EQ(f.message(), "malloc 5 for 'big.dax'!");
    EXPECT_EQ(f.reason(), "too large to hold in memory");
}

TEST(Files, SaveFailures) {
    TempDir dir;
    std::string path = dir.file("zero");
    auto zero = kestro::save_file(path.c_str(), {});
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind, FileError::write);
    EXPECT_EQ(zero.error().message(), "writing '" + path + "'!");
    EXPECT_EQ(zero.error().reason(), "nothing to write");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    std::string bad = dir.file("no/such/dir");
    auto missing_dir = kestro::save_file(bad.c_str(), bytes_of("x"));
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_EQ(missing_dir.error().kind, FileError::create);
    EXPECT_EQ(missing_dir.error().sys_errno, ENOENT);
    EXPECT_EQ(missing_dir.error().message(), "creating '" + bad + "'!");
    EXPECT_FALSE(std::filesystem::exists(bad));
}

// An atomic write replaces the file whole, or leaves the folder as it was and
// says why.
TEST(Files, AtomicWrites) {
    TempDir dir;
    std::string path = dir.file("report.json");
    ASSERT_TRUE(kestro::write_file_atomically(path, bytes_of("old")).ok());
    ASSERT_TRUE(kestro::write_file_atomically(path, bytes_of("new bytes")).ok());
    EXPECT_EQ(read_file(path), "new bytes");

    std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    struct Case {
        const char* what;
        std::string path;
        FileError error;
        std::string reason;
    };
    const Case cases[] = {
        {"no such folder", dir.file("missing/report.json"), FileError::create,
         "No such file or directory"},
        {"a folder in the way", folder, FileError::write, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = kestro::write_file_atomically(c.path, bytes_of("x"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.error);
        EXPECT_EQ(r.error().path, c.path);
        EXPECT_EQ(r.error().reason(), c.reason);
    }
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 2u) << "the file and the folder, no temporary file";
}

TEST(Clock, MillisecondsWrapAt32Bits) {
    // 2^32 ms after the epoch minus 3 ms: the 32-bit count is about to wrap.
    const int64_t wrap_ms = INT64_C(1) << 32;
    fake::VirtualClock clock((wrap_ms - 3) * 1000 + 999);
    int32_t start = kestro::now_ms();
    EXPECT_EQ(static_cast<uint32_t>(start), 0xFFFFFFFDu);
    kestro::sleep_ms(10);
    EXPECT_EQ(kestro::now_ms(), 7);  // wrapped
    EXPECT_EQ(kestro::elapsed_ms(start), 10);
    EXPECT_EQ(clock.sleeps_ms(), std::vector<int64_t>{10});
}

TEST(Clock, RealSleepLastsItsTime) {
    // No virtual clock is installed here: this is the system's.
    int32_t start = kestro::now_ms();
    kestro::sleep_ms(30);
    EXPECT_GE(kestro::elapsed_ms(start), 30);
}

}  // namespace
