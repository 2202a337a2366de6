// The updater against what goes wrong in the field, one row of one table
// each: a gateway that keeps sending or goes silent, a line that drops, a
// stop by signal in the middle of a transfer, a reader of standard error that
// goes away, refused command lines, a package that is no regular file, and a
// log name that is taken. Every row runs the real kestro_up against
// kestro_sim and says what must come of it: the exit status and the last
// error line, how long the run may take at most (a bound that catches a
// hang, not a speed goal), what the simulator saw (its trace) and which
// images it received (its dumps).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

// Every row runs with low limits for the waits for a quiet line, so that a
// gateway that keeps sending is given up soon.
const std::vector<std::string> kLimits = {"--wait-limit", "2000", "--byte-limit", "4096"};

enum class Line { pty, tcp };

enum class Pkg {
    example,   // examples/v21.dax
    one_ctrl,  // the same without its second controller image, gw-r1
    fifo,      // a FIFO where the package should be
};

// What the test does while kestro_up runs.
enum class Drive {
    run,           // nothing: the run goes to its end
    sigint,        // SIGINT once standard error shows `watch`
    sigterm,       // SIGTERM once standard error shows `watch`
    reader_quits,  // standard error goes into a pipe whose reader takes a few lines and closes it
    log_taken,     // the log names of this second and the next ones exist before the run
};

// In the texts of a row "@line" stands for the simulator's line and "@pkg"
// for the package's path; in an expected message line a "*" at the end
// stands for any rest of the line.
struct Row {
    const char* name = "";
    Line line{};
    // An example scenario, or the node lines of a gateway for the example package.
    const char* gateway = "";
    std::vector<std::string> sim{};  // further simulator options
    std::vector<std::string> up{};   // kestro_up's arguments after kLimits (and "-x" on TCP)
    Pkg pkg = Pkg::example;
    Drive drive = Drive::run;
    std::vector<std::string> watch{};  // signal rows: texts that appear in this order on stderr
    int status{};
    std::string error{};                // the last "Error - " line; empty: there is none
    std::vector<std::string> said{};    // message lines in this order (other lines between them)
    std::vector<std::string> unsaid{};  // texts that must not be shown
    int max_ms{};  // the run's wall time at most; on a signal row counted from the signal
    std::vector<std::string> trace{};     // trace lines (their beginnings) in this order
    std::vector<std::string> untraced{};  // texts that the trace must not hold
    // Every image the simulator received: its dump file and the package's image it equals.
    std::map<std::string, std::string> dumps{};
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const char kOneOutdatedNode[] =
    "node g01 \"GWCa 2.00\"\n"
    "node a02 \"RLY2b 1.04\"\n"
    "node b04 \"TMPc 3.2.1\"\n";

const std::vector<Row> kRows = {
    // A gateway that keeps sending where the updater waits for a quiet line.
    {.name = "FloodAtTheConsolePty",
     .line = Line::pty,
     .gateway = "clean.scn",
     .sim = {"--flood", "console"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - gateway keeps sending during console unlock, giving up.",
     .unsaid = {"--- Exit via reset"},
     .max_ms = 10000,
     .trace = {"code1 ok", "flood starts after code1", "flood ended"}},
    {.name = "FloodAtTheConsoleTcp",
     .line = Line::tcp,
     .gateway = "clean.scn",
     .sim = {"--flood", "console"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - gateway keeps sending during console unlock, giving up.",
     .unsaid = {"--- Exit via reset"},
     .max_ms = 10000,
     .trace = {"code1 ok", "flood starts after code1", "flood ended"}},
    {.name = "TrickleAtTheConsolePty",
     .line = Line::pty,
     .gateway = "clean.scn",
     .sim = {"--trickle", "console"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - gateway keeps sending during console unlock, giving up.",
     .unsaid = {"--- Exit via reset"},
     .max_ms = 10000,
     .trace = {"code1 ok", "trickle starts after code1, a byte every 100 ms", "trickle ended"}},
    {.name = "TelnetCommandFloodAtTheConsoleTcp",
     .line = Line::tcp,
     .gateway = "clean.scn",
     .sim = {"--iac-flood", "console"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - gateway keeps sending during console unlock, giving up.",
     .unsaid = {"--- Exit via reset"},
     .max_ms = 10000,
     .trace = {"code1 ok", "iac flood starts after code1", "iac flood ended"}},
    {.name = "EndlessConsolePty",
     .line = Line::pty,
     .gateway = "clean.scn",
     .sim = {"--endless-console"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - gateway keeps sending during console unlock, giving up.",
     .unsaid = {"--- Exit via reset"},
     .max_ms = 10000,
     .trace = {"code2 ok", "endless console starts", "endless console ended"}},
    // Once the controller is in its boot loader, giving up resets it.
    {.name = "FloodAfterTheBootAnswerTcp",
     .line = Line::tcp,
     .gateway = "clean.scn",
     .sim = {"--flood", "boot"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - gateway keeps sending during wait for the early NAK, giving up.",
     .said = {"got boot ver",
              "Error - gateway keeps sending during wait for the early NAK, giving up.",
              "--- Exit via reset"},
     .max_ms = 30000,
     .trace = {"cmd r", "send boot", "flood starts after the boot answer", "flood ended"}},

    // The device answers the boot poll, then hears nothing more: 71 bytes
    // are the two codes (5 each), the console's end (2), the stop bytes (3),
    // the reset line (22), the reset command 'r' and the first poll 'v' (17
    // each). With a single controller image in the package the run ends
    // after its one try.
    {.name = "SilenceAfterTheBootAnswerPty",
     .line = Line::pty,
     .gateway = "clean.scn",
     .sim = {"--package", "@pkg", "--silence-after", "71"},
     .up = {"-p", "@line", "@pkg"},
     .pkg = Pkg::one_ctrl,
     .status = 2,
     .error = "Error - no ctrl found! Try updating boot first.",
     .said = {"got boot ver", "xm: start, 24 blocks, 3000 B",
              "Error - no ctrl found! Try updating boot first."},
     .max_ms = 40000,
     .trace = {"cmd v", "send boot", "silence after 71 bytes", "run end"},
     .untraced = {"xmodem ctrl start"}},

    // Every answer to the controller image's blocks is garbled: each is a
    // refusal (the device took block 1 and acknowledges its repeats, but
    // the sender never sees an ACK), and after the tenth the sender gives
    // up and cancels the boot loader (CAN CAN), which the device sees
    // before the run ends.
    // The one controller image failed, so no reset follows.
    {.name = "GarbageOnEveryAnswerGivesUpWithACancelPty",
     .line = Line::pty,
     .gateway = "clean.scn",
     .sim = {"--package", "@pkg", "--fault-in", "ctrl", "--garbage", "100"},
     .up = {"-p", "@line", "@pkg"},
     .pkg = Pkg::one_ctrl,
     .status = 2,
     .error = "Error - no ctrl found! Try updating boot first.",
     .said = {"xm: start, 24 blocks, 3000 B", "xm: garbage '?' (0x3f)",
              "Error - no ctrl found! Try updating boot first."},
     .unsaid = {"--- Exit via reset"},
     .max_ms = 30000,
     .trace = {"xmodem ctrl start", "xmodem ctrl garbage answer to frame 1",
               "xmodem ctrl garbage answer to frame 10",
               "xmodem ctrl cancelled by the sender (CAN CAN) after 1 blocks", "run end"},
     .untraced = {"image complete", "garbage answer to frame 11"}},

    // The line drops in the middle of an image: the link is lost, nothing
    // more is tried on it. On the pseudo-terminal the reason is an I/O error
    // or a hang-up, by where the read was when the master side closed.
    {.name = "DropInTheControllerImagePty",
     .line = Line::pty,
     .gateway = "clean.scn",
     .sim = {"--fault-in", "ctrl", "--drop-after", "600"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - link lost: *",
     .unsaid = {"--- Try ctrl gw-r1", "--- Exit via reset"},
     .max_ms = 30000,
     .trace = {"xmodem ctrl start", "drop after 600 bytes",
               "xmodem ctrl interrupted: the line closed"}},
    {.name = "DropInTheControllerImageTcp",
     .line = Line::tcp,
     .gateway = "clean.scn",
     .sim = {"--fault-in", "ctrl", "--drop-after", "600"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - link lost: the gateway closed the connection",
     .unsaid = {"--- Try ctrl gw-r1", "--- Exit via reset"},
     .max_ms = 30000,
     .trace = {"xmodem ctrl start", "drop after 600 bytes",
               "xmodem ctrl interrupted: the line closed"}},
    {.name = "DropInANodeImagePty",
     .line = Line::pty,
     .gateway = "clean.scn",
     .sim = {"--fault-in", "GWCa", "--drop-after", "600"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - link lost: *",
     .said = {"Error - comms broken, node GWCa at unknown state!", "Error - link lost: *"},
     .unsaid = {"-- update RLY2b", "--- Exit via reset"},
     .max_ms = 30000,
     .trace = {"xmodem GWCa start", "drop after 600 bytes",
               "xmodem GWCa interrupted: the line closed"},
     .dumps = {{"ctrl_1.bin", "gw-r2"}}},
    {.name = "DropInANodeImageTcp",
     .line = Line::tcp,
     .gateway = "clean.scn",
     .sim = {"--fault-in", "GWCa", "--drop-after", "600"},
     .up = {"-p", "@line", "@pkg"},
     .status = 7,
     .error = "Error - link lost: the gateway closed the connection",
     .said = {"Error - comms broken, node GWCa at unknown state!",
              "Error - link lost: the gateway closed the connection"},
     .unsaid = {"-- update RLY2b", "--- Exit via reset"},
     .max_ms = 30000,
     .trace = {"xmodem GWCa start", "drop after 600 bytes",
               "xmodem GWCa interrupted: the line closed"},
     .dumps = {{"ctrl_1.bin", "gw-r2"}}},

    // A signal while an image goes out: the transfer is cancelled at once
    // (CAN CAN), then the controller is reset. The answers of the boot
    // loader and the node come 40 ms late, so the transfer lasts long
    // enough to be interrupted once its first tenth line is out (after the
    // third block of the controller image, the second of the node's).
    {.name = "SigintInTheControllerImagePty",
     .line = Line::pty,
     .gateway = "clean.scn",
     .sim = {"--turnaround", "40"},
     .up = {"-p", "@line", "@pkg"},
     .drive = Drive::sigint,
     .watch = {"--- Try ctrl gw-r2", "xm: gw-r2 12%"},
     .status = 130,
     .error = "Error - interrupted by SIGINT, stopping.",
     .said = {"Error - interrupted by SIGINT, stopping.", "--- Exit via reset"},
     .max_ms = 6000,
     .trace = {"xmodem ctrl start", "xmodem ctrl cancelled by the sender (CAN CAN)", "cmd r",
               "run end"}},
    {.name = "SigtermInTheControllerImageTcp",
     .line = Line::tcp,
     .gateway = "clean.scn",
     .sim = {"--turnaround", "40"},
     .up = {"-p", "@line", "@pkg"},
     .drive = Drive::sigterm,
     .watch = {"--- Try ctrl gw-r2", "xm: gw-r2 12%"},
     .status = 143,
     .error = "Error - interrupted by SIGTERM, stopping.",
     .said = {"Error - interrupted by SIGTERM, stopping.", "--- Exit via reset"},
     .max_ms = 6000,
     .trace = {"xmodem ctrl start", "xmodem ctrl cancelled by the sender (CAN CAN)", "cmd r",
               "run end"}},
    {.name = "SigintInANodeImageTcp",
     .line = Line::tcp,
     .gateway = "clean.scn",
     .sim = {"--turnaround", "40"},
     .up = {"-p", "@line", "@pkg"},
     .drive = Drive::sigint,
     .watch = {"-- update GWCa", "xm: GWCa 12%"},
     .status = 130,
     .error = "Error - interrupted by SIGINT, stopping.",
     .said = {"Error - interrupted by SIGINT, stopping.", "--- Exit via reset"},
     .max_ms = 6000,
     .trace = {"xmodem GWCa start", "xmodem GWCa cancelled by the sender (CAN CAN)", "cmd r",
               "run end"},
     .dumps = {{"ctrl_1.bin", "gw-r2"}}},
    {.name = "SigtermInANodeImagePty",
     .line = Line::pty,
     .gateway = "clean.scn",
     .sim = {"--turnaround", "40"},
     .up = {"-p", "@line", "@pkg"},
     .drive = Drive::sigterm,
     .watch = {"-- update GWCa", "xm: GWCa 12%"},
     .status = 143,
     .error = "Error - interrupted by SIGTERM, stopping.",
     .said = {"Error - interrupted by SIGTERM, stopping.", "--- Exit via reset"},
     .max_ms = 6000,
     .trace = {"xmodem GWCa start", "xmodem GWCa cancelled by the sender (CAN CAN)", "cmd r",
               "run end"},
     .dumps = {{"ctrl_1.bin", "gw-r2"}}},

    // Nobody reads standard error any more: the run goes on to its end, and
    // the log (checked here instead of standard error) is complete.
    {.name = "StandardErrorReaderQuitsPty",
     .line = Line::pty,
     .gateway = kOneOutdatedNode,
     .up = {"-l", "-p", "@line", "@pkg"},
     .drive = Drive::reader_quits,
     .status = 0,
     .said = {"found ctrl gw-r2 (GWCa)", "- update GWCa ok", "--- Versions after update",
              "--- Exit via reset", "Closing device '@line'..."},
     .max_ms = 60000,
     .trace = {"ctrl image gw-r2", "node GWCa image 2100 bytes matches", "cmd r", "run end"},
     .dumps = {{"ctrl_1.bin", "gw-r2"}, {"GWCa_1.bin", "GWCa"}}},

    // Refused command lines: nothing reaches the gateway.
    {.name = "ArgumentAfterThePackagePath",
     .line = Line::pty,
     .gateway = "clean.scn",
     .up = {"-p", "@line", "@pkg", "-g", "v"},
     .status = 1,
     .error = "Error - unexpected argument '-g' after the package path",
     .unsaid = {"--- Loading"},
     .max_ms = 5000,
     .trace = {"terminated"},
     .untraced = {"run 1 start", "code1"}},
    {.name = "UnknownRunMode",
     .line = Line::pty,
     .gateway = "clean.scn",
     .up = {"-g", "x", "-p", "@line", "@pkg"},
     .status = 1,
     .error = "Error - unknown run mode 'x' (r, s, v, i or u)",
     .unsaid = {"--- Loading"},
     .max_ms = 5000,
     .trace = {"terminated"},
     .untraced = {"run 1 start", "code1"}},
    // The simulator's own port with a letter behind it.
    {.name = "InvalidTelnetPort",
     .line = Line::tcp,
     .gateway = "clean.scn",
     .up = {"-p", "@linex", "@pkg"},
     .status = 1,
     .error = "Error - invalid port in '@linex'",
     .unsaid = {"--- Loading", "Opening telnet"},
     .max_ms = 5000,
     .trace = {"terminated"},
     .untraced = {"run 1 start", "code1"}},

    // A FIFO would block a reader until a writer comes: refused at once.
    {.name = "PackageIsAFifo",
     .line = Line::pty,
     .gateway = "clean.scn",
     .up = {"-p", "@line", "@pkg"},
     .pkg = Pkg::fifo,
     .status = 1,
     .error = "Error - '@pkg' is a FIFO, not a regular file",
     .unsaid = {"Opening USB device"},
     .max_ms = 5000,
     .trace = {"terminated"},
     .untraced = {"run 1 start", "code1"}},

    // The log of this second exists already (and those of the next
    // seconds, so that the run cannot slip past them).
    {.name = "LogNameTaken",
     .line = Line::pty,
     .gateway = "clean.scn",
     .up = {"-l", "-g", "r", "-p", "@line", "@pkg"},
     .drive = Drive::log_taken,
     .status = 0,
     .said = {"--- Exit via reset"},
     .max_ms = 20000,
     .trace = {"code1 ok", "code2 ok", "cmd r", "run end"}},
};

// A message line as a row expects it.
bool matches(const std::string& line, const std::string& want) {
    if (!want.empty() && want.back() == '*')
        return line.rfind(want.substr(0, want.size() - 1), 0) == 0;
    return line == want;
}

std::string filled(std::string text, const std::string& line, const std::string& pkg) {
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"@line", line}, {"@pkg", pkg}}) {
        for (size_t at = text.find(token); at != std::string::npos;
             at = text.find(token, at + value.size()))
            text.replace(at, token.size(), value);
    }
    return text;
}

// The package of a row, made in `dir` when it is not the example.
std::string make_package(Pkg pkg, const proc::TempDir& dir) {
    switch (pkg) {
        case Pkg::example:
            return kPackage;
        case Pkg::one_ctrl: {
            // Records are lines, and the images hold no line feed.
            std::string out;
            for (const std::string& line : split_lines(read_file(kPackage)))
                if (line.rfind("Q:gw-r1,", 0) != 0) out += line + "\n";
            dir.write("one_ctrl.dax", out);
            return dir.file("one_ctrl.dax");
        }
        case Pkg::fifo:
            EXPECT_EQ(mkfifo(dir.file("package.dax").c_str(), 0644), 0) << strerror(errno);
            return dir.file("package.dax");
    }
    return kPackage;
}

// kestro_up running in the background in `cwd`, in the tests' own
// environment (without access codes: the factory ones), its standard input
// from /dev/null, its standard output and error into the given descriptors.
// Killed if it still runs at the end.
class Up {
   public:
    Up(const std::vector<std::string>& argv, const std::string& cwd, int out_fd, int err_fd) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const proc::Environment env;
        pid_ = fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execve(args[0], args.data(), env.envp());
            _exit(127);
        }
    }
    ~Up() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Up(const Up&) = delete;
    Up& operator=(const Up&) = delete;

    pid_t pid() const { return pid_; }
    bool running() { return wait(0) < 0; }
    // Its exit status (128 + signal when a signal ended it), or -1 while it
    // still runs after `timeout_ms`.
    int wait(int timeout_ms) {
        int64_t deadline = now_ms() + timeout_ms;
        while (pid_ > 0) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid_ = -1;
            } else if (r < 0) {
                pid_ = -1;
            } else if (now_ms() >= deadline) {
                return -1;
            } else {
                usleep(5000);
            }
        }
        return status_;
    }

   private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Waits until the file holds each of `texts`, in this order; false when it
// does not within `timeout_ms` or the program ended first.
bool wait_for_texts(const std::string& path, const std::vector<std::string>& texts, Up& up,
                    int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        std::string s = read_file(path);
        size_t at = 0;
        bool all = true;
        for (const std::string& t : texts) {
            at = s.find(t, at);
            if (at == std::string::npos) {
                all = false;
                break;
            }
            at += t.size();
        }
        if (all) return true;
        if (!up.running() || now_ms() >= deadline) return false;
        usleep(5000);
    }
}

// Reads `lines` lines from the descriptor (or less when it ends or nothing
// comes within `timeout_ms`); what it read.
std::string read_lines(int fd, int lines, int timeout_ms) {
    std::string got;
    int64_t deadline = now_ms() + timeout_ms;
    while (count_of(got, "\n") < static_cast<size_t>(lines)) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string log_name(time_t t, const char* suffix) {
    struct tm lt;
    localtime_r(&t, &lt);
    char name[64];
    strftime(name, sizeof name, "log_%y%m%d%H%M%S", &lt);
    return std::string(name) + suffix;
}

std::set<std::string> log_files(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.rfind("log_", 0) == 0) out.insert(n);
    }
    return out;
}

// The image of the example package that a dump must equal.
const std::string& package_image(const std::string& name) {
    const Package& p = package();
    return p.ctrl_images.count(name) ? p.ctrl_images.at(name) : p.node_images.at(name);
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EndsAsExpected) {
    const Row& row = GetParam();
    const bool tcp = row.line == Line::tcp;
    proc::TempDir dir;
    const std::string pkg = make_package(row.pkg, dir);

    std::vector<std::string> sim_args;
    if (tcp) sim_args = {"--port", "0"};
    std::string gateway = row.gateway;
    sim_args.push_back(gateway.rfind("node ", 0) == 0 ? package_scenario(dir, gateway)
                                                      : kExamples + "/" + gateway);
    for (const std::string& a : row.sim) sim_args.push_back(filled(a, "", pkg));
    Sim sim(dir, sim_args);
    ASSERT_FALSE(sim.line().empty());
    auto fill = [&](const std::string& s) { return filled(s, sim.line(), pkg); };

    std::vector<std::string> argv{KESTRO_UP_PATH};
    if (tcp) argv.push_back("-x");
    argv.insert(argv.end(), kLimits.begin(), kLimits.end());
    const std::string report_path = dir.file("report.json");
    argv.insert(argv.end(), {"--json", report_path});
    for (const std::string& a : row.up) argv.push_back(fill(a));

    // Logs that exist before the run, each holding its own name.
    std::set<std::string> taken;
    if (row.drive == Drive::log_taken) {
        time_t now = time(nullptr);
        for (int k = 0; k < 10; k++) {
            std::string name = log_name(now + k, ".txt");
            dir.write(name, name + "\n");
            taken.insert(name);
        }
    }

    const std::string err_path = dir.file("up_stderr.txt");
    int out_fd = open(dir.file("up_stdout.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int pipe_fds[2] = {-1, -1};
    if (row.drive == Drive::reader_quits) {
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        close(err_fd);
        err_fd = pipe_fds[1];
    }
    ASSERT_GE(out_fd, 0);
    ASSERT_GE(err_fd, 0);
    int64_t start = now_ms();
    Up up(argv, dir.path, out_fd, err_fd);
    close(out_fd);
    close(err_fd);

    if (row.drive == Drive::sigint || row.drive == Drive::sigterm) {
        ASSERT_TRUE(wait_for_texts(err_path, row.watch, up, 60000))
            << "the transfer was not seen under way\n"
            << read_file(err_path);
        start = now_ms();
        kill(up.pid(), row.drive == Drive::sigint ? SIGINT : SIGTERM);
    } else if (row.drive == Drive::reader_quits) {
        std::string head = read_lines(pipe_fds[0], 3, 30000);
        close(pipe_fds[0]);
        EXPECT_GE(count_of(head, "\n"), 3u) << head;
    }
    int status = up.wait(row.max_ms + 60000);
    int64_t took = now_ms() - start;
    ASSERT_NE(status, -1) << "kestro_up still runs\n" << read_file(err_path);

    // What the run showed: its standard error, or its log when nobody read that.
    std::string shown = read_file(err_path);
    if (row.drive == Drive::reader_quits) {
        std::set<std::string> logs = log_files(dir.path);
        ASSERT_EQ(logs.size(), 1u);
        shown = read_file(dir.file(*logs.begin()));
        const std::string closing = "Closing device '" + sim.line() + "'...\n--- Summary: ";
        size_t at = shown.rfind(closing);
        EXPECT_TRUE(at != std::string::npos &&
                    shown.find('\n', at + closing.size()) == shown.size() - 1)
            << "the log ends with the link's close and the summary\n"
            << shown;
    }

    EXPECT_EQ(status, row.status) << shown;
    EXPECT_LE(took, row.max_ms) << shown;

    std::vector<std::string> shown_lines = messages(shown);
    std::string last_error;
    for (const std::string& l : shown_lines)
        if (l.rfind("Error - ", 0) == 0) last_error = l;
    if (row.error.empty()) {
        EXPECT_EQ(last_error, "") << shown;
    } else {
        EXPECT_TRUE(matches(last_error, fill(row.error)))
            << "last error: " << last_error << "\nwanted: " << fill(row.error) << "\n"
            << shown;
    }
    // Every run that got past its command line ends with its summary and
    // its report, whatever stopped it.
    const bool ran = contains(shown, "--- Loading '");
    EXPECT_EQ(contains(summary_of(shown), "(exit status " + std::to_string(row.status) + ")"), ran)
        << shown;
    EXPECT_EQ(file_exists(report_path), ran) << shown;
    if (file_exists(report_path)) {
        nlohmann::json report = read_report(report_path);
        EXPECT_EQ(report["exit_status"], row.status);
        EXPECT_EQ(report["error"].is_null() ? "" : "Error - " + report["error"].get<std::string>(),
                  last_error);
        if (row.drive == Drive::sigint || row.drive == Drive::sigterm) {
            EXPECT_EQ(report["outcome"], "stopped");
        }
        // A node whose image reached the simulator was tried in this run.
        for (const auto& e : std::filesystem::directory_iterator(sim.dump_dir())) {
            std::string file = e.path().filename().string();
            if (file.rfind("ctrl_", 0) == 0) continue;
            nlohmann::json node = report_node(report, file.substr(0, file.find('_')));
            EXPECT_GE(node.value("attempts", 0), 1) << file << "\n" << report.dump(2);
        }
    }

    size_t at = 0;
    for (const std::string& want : row.said) {
        while (at < shown_lines.size() && !matches(shown_lines[at], fill(want))) at++;
        EXPECT_LT(at, shown_lines.size()) << "not said, or out of order: " << fill(want) << "\n"
                                          << shown;
        at++;
    }
    for (const std::string& text : row.unsaid) EXPECT_FALSE(contains(shown, text)) << shown;
    // The hint at the boot loader only where the row expects it: a lost
    // link, a stop or a gateway that keeps sending is no boot problem.
    EXPECT_EQ(contains(shown, "Try updating boot first"),
              contains(row.error, "Try updating boot first"))
        << shown;

    // The simulator's trace is complete once it has ended: by itself after
    // its one run, or by SIGTERM when no run began.
    if (contains(sim.trace(), "run 1 start")) {
        EXPECT_EQ(sim.wait_exit(10000), 0);
    } else {
        EXPECT_EQ(sim.stop(), 0);
    }
    std::string trace = sim.trace();
    expect_in_order(trace, row.trace);
    for (const std::string& text : row.untraced) EXPECT_FALSE(contains(trace, text)) << trace;

    std::map<std::string, std::string> dumps;
    for (const auto& e : std::filesystem::directory_iterator(sim.dump_dir()))
        dumps[e.path().filename().string()] = read_file(e.path().string());
    std::set<std::string> want_names, got_names;
    for (const auto& [file, image] : row.dumps) want_names.insert(file);
    for (const auto& [file, bytes] : dumps) got_names.insert(file);
    EXPECT_EQ(got_names, want_names);
    for (const auto& [file, image] : row.dumps) {
        if (dumps.count(file)) {
            EXPECT_EQ(dumps[file], package_image(image)) << file;
        }
    }

    if (row.drive == Drive::log_taken) {
        std::set<std::string> now = log_files(dir.path);
        std::set<std::string> added;
        for (const std::string& n : now)
            if (!taken.count(n)) added.insert(n);
        ASSERT_EQ(added.size(), 1u) << shown;
        std::string made = *added.begin();
        ASSERT_EQ(made.size(), 22u) << made;
        EXPECT_EQ(made.substr(16), "_2.txt");
        EXPECT_TRUE(taken.count(made.substr(0, 16) + ".txt"))
            << made << " is not next to a name that was taken";
        EXPECT_TRUE(contains(shown, "Log file '" + made + "'")) << shown;
        EXPECT_TRUE(contains(read_file(dir.file(made)), "--- Exit via reset\n"));
        for (const std::string& n : taken) EXPECT_EQ(read_file(dir.file(n)), n + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
