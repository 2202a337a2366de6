// End-to-end harness: the real kestro_up against the virtual gateway
// kestro_sim, both started as subprocesses, each test in its own temporary
// directory with its own simulator, so that tests can run in parallel.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/package_images.h"
#include "tests/support/process.h"

namespace e2e {

inline const std::string kSourceDir = KESTRO_SOURCE_DIR;
inline const std::string kExamples = kSourceDir + "/examples";
inline const std::string kPackage = kExamples + "/v21.dax";

inline int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

using proc::read_file;

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

inline bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

inline size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// Waits until the file holds `needle` at least `times` times (a trace that
// the simulator writes as things happen); whether it does.
inline bool wait_file_holds(const std::string& path, const std::string& needle, size_t times = 1,
                            int timeout_ms = 5000) {
    int64_t deadline = now_ms() + timeout_ms;
    while (count_of(read_file(path), needle) < times) {
        if (now_ms() >= deadline) return false;
        usleep(10000);
    }
    return true;
}

// The progress lines of a transfer off a terminal: a tenth line
// "xm: NAME P%, SENT/TOTAL B, RATE, retries R" and the end line
// "xm: NAME done, BYTES B, TIME, RATE".
inline const std::regex& tenth_line() {
    static const std::regex r(R"(^(xm: .+ \d{1,3}%, \d+/\d+ B), .+, retries \d+$)");
    return r;
}
inline const std::regex& done_line() {
    static const std::regex r(R"(^(xm: .+ done, \d+ B), \d+\.\d s, .+/s$)");
    return r;
}

inline bool is_tenth_line(const std::string& line) {
    return std::regex_match(line, tenth_line());
}

// A progress line without what depends on the time the transfer took:
// "xm: NAME P%, SENT/TOTAL B" and "xm: NAME done, BYTES B". Any other line
// as it is.
inline std::string without_timing(const std::string& line) {
    std::smatch m;
    if (std::regex_match(line, m, tenth_line()) || std::regex_match(line, m, done_line()))
        return m[1];
    return line;
}

// The messages kestro_up printed on standard error (a pipe or a file), one per
// line, without the banner and the closing summary (see summary_of). A transfer's progress lines
// are cut to what does not depend on the time (without_timing), and a run of its tenth lines is
// kept as its last one, "xm: NAME 100%, TOTAL/TOTAL B" when the whole image went through.
inline std::vector<std::string> messages(const std::string& err) {
    std::vector<std::string> out;
    bool in_tenths = false;
    for (const std::string& line : split_lines(err)) {
        if (line.rfind("--- kestro_up build ", 0) == 0) continue;
        if (line.rfind("--- Summary: ", 0) == 0) continue;
        bool tenth = is_tenth_line(line);
        if (tenth && in_tenths)
            out.back() = without_timing(line);
        else
            out.push_back(without_timing(line));
        in_tenths = tenth;
    }
    return out;
}

// The closing summary line of a run ("--- Summary: ..."), or "" without one.
inline std::string summary_of(const std::string& err) {
    std::string found;
    for (const std::string& line : split_lines(err))
        if (line.rfind("--- Summary: ", 0) == 0) found = line;
    return found;
}

// The summary without its elapsed time, which varies from run to run:
// "--- Summary: done (exit status 0): 3 updated, 0 current, 0 failed, 0 unknown".
inline std::string summary_without_time(const std::string& err) {
    std::string s = summary_of(err);
    size_t cut = s.rfind(", ");
    return cut == std::string::npos ? s : s.substr(0, cut);
}

// Checks a run report against doc/run-report.schema.json with Debian's
// python3-jsonschema; "" when valid, else the validator's complaints.
inline std::string report_problems(const std::string& path) {
    proc::Result r =
        proc::run({"/usr/bin/python3", kSourceDir + "/scripts/validate_report.py", path});
    if (r.status == 0) return "";
    return "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

// A run report, read and checked against the schema (a failure is added to
// the test when it does not hold).
inline nlohmann::json read_report(const std::string& path) {
    std::string problems = report_problems(path);
    EXPECT_EQ(problems, "") << read_file(path);
    try {
        return nlohmann::json::parse(read_file(path));
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << path << ": " << e.what();
        return nlohmann::json::object();
    }
}

// The records of a run asked for with record_args(dir), and the cause of
// the run's end as they name it: the event stream's end line and the run
// report must name the same (null for none).
inline std::vector<std::string> record_args(const proc::TempDir& dir) {
    return {"--json", dir.file("report.json"), "--events", dir.file("events.jsonl")};
}
inline nlohmann::json recorded_cause(const proc::TempDir& dir) {
    const nlohmann::json report = read_report(dir.file("report.json"));
    nlohmann::json end;
    for (const std::string& line : split_lines(read_file(dir.file("events.jsonl"))))
        if (!line.empty()) end = nlohmann::json::parse(line);
    EXPECT_EQ(end.value("type", ""), "end");
    EXPECT_EQ(end.value("cause", nlohmann::json()), report.value("cause", nlohmann::json()));
    return end.value("cause", nlohmann::json());
}

// The report's node of that name, or null.
inline nlohmann::json report_node(const nlohmann::json& report, const std::string& name) {
    if (report.contains("nodes"))
        for (const auto& n : report["nodes"])
            if (n.value("name", "") == name) return n;
    return nullptr;
}

// The lines without the last one.
inline std::vector<std::string> drop_last(std::vector<std::string> v) {
    if (!v.empty()) v.pop_back();
    return v;
}

// Only the messages from the first one that starts with `from` on.
inline std::vector<std::string> messages_from(const std::string& err, const std::string& from) {
    std::vector<std::string> all = messages(err);
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].rfind(from, 0) == 0) return std::vector<std::string>(all.begin() + i, all.end());
    return {};
}

// The example package's images, read once.
inline const Package& package() {
    static const Package p = read_package(kPackage);
    return p;
}

// A scenario file in `dir` with the given text; its path.
inline std::string scenario(const proc::TempDir& dir, const std::string& text) {
    dir.write("s.scn", text);
    return dir.file("s.scn");
}

// A scenario for the example package with the given node lines; its path.
inline std::string package_scenario(const proc::TempDir& dir, const std::string& nodes) {
    return scenario(dir, "package = " + kPackage + "\n" + nodes);
}

// The two lines to the simulator: a pseudo-terminal, or TCP (telnet).
struct LinkCase {
    const char* name;
    bool telnet;
};
inline void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}
inline auto both_links() {
    return ::testing::Values(LinkCase{"serial", false}, LinkCase{"telnet", true});
}
inline std::string link_name(const ::testing::TestParamInfo<LinkCase>& info) {
    return info.param.name;
}

// The simulator's arguments for that line: on TCP "--port 0" comes first.
inline std::vector<std::string> sim_args_for(const LinkCase& link, std::vector<std::string> args) {
    if (link.telnet) args.insert(args.begin(), {"--port", "0"});
    return args;
}

// kestro_up's options for the simulator's line: "-p LINE", on TCP after "-x".
inline std::vector<std::string> up_link_args(const LinkCase& link, const std::string& line) {
    std::vector<std::string> args{"-p", line};
    if (link.telnet) args.insert(args.begin(), "-x");
    return args;
}

// One kestro_sim process serving a scenario. The first line it prints names
// the line: a pseudo-terminal path or 127.0.0.1:PORT.
class Sim {
   public:
    Sim(const proc::TempDir& dir, std::vector<std::string> args)
        : trace_(dir.file("sim_trace.txt")), dumps_(dir.file("dumps")) {
        std::vector<std::string> argv{KESTRO_SIM_PATH, "--trace", trace_, "--dump-dir", dumps_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string err_path = dir.file("sim_stderr.txt");
        line_ = child_.start_for_line(argv, err_path);
        if (line_.empty()) ADD_FAILURE() << "kestro_sim printed no line: " << read_file(err_path);
    }

    const std::string& line() const { return line_; }
    std::string trace() const { return read_file(trace_); }
    // Waits until the trace holds `needle` at least `times` times (the
    // simulator notices the peer's close a moment after kestro_up ended).
    bool wait_trace(const std::string& needle, size_t times = 1, int timeout_ms = 5000) const {
        return wait_file_holds(trace_, needle, times, timeout_ms);
    }
    std::string dump(const std::string& name) const { return read_file(dumps_ + "/" + name); }
    bool has_dump(const std::string& name) const { return file_exists(dumps_ + "/" + name); }
    std::string dump_dir() const { return dumps_; }

    // Waits for the simulator to end by itself; its exit status, or -1.
    int wait_exit(int timeout_ms) { return child_.wait_exit(timeout_ms); }
    // SIGTERM, then SIGKILL if it does not end; the exit status.
    int stop() { return child_.stop(); }

   private:
    std::string trace_, dumps_, line_;
    proc::Child child_;
};

// One kestro_sim process serving several gateways (`--gateways N` or
// `--gateway SCENARIO` in the arguments): it prints one line per gateway, in
// order. Gateway k (from 1) writes its trace to sim_trace.txt.k and its
// images to dumps.k.
class Fleet {
   public:
    Fleet(const proc::TempDir& dir, size_t count, std::vector<std::string> args)
        : trace_(dir.file("sim_trace.txt")), dumps_(dir.file("dumps")) {
        std::vector<std::string> argv{KESTRO_SIM_PATH, "--trace", trace_, "--dump-dir", dumps_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string err_path = dir.file("sim_stderr.txt");
        lines_ = child_.start_for_lines(argv, err_path, count);
        if (lines_.size() != count)
            ADD_FAILURE() << "kestro_sim printed " << lines_.size() << " of " << count
                          << " lines: " << read_file(err_path);
        lines_.resize(count);
    }

    const std::string& line(size_t k) const { return lines_.at(k - 1); }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string trace(size_t k) const { return read_file(trace_path(k)); }
    bool has_trace(size_t k) const { return file_exists(trace_path(k)); }
    // Waits until gateway k's trace holds `needle` at least `times` times.
    bool wait_trace(size_t k, const std::string& needle, size_t times = 1,
                    int timeout_ms = 5000) const {
        return wait_file_holds(trace_path(k), needle, times, timeout_ms);
    }
    std::string dump(size_t k, const std::string& name) const {
        return read_file(dump_dir(k) + "/" + name);
    }
    bool has_dump(size_t k, const std::string& name) const {
        return file_exists(dump_dir(k) + "/" + name);
    }
    std::string dump_dir(size_t k) const { return dumps_ + "." + std::to_string(k); }

    int wait_exit(int timeout_ms) { return child_.wait_exit(timeout_ms); }
    int stop() { return child_.stop(); }

   private:
    std::string trace_path(size_t k) const { return trace_ + "." + std::to_string(k); }

    std::string trace_, dumps_;
    std::vector<std::string> lines_;
    proc::Child child_;
};

// A helper program running in the background (ser2net), its output in files.
class Daemon {
   public:
    Daemon(const proc::TempDir& dir, const std::string& name, std::vector<std::string> argv)
        : log_(dir.file(name + ".log")) {
        int f = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        child_.start(argv, f, f);
        if (f >= 0) close(f);
    }
    bool running() { return child_.running(); }
    std::string log() const { return read_file(log_); }

   private:
    std::string log_;
    proc::Child child_;
};

// kestro_up with the given arguments, run in `cwd`.
inline proc::Result run_up(const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& stdin_data = "", int timeout_s = 180) {
    std::vector<std::string> argv{KESTRO_UP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options o;
    o.cwd = cwd;
    o.stdin_data = stdin_data;
    o.timeout_s = timeout_s;
    return proc::run(argv, o);
}

// A TCP port on loopback that was free a moment ago.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// True while some process listens on the port (binding it fails). Unlike a
// test connection this does not open a session on the listener.
inline bool port_listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool busy = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(s);
    return busy;
}

// The lines of the trace file that start with `prefix`.
inline std::vector<std::string> trace_lines(const std::string& trace, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : split_lines(trace))
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Each of `want` starts a line of the trace, in this order (other lines may
// stand between them).
inline void expect_in_order(const std::string& trace, const std::vector<std::string>& want) {
    std::vector<std::string> lines = split_lines(trace);
    size_t i = 0;
    for (const std::string& w : want) {
        while (i < lines.size() && lines[i].rfind(w, 0) != 0) i++;
        ASSERT_LT(i, lines.size()) << "missing or out of order: " << w << "\n" << trace;
        i++;
    }
}

}  // namespace e2e
