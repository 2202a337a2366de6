// Output files by what their path names: a regular file is replaced whole
// and keeps its mode and owner, a link is followed and stays, a device, a
// FIFO or a socket is written in place, a block device is never written; a
// FIFO without a reader is refused at once, and a reader that stops taking
// bytes is waited for no longer than the wait limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "util/abort.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/stop.h"

namespace {

namespace fs = std::filesystem;
using kestro::FileError;
using kestro::OwnedFd;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// More than a pipe holds, so that a write into a FIFO has to wait for its
// reader on the way.
std::string large_text() {
    std::string text;
    for (int i = 0; text.size() < (size_t{200} << 10); ++i)
        text += "{\"line\":" + std::to_string(i) + "}\n";
    return text;
}

mode_t type_at(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Every name below `dir`, links not followed.
std::set<std::string> names_in(const std::string& dir, const std::string& prefix = "") {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = prefix + e.path().filename().string();
        names.insert(name);
        if (e.symlink_status().type() == fs::file_type::directory)
            names.merge(names_in(e.path().string(), name + "/"));
    }
    return names;
}

// A device node made with mknod, or false where this process may not make one.
bool make_device(const std::string& path, mode_t type, unsigned major, unsigned minor) {
    return mknod(path.c_str(), type | 0600, makedev(major, minor)) == 0;
}

// A unix socket bound at `path`: listening, or (without `listen_too`) bound
// only, so that a connection to it is refused.
OwnedFd bound_socket(const std::string& path, bool listen_too) {
    OwnedFd s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    EXPECT_EQ(bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    if (listen_too) {
        EXPECT_EQ(listen(s.fd, 1), 0);
    }
    return s;
}

// The reading end of a FIFO or a socket in a thread of its own, which takes
// everything until the writer closes.
class Reader {
   public:
    enum class Kind { fifo, socket };
    Reader(Kind kind, const std::string& path) : kind_(kind) {
        if (kind == Kind::fifo) {
            // Open before the writer comes; read in the thread once it did.
            end_ = OwnedFd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
            EXPECT_GE(end_.fd, 0) << strerror(errno);
        } else {
            end_ = bound_socket(path, true);
        }
        thread_ = std::thread([this] { read_all(); });
    }
    ~Reader() {
        if (thread_.joinable()) all();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // What was read, once the writer closed. A writer that never came (or
    // wrote somewhere else) ends the wait all the same: a FIFO's reader sees
    // the end once any writer came and went, and a socket that was never
    // connected to is shut down. Neither hides bytes a writer left.
    std::string all() {
        if (kind_ == Kind::fifo) {
            // By the reader's own descriptor: the path may name something else by now.
            const std::string own = "/proc/self/fd/" + std::to_string(end_.fd);
            OwnedFd{::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
        } else {
            shutdown(end_.fd, SHUT_RDWR);
        }
        thread_.join();
        return got_;
    }

   private:
    void read_all() {
        OwnedFd accepted{-1};
        int fd = end_.fd;
        if (kind_ == Kind::socket) {
            accepted = OwnedFd{accept4(end_.fd, nullptr, nullptr, SOCK_CLOEXEC)};
            if (accepted.fd < 0) return;
            fd = accepted.fd;
        }
        char buffer[8192];
        while (true) {
            // A FIFO's reader sees a hang-up only once a writer came and went.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0) return;
            if (n > 0) got_.append(buffer, static_cast<size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    }

    Kind kind_;
    OwnedFd end_{-1};
    std::string got_;
    std::thread thread_;
};

// The two ways an output is written: whole (a report, a package) and as a
// stream (an event stream). What failed, if anything.
struct Written {
    std::optional<kestro::FileFailure> failure;
};

Written write_whole(const std::string& path, std::string_view text) {
    auto r = kestro::write_file_atomically(path, bytes_of(text));
    return {r ? std::nullopt : std::optional(r.error())};
}

Written write_stream(const std::string& path, std::string_view text) {
    auto opened = kestro::open_output_stream(path);
    if (!opened) return {opened.error()};
    // Written in two parts, as a stream's lines go.
    const size_t half = text.size() / 2;
    for (std::string_view part : {text.substr(0, half), text.substr(half)})
        if (int e = kestro::write_all(opened->fd, bytes_of(part)); e != 0)
            return {kestro::FileFailure{FileError::write, e, path}};
    return {};
}

const std::pair<const char*, Written (*)(const std::string&, std::string_view)> writers[] = {
    {"whole", write_whole}, {"stream", write_stream}};

// A target of an output, made in a folder of its own.
struct Target {
    std::string path;  // what the output is given
    // Each of these keeps its file type (links not followed).
    std::vector<std::pair<std::string, mode_t>> stays;
    std::optional<std::string> named;  // the regular file that must hold the bytes
    // A reader of this kind at this path takes the bytes.
    std::optional<std::pair<Reader::Kind, std::string>> reader;
};

struct TargetCase {
    const char* what;
    Target (*make)(const proc::TempDir& dir);
};

// For each case and each way of writing, in a fresh folder: the write
// succeeds, what must stay stays, the named file holds the bytes (a reader
// got them all), and nothing else is left in the folder.
void check_targets(std::span<const TargetCase> cases) {
    const std::string text = large_text();
    for (const TargetCase& c : cases) {
        for (const auto& [how, write] : writers) {
            SCOPED_TRACE(std::string(c.what) + ", " + how);
            proc::TempDir dir;
            const Target t = c.make(dir);
            std::optional<Reader> reader;
            if (t.reader) reader.emplace(t.reader->first, t.reader->second);
            std::set<std::string> before = names_in(dir.path);
            if (t.named) before.insert(fs::relative(*t.named, dir.path).string());
            const Written w = write(t.path, text);
            ASSERT_FALSE(w.failure) << w.failure->message() << ": " << w.failure->reason();
            if (reader) {
                EXPECT_TRUE(reader->all() == text) << "the reader got other bytes";
            }
            for (const auto& [path, type] : t.stays) EXPECT_EQ(type_at(path), type) << path;
            if (t.named) {
                EXPECT_TRUE(proc::read_file(*t.named) == text) << *t.named;
            }
            EXPECT_EQ(names_in(dir.path), before) << "a file left behind or gone";
        }
    }
}

Target char_device(const proc::TempDir& dir) {
    const std::string null = dir.file("null");
    EXPECT_TRUE(make_device(null, S_IFCHR, 1, 3));
    return {null, {{null, S_IFCHR}}, std::nullopt, std::nullopt};
}

Target link_to_char_device(const proc::TempDir& dir) {
    const std::string null = dir.file("null");
    EXPECT_TRUE(make_device(null, S_IFCHR, 1, 3));
    const std::string link = dir.file("out.json");
    fs::create_symlink(null, link);
    return {link, {{link, S_IFLNK}, {null, S_IFCHR}}, std::nullopt, std::nullopt};
}

// A character device (1,3 is the null device) is written in place, by a
// link too: the node stays, with its numbers.
TEST(OutputFiles, DevicesAreWrittenInPlace) {
    {
        proc::TempDir probe;
        if (!make_device(probe.file("null"), S_IFCHR, 1, 3))
            GTEST_SKIP() << "no device node can be made here: " << strerror(errno);
    }
    const TargetCase cases[] = {
        {"character device", char_device},
        {"link to a character device", link_to_char_device},
    };
    check_targets(cases);
}

TEST(OutputFiles, LinksFifosAndSocketsStayWhatTheyAre) {
    const TargetCase cases[] = {
        {"FIFO with a reader",
         [](const proc::TempDir& dir) {
             const std::string fifo = dir.file("events.fifo");
             EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             return Target{fifo, {{fifo, S_IFIFO}}, std::nullopt, {{Reader::Kind::fifo, fifo}}};
         }},
        {"link to a FIFO with a reader",
         [](const proc::TempDir& dir) {
             const std::string fifo = dir.file("events.fifo");
             EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             const std::string link = dir.file("out");
             fs::create_symlink("events.fifo", link);
             return Target{link,
                           {{link, S_IFLNK}, {fifo, S_IFIFO}},
                           std::nullopt,
                           {{Reader::Kind::fifo, fifo}}};
         }},
        {"socket with a listener",
         [](const proc::TempDir& dir) {
             const std::string sock = dir.file("s");
             return Target{sock, {{sock, S_IFSOCK}}, std::nullopt, {{Reader::Kind::socket, sock}}};
         }},
        {"link to a file in another folder",
         [](const proc::TempDir& dir) {
             fs::create_directory(dir.file("data"));
             dir.write("data/report.json", "old");
             const std::string link = dir.file("report.json");
             fs::create_symlink("data/report.json", link);
             return Target{link, {{link, S_IFLNK}}, dir.file("data/report.json"), std::nullopt};
         }},
        {"chain of links",
         [](const proc::TempDir& dir) {
             dir.write("file", "old");
             fs::create_symlink(dir.file("file"), dir.file("first"));
             fs::create_symlink("first", dir.file("second"));
             return Target{dir.file("second"),
                           {{dir.file("second"), S_IFLNK}, {dir.file("first"), S_IFLNK}},
                           dir.file("file"),
                           std::nullopt};
         }},
        {"link to a file not made yet",
         [](const proc::TempDir& dir) {
             const std::string link = dir.file("report.json");
             fs::create_symlink("new.json", link);
             return Target{link, {{link, S_IFLNK}}, dir.file("new.json"), std::nullopt};
         }},
    };
    check_targets(cases);
}

// A link of /proc names no path, only a descriptor: /dev/stdout into a
// pipe is written into that pipe.
TEST(OutputFiles, ProcLinkToAPipeIsWrittenInPlace) {
    for (const auto& [how, write] : writers) {
        SCOPED_TRACE(how);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        OwnedFd read_end{fds[0]}, write_end{fds[1]};
        const Written w = write("/proc/self/fd/" + std::to_string(write_end.fd), "{}\n");
        ASSERT_FALSE(w.failure) << w.failure->message() << ": " << w.failure->reason();
        char got[16] = {};
        EXPECT_EQ(::read(read_end.fd, got, sizeof got), 3);
        EXPECT_STREQ(got, "{}\n");
    }
}

// A file that is replaced, directly or through a link, keeps its
// permission bits and its owner (the tests run as root, which may keep any).
TEST(OutputFiles, ReplacedFileKeepsModeAndOwner) {
    for (const auto& [how, write] : writers) {
        for (bool through_link : {false, true}) {
            SCOPED_TRACE(std::string(how) + (through_link ? ", through a link" : ""));
            proc::TempDir dir;
            const std::string file = dir.file("report.json");
            dir.write("report.json", "old");
            ASSERT_EQ(chmod(file.c_str(), 0604), 0);
            const bool root = geteuid() == 0;
            if (root) {
                ASSERT_EQ(chown(file.c_str(), 4321, 4322), 0);
            }
            const std::string path = through_link ? dir.file("link") : file;
            if (through_link) fs::create_symlink("report.json", path);
            const Written w = write(path, "new");
            ASSERT_FALSE(w.failure) << w.failure->reason();
            struct stat st;
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0604u);
            if (root) {
                EXPECT_EQ(st.st_uid, 4321u);
                EXPECT_EQ(st.st_gid, 4322u);
            }
            EXPECT_EQ(proc::read_file(file), "new");
        }
    }
}

// What an output is never written into, refused when it is opened (before
// the work whose result it would hold), with the path as given; the target
// stays as it was.
TEST(OutputFiles, RefusedTargetsNameThePath) {
    proc::TempDir dir;
    const std::string fifo = dir.file("lonely.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("lonely.fifo", dir.file("to-fifo"));
    const std::string sock = dir.file("deaf.sock");
    OwnedFd deaf = bound_socket(sock, false);
    fs::create_symlink(dir.file("loop-b"), dir.file("loop-a"));
    fs::create_symlink(dir.file("loop-a"), dir.file("loop-b"));
    // Block 0,0 names no disk: were it opened by mistake, nothing is hurt.
    const bool block = make_device(dir.file("disk"), S_IFBLK, 0, 0);
    if (block) fs::create_symlink(dir.file("disk"), dir.file("to-disk"));

    struct Case {
        const char* what;
        std::string path;
        FileError kind;
        std::string message;
        std::string reason;
        bool needs_block = false;
    };
    const std::string q = "'";
    const Case cases[] = {
        {"FIFO without a reader", fifo, FileError::no_reader,
         q + fifo + "' is a FIFO without a reader", "a FIFO without a reader"},
        {"link to a FIFO without a reader", dir.file("to-fifo"), FileError::no_reader,
         q + dir.file("to-fifo") + "' is a FIFO without a reader", "a FIFO without a reader"},
        {"socket without a listener", sock, FileError::no_reader,
         q + sock + "' is a socket without a listener", "a socket without a listener"},
        {"links in a loop", dir.file("loop-a"), FileError::create,
         "creating '" + dir.file("loop-a") + "'!", strerror(ELOOP)},
        {"block device", dir.file("disk"), FileError::block_device,
         q + dir.file("disk") + "' is a block device: writing it would overwrite a disk",
         "a block device: writing it would overwrite a disk", true},
        {"link to a block device", dir.file("to-disk"), FileError::block_device,
         q + dir.file("to-disk") + "' is a block device: writing it would overwrite a disk",
         "a block device: writing it would overwrite a disk", true},
    };
    const std::set<std::string> before = names_in(dir.path);
    for (const Case& c : cases) {
        if (c.needs_block && !block) continue;  // no device node can be made here
        for (const auto& [how, write] : writers) {
            SCOPED_TRACE(std::string(c.what) + ", " + how);
            const Written w = write(c.path, "x");
            ASSERT_TRUE(w.failure);
            EXPECT_EQ(w.failure->kind, c.kind);
            EXPECT_EQ(w.failure->path, c.path);
            EXPECT_EQ(w.failure->message(), c.message);
            EXPECT_EQ(w.failure->reason(), c.reason);
        }
    }
    EXPECT_EQ(names_in(dir.path), before);
    EXPECT_EQ(type_at(fifo), mode_t{S_IFIFO});
    EXPECT_EQ(type_at(sock), mode_t{S_IFSOCK});
    if (block) {
        EXPECT_EQ(type_at(dir.file("disk")), mode_t{S_IFBLK});
    }
}

// A FIFO whose reader is there but takes nothing, its pipe already full.
struct StalledFifo {
    proc::TempDir dir;
    std::string path = dir.file("stalled.fifo");
    OwnedFd reader{-1};
    OwnedFd writer{-1};

    StalledFifo() {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        reader = OwnedFd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        auto opened = kestro::open_output_stream(path);
        EXPECT_TRUE(opened.ok());
        if (opened) writer = std::move(*opened);
        const std::string block(4096, 'x');
        while (::write(writer.fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN);
    }
};

// A reader that takes nothing is waited for as long as the wait limit
// allows, then the write fails and says so.
TEST(OutputFiles, StalledReaderEndsTheWriteAtTheWaitLimit) {
    {
        StalledFifo fifo;
        EXPECT_EQ(kestro::write_all(fifo.writer.fd, bytes_of("{}\n"), {50}), ETIMEDOUT);
    }
    {
        proc::TempDir dir;
        const std::string path = dir.file("report.fifo");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        OwnedFd reader{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        auto r = kestro::write_file_atomically(path, bytes_of(large_text()), {50});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, FileError::write);
        EXPECT_EQ(r.error().message(), "writing '" + path + "'!");
        EXPECT_EQ(r.error().reason(), "the reader took nothing for 50 ms");
    }
}

// A stop while a write waits for its reader ends the wait: a stop request
// with the stop's RunAbort, a readable interrupt descriptor with EINTR.
// Neither is waited for to the (long) wait limit.
TEST(OutputFiles, StopEndsTheWaitForAReader) {
    {
        StalledFifo fifo;
        kestro::request_stop(SIGINT);
        try {
            (void)kestro::write_all(fifo.writer.fd, bytes_of("{}\n"), {600'000});
            ADD_FAILURE() << "the write went on after the stop";
        } catch (const kestro::RunAbort& a) {
            EXPECT_EQ(a.kind, kestro::RunAbort::Kind::interrupted);
            EXPECT_EQ(a.signal, SIGINT);
        }
        kestro::reset_stop();
    }
    {
        StalledFifo fifo;
        int wake[2];
        ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
        OwnedFd wake_read{wake[0]}, wake_write{wake[1]};
        ASSERT_EQ(::write(wake_write.fd, "s", 1), 1);
        EXPECT_EQ(kestro::write_all(fifo.writer.fd, bytes_of("{}\n"), {600'000, wake_read.fd}),
                  EINTR);
    }
}

// A record of which some bytes went out is finished whatever stop comes:
// the reader never gets half of one.
TEST(OutputFiles, BegunRecordIsFinishedDespiteAStop) {
    proc::TempDir dir;
    const std::string path = dir.file("events.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    Reader reader(Reader::Kind::fifo, path);
    const std::string text = large_text();
    {
        auto opened = kestro::open_output_stream(path);
        ASSERT_TRUE(opened.ok());
        kestro::request_stop(SIGTERM);
        int error = -1;
        try {
            error = kestro::write_all(opened->fd, bytes_of(text));
        } catch (const kestro::RunAbort&) {
            ADD_FAILURE() << "the record was cut short";
        }
        kestro::reset_stop();
        EXPECT_EQ(error, 0);
    }
    EXPECT_TRUE(reader.all() == text) << "the reader got other bytes";
}

}  // namespace
