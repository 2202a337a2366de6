// The console's rendering of messages and its log file, whole-file I/O and
// the millisecond clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "tests/support/fake_link.h"
#include "tests/support/fds.h"
#include "tests/support/pty.h"
#include "util/abort.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/report.h"
#include "util/stop.h"

namespace {

using kestro::Console;
using kestro::ErrorKind;
using kestro::FileError;
using kestro::FileFailure;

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

void echo_text(kestro::Reporter& r, std::string_view text) {
    for (char c : text) r.echo(static_cast<uint8_t>(c));
}

// The live line of the wait for the boot loader, and the lines that stand
// for a transfer's live line (a tenth of a 2100-byte image per second).
kestro::event::BootWait boot_wait(int waited_s) {
    return {waited_s, 10 - waited_s};
}
kestro::event::Progress tenth(int n) {
    kestro::event::Progress p;
    p.image = "GWCa";
    p.bytes = 210u * static_cast<unsigned>(n);
    p.total = 2100;
    p.elapsed_ms = 1000 * n;
    p.tenth = true;
    return p;
}

// The console on memory streams (fake::Capture holds one), at each level.
TEST(Messages, PrefixesAndLevels) {
    fake::Capture cap;
    Console& console = cap.console();
    EXPECT_EQ(console.level(), 2);
    console.info("plain %d\n", 1);
    console.warn(ErrorKind::link, "careful %s\n", "now");
    console.error(ErrorKind::file, "broken %i\n", -3);
    console.notice("summed up\n");
    EXPECT_EQ(cap.err(), "plain 1\nWarning - careful now\nError - broken -3\nsummed up\n");
    EXPECT_EQ(cap.out(), "");

    cap.clear();
    console.set_level(1);  // errors and notices only on the console
    EXPECT_EQ(console.level(), 1);
    console.info("hidden\n");
    console.warn(ErrorKind::link, "hidden\n");
    echo_text(console, "hidden");
    console.error(ErrorKind::link, "shown\n");
    console.notice("shown too\n");
    console.set_level(0);
    console.error(ErrorKind::link, "hidden too\n");
    console.notice("hidden as well\n");
    console.set_level(2);
    EXPECT_EQ(cap.err(), "Error - shown\nshown too\n");
    EXPECT_EQ(cap.out(), "");
}

TEST(Messages, LongMessageIsCutAtTheBuffer) {
    fake::Capture cap;
    std::string big(5000, 'x');
    cap.console().warn(ErrorKind::link, "%s", big.c_str());
    std::string err = cap.err();
    ASSERT_EQ(err.size(), 2047u);
    EXPECT_EQ(err.substr(0, 10), "Warning - ");
    EXPECT_EQ(err.substr(10), std::string(2037, 'x'));
}

TEST(Log, ReceivesEveryMessageWhateverTheLevel) {
    TempDir dir;
    std::string path = dir.file("log.txt");
    fake::Capture cap;
    Console& console = cap.console();
    EXPECT_FALSE(console.log_is_open());
    console.info("before\n");
    ASSERT_EQ(console.create_log(path.c_str()), Console::Created::yes);
    EXPECT_TRUE(console.log_is_open());
    console.info("info\n");
    console.set_level(1);
    console.info("quiet info\n");
    echo_text(console, "quiet echo ");
    console.set_level(0);
    console.error(ErrorKind::link, "silent error\n");
    console.set_level(2);
    console.warn(ErrorKind::link, "w\n");
    console.error(ErrorKind::link, "e\n");
    echo_text(console, "ok\r");
    const std::string logged =
        "info\nquiet info\nquiet echo Error - silent error\nWarning - w\nError - e\nok\r";
    // The log is complete after every message, before it is closed.
    EXPECT_EQ(read_file(path), logged);
    console.close_log();
    EXPECT_FALSE(console.log_is_open());
    console.close_log();  // harmless
    console.info("after\n");
    EXPECT_EQ(read_file(path), logged);
    EXPECT_EQ(cap.out(), "ok\r");
    EXPECT_EQ(cap.err(), "before\ninfo\nWarning - w\nError - e\nafter\n");
}

// The log is closed by its console going away, however the run ends;
// nothing has to be registered for the end of the process. A console's log
// is its own: a second log takes the lines over from the first, which is
// closed, and another console going away leaves it alone.
TEST(Log, ClosedWhenItsOwnerGoesAway) {
    TempDir dir;
    std::string path = dir.file("log.txt");
    std::set<int> before = fake::open_fds();
    {
        fake::Capture cap;
        ASSERT_EQ(cap.console().create_log(path.c_str()), Console::Created::yes);
        cap.console().info("inside\n");
        EXPECT_EQ(cap.err(), "inside\n");
    }
    EXPECT_EQ(fake::open_fds(), before) << "the log's descriptor was left open";
    EXPECT_EQ(read_file(path), "inside\n");

    std::string first = dir.file("first.txt");
    std::string second = dir.file("second.txt");
    std::string other = dir.file("other.txt");
    fake::Capture cap;
    Console& console = cap.console();
    ASSERT_EQ(console.create_log(first.c_str()), Console::Created::yes);
    console.info("one\n");
    auto early = std::make_unique<fake::Capture>();
    ASSERT_EQ(early->console().create_log(other.c_str()), Console::Created::yes);
    ASSERT_EQ(console.create_log(second.c_str()), Console::Created::yes);
    console.info("two\n");
    early->console().info("elsewhere\n");
    early.reset();
    EXPECT_TRUE(console.log_is_open());
    console.error(ErrorKind::link, "three\n");
    EXPECT_EQ(read_file(first), "one\n");
    EXPECT_EQ(read_file(second), "two\nError - three\n");
    EXPECT_EQ(read_file(other), "elsewhere\n");
    EXPECT_EQ(cap.err(), "one\ntwo\nError - three\n");
    console.close_log();
    EXPECT_EQ(fake::open_fds(), before) << "the first log's descriptor was left open";
}

// The log never takes a name that exists: the file there stays as it was,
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
    Console& console = cap.console();
    EXPECT_EQ(console.create_log(taken.c_str()), Console::Created::name_taken);
    EXPECT_FALSE(console.log_is_open());
    EXPECT_EQ(read_file(taken), "an earlier log\n");

    ASSERT_EQ(console.create_log(fresh.c_str()), Console::Created::yes);
    EXPECT_TRUE(console.log_is_open());
    console.info("into the new one\n");
    EXPECT_EQ(read_file(fresh), "into the new one\n");
    EXPECT_EQ(read_file(taken), "an earlier log\n");
    console.close_log();

    EXPECT_EQ(console.create_log("/nonexistent-dir/x/log.txt"), Console::Created::failed);
    EXPECT_FALSE(console.log_is_open());
    EXPECT_EQ(cap.err(),
              "into the new one\nError - opening log file '/nonexistent-dir/x/log.txt'!\n");
}

TEST(Log, OpenFailureNamesThePath) {
    fake::Capture cap;
    Console& console = cap.console();
    EXPECT_EQ(console.create_log("/nonexistent-dir/x/log.txt"), Console::Created::failed);
    EXPECT_EQ(cap.err(), "Error - opening log file '/nonexistent-dir/x/log.txt'!\n");
    EXPECT_FALSE(console.log_is_open());
}

// A write into the log that fails (its descriptor is swapped for /dev/full)
// gives the log up for the rest of the run, with one error on the console,
// whether the failed write was a line or a byte of the echo, and is kept
// for the run's exit status.
TEST(Log, FailedWriteGivesTheLogUpOnce) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    struct Case {
        const char* name;
        void (*first)(kestro::Reporter&);
        std::string err, out;
    };
    const Case cases[] = {
        {"a line", [](kestro::Reporter& r) { r.info("one\n"); },
         "one\nError - writing to log!\ntwo\n", "x"},
        {"the echo", [](kestro::Reporter& r) { r.echo('e'); }, "Error - writing to log!\ntwo\n",
         "ex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fake::Capture cap;
        Console& console = cap.console();
        std::set<int> before = fake::open_fds();
        ASSERT_EQ(console.create_log(dir.file("log.txt").c_str()), Console::Created::yes);
        int log_fd = fake::opened_since(before);
        ASSERT_GE(log_fd, 0);
        int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        ASSERT_EQ(dup2(full, log_fd), log_fd);
        ::close(full);

        EXPECT_FALSE(console.log_failed());
        c.first(console);
        EXPECT_FALSE(console.log_is_open());
        EXPECT_TRUE(console.log_failed()) << "the run's status is to show it";
        console.info("two\n");
        console.echo('x');
        EXPECT_EQ(cap.err(), c.err);
        EXPECT_EQ(cap.out(), c.out);
        EXPECT_EQ(fake::open_fds(), before) << "the log's descriptor was left open";
    }
}

// The two progress channels: the live line for a terminal console, the
// progress lines for any other console and for the log, both silenced on the
// console by a level below info.
TEST(Messages, ProgressChannelsByConsoleAndLevel) {
    const std::string live_1 = "\rpoll boot ver: waited 1 s, up to 9 s more\x1b[K";
    const std::string live_2 = "\rpoll boot ver: waited 2 s, up to 8 s more\x1b[K";
    const std::string lines =
        "xm: GWCa 10%, 210/2100 B, 210 B/s, retries 0\n"
        "xm: GWCa 20%, 420/2100 B, 210 B/s, retries 0\n";
    struct Case {
        bool terminal;
        int level;
        std::string console;  // standard error
    };
    const Case cases[] = {
        {true, 2, live_1 + live_2},
        {false, 2, lines},
        {true, 1, ""},
        {false, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "other") + ", level " +
                     std::to_string(c.level));
        TempDir dir;
        fake::Capture cap(c.terminal);
        Console& console = cap.console();
        EXPECT_EQ(console.is_terminal(), c.terminal);
        ASSERT_EQ(console.create_log(dir.file("log.txt").c_str()), Console::Created::yes);
        console.set_level(c.level);
        // What a long step asks before it makes a live line at all.
        const kestro::Reporter& reporter = cap;
        EXPECT_EQ(console.shows_live(), c.terminal && c.level > 1);
        EXPECT_EQ(reporter.shows_live(), console.shows_live());
        console.report(boot_wait(1));
        console.report(tenth(1));
        console.report(boot_wait(2));
        console.report(tenth(2));
        EXPECT_EQ(cap.err(), c.console);
        EXPECT_EQ(cap.out(), "");
        // The log never has the live line, and always the progress lines.
        EXPECT_EQ(read_file(dir.file("log.txt")), lines);
    }
}

// Whatever the console shows next ends a standing live line with a line
// feed, once; the log has only the messages.
TEST(Messages, AnyOutputEndsTheLiveLine) {
    struct Case {
        const char* name;
        void (*show)(Console&);
        std::string err_after;  // standard error after the live line
        std::string out;
        std::string log;
    };
    const std::string enoent = strerror(ENOENT);
    const Case cases[] = {
        {"info", [](Console& c) { c.info("i\n"); }, "\ni\n", "", "i\n"},
        {"warning", [](Console& c) { c.warn(ErrorKind::link, "w\n"); }, "\nWarning - w\n", "",
         "Warning - w\n"},
        {"error", [](Console& c) { c.error(ErrorKind::link, "e\n"); }, "\nError - e\n", "",
         "Error - e\n"},
        {"notice", [](Console& c) { c.notice("n\n"); }, "\nn\n", "", "n\n"},
        // The perror form stays out of the log.
        {"system error", [](Console& c) { c.system_error("op", ENOENT); }, "\nop: " + enoent + "\n",
         "", ""},
        {"echo", [](Console& c) { c.echo('x'); }, "\n", "x", "x"},
        {"ended", [](Console& c) { c.report(kestro::event::LiveEnd{}); }, "\n", "", ""},
        {"live again",
         [](Console& c) {
             c.report(kestro::event::BootWait{3, 7});
         },
         "\rpoll boot ver: waited 3 s, up to 7 s more\x1b[K\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fake::Capture cap(true);
        Console& console = cap.console();
        ASSERT_EQ(console.create_log(dir.file("log.txt").c_str()), Console::Created::yes);
        console.report(kestro::event::BootWait{1, 9});
        c.show(console);
        console.report(kestro::event::LiveEnd{});
        console.report(kestro::event::LiveEnd{});  // nothing stands any more
        EXPECT_EQ(cap.err(), "\rpoll boot ver: waited 1 s, up to 9 s more\x1b[K" + c.err_after);
        EXPECT_EQ(cap.out(), c.out);
        EXPECT_EQ(read_file(dir.file("log.txt")), c.log);
    }
}

// What the device or a file says reaches the console and the log with its
// control characters escaped, our own line ends kept; the event stream keeps
// the exact text. The echo keeps the console's carriage returns and line feeds.
TEST(Messages, OutsideTextIsEscapedOnTheConsoleAndInTheLog) {
    const std::string enoent = strerror(ENOENT);
    const std::string hostile = "2.00\x1b]0;owned\x07\x1b[1A\x1b[2K\r\xc2\x9b";
    const std::string escaped = "2.00\\x1B]0;owned\\x07\\x1B[1A\\x1B[2K\\x0D\\xC2\\x9B";
    struct Case {
        const char* name;
        bool terminal;
        std::function<void(Console&)> show;
        std::string err, out, log;
    };
    const Case cases[] = {
        {"info", false, [&](Console& c) { c.info("GWCa %s\n", hostile.c_str()); },
         "GWCa " + escaped + "\n", "", "GWCa " + escaped + "\n"},
        {"warning of two lines", false,
         [&](Console& c) { c.warn(ErrorKind::node, "want %s\n.got x\n", hostile.c_str()); },
         "Warning - want " + escaped + "\n.got x\n", "",
         "Warning - want " + escaped + "\n.got x\n"},
        {"system error", false, [](Console& c) { c.system_error("dev\x1b[2J", ENOENT); },
         "dev\\x1B[2J: " + enoent + "\n", "", ""},
        {"progress line", false,
         [](Console& c) {
             kestro::event::Progress p = tenth(1);
             p.image = "GW\x1b[2J";
             c.report(p);
         },
         "xm: GW\\x1B[2J 10%, 210/2100 B, 210 B/s, retries 0\n", "",
         "xm: GW\\x1B[2J 10%, 210/2100 B, 210 B/s, retries 0\n"},
        {"live line", true,
         [](Console& c) {
             kestro::event::Progress p;
             p.image = "GW\nx\x1b[2J";
             p.bytes = 0;
             p.live = true;
             c.report(p);
         },
         "\rxm: GW\\x0Ax\\x1B[2J 0 B, -- B/s\x1b[K", "", ""},
        {"echo", false,
         [](Console& c) {
             echo_text(c, "\x1b[2Jwelcome\r\n\tgw\x7f \xc2\x9b\xc3\xbc \xc3");
             c.info("next\n");  // ends the character the echo left unfinished
         },
         "next\n", "\\x1B[2Jwelcome\r\n\tgw\\x7F \\xC2\\x9B\xc3\xbc \\xC3",
         "\\x1B[2Jwelcome\r\n\tgw\\x7F \\xC2\\x9B\xc3\xbc \\xC3next\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fake::Capture cap(c.terminal);
        Console& console = cap.console();
        ASSERT_EQ(console.create_log(dir.file("log.txt").c_str()), Console::Created::yes);
        c.show(console);
        EXPECT_EQ(cap.err(), c.err);
        EXPECT_EQ(cap.out(), c.out);
        EXPECT_EQ(read_file(dir.file("log.txt")), c.log);
    }

    // The same warning in the event stream: the exact text.
    fake::Capture cap;
    cap.warn(ErrorKind::node, "GWCa %s\n", hostile.c_str());
    EXPECT_EQ(cap.err(), "Warning - GWCa " + escaped + "\n");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(cap.lines[0])["message"], "GWCa " + hostile);
}

// The console counts as a terminal when its error stream is one, unless it
// is told otherwise.
TEST(Messages, TerminalDecidedByTheErrorStream) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    FILE* tty = fdopen(dup(pty.slave), "w");
    ASSERT_NE(tty, nullptr);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    struct Case {
        FILE* err;
        std::optional<bool> told;
        bool terminal;
    };
    const Case cases[] = {
        {tty, std::nullopt, true},
        {file, std::nullopt, false},
        {tty, false, false},
        {file, true, true},
    };
    for (const Case& c : cases) {
        Console console(c.err, file, c.told);
        EXPECT_EQ(console.is_terminal(), c.terminal)
            << (c.err == tty ? "terminal" : "file") << ", told "
            << (c.told ? (*c.told ? "yes" : "no") : "nothing");
    }
    fclose(file);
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

        // At the limit exactly, and well within it.
        for (uint64_t limit : {uint64_t{c.bytes.size()}, kestro::file_limit::text}) {
            auto loaded = kestro::load_file(path.c_str(), limit);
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
        auto loaded = kestro::load_file(path.c_str(), kestro::file_limit::package);
        ASSERT_TRUE(loaded.ok());
        EXPECT_TRUE(text_of(*loaded) == bytes) << "the loaded bytes differ from the file";
    }
}

// Only a regular file within the limit is read; anything else is refused
// from what fstat tells, before a byte is read (a FIFO without a writer is
// not waited on, /dev/zero is not read without end). Each failure keeps the
// system's reason where there is one. An empty file is read as nothing.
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
    // Sparse: sizes past 4 GiB cost no disk.
    auto sparse = [&](const char* name, uint64_t size) {
        std::string path = dir.file(name);
        kestro::OwnedFd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        EXPECT_EQ(ftruncate(f.fd, static_cast<off_t>(size)), 0) << name;
        return path;
    };
    const uint64_t gib = uint64_t{1} << 30;
    const std::string over_package = sparse("over_package", gib + 1);
    const std::string past_32_bits = sparse("past_32_bits", 4 * gib + 13659);
    const std::string over_key = sparse("over_key", (64 << 10) + 1);
    struct Case {
        const char* what;
        std::string path;
        uint64_t limit;
        FileError error;
        int sys_errno;
        std::string message;
        std::string reason;
    };
    using namespace kestro::file_limit;
    const Case cases[] = {
        {"missing", missing, package, FileError::open, ENOENT, "opening '" + missing + "'!",
         "No such file or directory"},
        {"below a file", below_a_file, package, FileError::open, ENOTDIR,
         "opening '" + below_a_file + "'!", "Not a directory"},
        {"FIFO", fifo, key, FileError::not_regular, 0,
         "'" + fifo + "' is a FIFO, not a regular file", "a FIFO, not a regular file"},
        {"directory", folder, text, FileError::not_regular, 0,
         "'" + folder + "' is a directory, not a regular file", "a directory, not a regular file"},
        {"/dev/zero", "/dev/zero", package, FileError::not_regular, 0,
         "'/dev/zero' is a character device, not a regular file",
         "a character device, not a regular file"},
        {"/dev/null", "/dev/null", key, FileError::not_regular, 0,
         "'/dev/null' is a character device, not a regular file",
         "a character device, not a regular file"},
        {"a byte over a package", over_package, package, FileError::too_large, 0,
         "'" + over_package + "' is too large: 1073741825 bytes, more than 1 GiB",
         "too large: 1073741825 bytes, more than 1 GiB"},
        {"past 32 bits", past_32_bits, package, FileError::too_large, 0,
         "'" + past_32_bits + "' is too large: 4294980955 bytes, more than 1 GiB",
         "too large: 4294980955 bytes, more than 1 GiB"},
        {"a byte over a key", over_key, key, FileError::too_large, 0,
         "'" + over_key + "' is too large: 65537 bytes, more than 64 KiB",
         "too large: 65537 bytes, more than 64 KiB"},
        {"a package over a text", over_package, text, FileError::too_large, 0,
         "'" + over_package + "' is too large: 1073741825 bytes, more than 16 MiB",
         "too large: 1073741825 bytes, more than 16 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = kestro::load_file(c.path.c_str(), c.limit);
        ASSERT_FALSE(r.ok());
        const FileFailure& f = r.error();
        EXPECT_EQ(f.kind, c.error);
        EXPECT_EQ(f.sys_errno, c.sys_errno);
        EXPECT_EQ(f.path, c.path);
        EXPECT_EQ(f.message(), c.message);
        EXPECT_EQ(f.reason(), c.reason);
    }

    auto nothing = kestro::load_file(empty.c_str(), package);
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing->empty());
}

TEST(Files, LimitsAndSizesAsText) {
    EXPECT_EQ(kestro::file_limit::package, uint64_t{1073741824});
    EXPECT_EQ(kestro::file_limit::key, uint64_t{65536});
    EXPECT_EQ(kestro::file_limit::text, uint64_t{16777216});
    EXPECT_EQ(kestro::size_text(kestro::file_limit::package), "1 GiB");
    EXPECT_EQ(kestro::size_text(kestro::file_limit::key), "64 KiB");
    EXPECT_EQ(kestro::size_text(kestro::file_limit::text), "16 MiB");
    EXPECT_EQ(kestro::size_text(1536), "1536 bytes");
    EXPECT_EQ(kestro::size_text(0), "0 bytes");
}

// A stop requested before or during a load ends it between two chunks with
// the stop's RunAbort; nothing is returned.
TEST(Files, LoadHonoursAStopRequest) {
    TempDir dir;
    std::string path = dir.file("pkg.dax");
    ASSERT_TRUE(kestro::save_file(path.c_str(), bytes_of("V1\n")).ok());
    kestro::request_stop(SIGTERM);
    try {
        (void)kestro::load_file(path.c_str(), kestro::file_limit::package);
        ADD_FAILURE() << "the load went on after the stop";
    } catch (const kestro::RunAbort& a) {
        EXPECT_EQ(a.kind, kestro::RunAbort::Kind::interrupted);
        EXPECT_EQ(a.signal, SIGTERM);
    }
    kestro::reset_stop();
    EXPECT_TRUE(kestro::load_file(path.c_str(), kestro::file_limit::package).ok());
}

// The size of a file too large for memory goes into its message in full.
TEST(Files, NoMemoryMessageShowsTheSize) {
    FileFailure f{FileError::no_memory, 0, "big.dax", 123456};
    EXPECT_EQ(f.message(), "malloc 123456 for 'big.dax'!");
    f.size = (uint64_t{1} << 32) + 13659;
    EXPECT_EQ(f.message(), "malloc 4294980955 for 'big.dax'!");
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
    std::filesystem::create_directory(dir.file("folder"));
    std::ofstream(dir.file("plain")) << "a regular file";

    // The targets a run report cannot have, found when the file is made
    // (before a run begins), not when it is written. The tests run as root:
    // a folder without write permission would prove nothing.
    struct Case {
        const char* what;
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"no such folder", dir.file("missing/report.json"), "No such file or directory"},
        {"a parent that is a regular file", dir.file("plain/report.json"), "Not a directory"},
        {"a folder in the way", dir.file("folder"), "Is a directory"},
        {"a folder named with a slash", dir.file("folder") + "/", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = kestro::PendingFile::create(c.path);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().kind, FileError::create);
        EXPECT_EQ(made.error().path, c.path);
        EXPECT_EQ(made.error().reason(), c.reason);
        auto r = kestro::write_file_atomically(c.path, bytes_of("x"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, FileError::create);
    }

    // A file made and never written leaves nothing; nor does a write that failed.
    {
        auto unused = kestro::PendingFile::create(dir.file("unused.json"));
        ASSERT_TRUE(unused.ok());
        EXPECT_TRUE(std::filesystem::exists(unused->temporary()));
        EXPECT_EQ(unused->temporary().find(dir.path.string()), 0u) << "in the target's folder";
    }
    {
        auto made = kestro::PendingFile::create(path);
        ASSERT_TRUE(made.ok());
        // The target became a folder meanwhile: the rename fails.
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
        std::ofstream(path + "/inside") << "x";
        auto r = made->commit(bytes_of("late"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, FileError::write);
        EXPECT_TRUE(made->temporary().empty());
        std::filesystem::remove_all(path);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "plain"})) << "no temporary file";
}

TEST(Clock, MillisecondsWrapAt32Bits) {
    // 2^32 ms after the epoch minus 3 ms: the 32-bit count is about to wrap.
    const int64_t wrap_ms = INT64_C(1) << 32;
    fake::VirtualClock virtual_clock((wrap_ms - 3) * 1000 + 999);
    kestro::Clock& clock = virtual_clock;  // as the updater sees it
    int32_t start = clock.now_ms();
    EXPECT_EQ(static_cast<uint32_t>(start), 0xFFFFFFFDu);
    clock.sleep_ms(10);
    EXPECT_EQ(clock.now_ms(), 7);  // wrapped
    EXPECT_EQ(clock.elapsed_ms(start), 10);
    EXPECT_EQ(virtual_clock.sleeps_ms(), std::vector<int64_t>{10});
}

TEST(Clock, RealSleepLastsItsTime) {
    kestro::SystemClock clock;
    int32_t start = clock.now_ms();
    clock.sleep_ms(30);
    EXPECT_GE(clock.elapsed_ms(start), 30);
}

}  // namespace
