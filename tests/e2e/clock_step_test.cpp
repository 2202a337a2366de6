// The wall clock set back or forward by an hour while the programs run. Every
// wait counts on the monotonic clock, so kestro_up's wait for a quiet line
// still ends at its own limit, and the durations it shows are the time that
// passed; the run's "started" is still the moment on the wall clock. The
// simulator's byte times are the times the bytes came. The programs run
// under libfaketime, which fakes the time of day and leaves the monotonic
// clock alone; for kestro_up it follows a file that the test rewrites once
// the wait is under way. (Sped-up fake time would not do: it shortens
// poll()'s time-outs too, and both clocks would seem to run alike.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "tests/e2e/harness.h"
#include "util/fd.h"

using namespace e2e;
using kestro::OwnedFd;
using nlohmann::json;

namespace {

constexpr int kWaitLimitMs = 3000;
// Far more than a busy machine adds to a run of a few seconds, far less than
// the hour of a step.
constexpr int kMarginMs = 30000;
const char kGivenUp[] = "Error - gateway keeps sending during console unlock, giving up.";

struct Step {
    const char* name;
    const char* offset;  // the time of day from the step on, libfaketime's relative form
};
void PrintTo(const Step& s, std::ostream* os) {
    *os << s.name;
}

// A command line that runs argv in the tests' own environment (see
// proc::Environment) with libfaketime preloaded, the monotonic clock left
// alone, and `settings` on top.
std::vector<std::string> with_faked_wall_clock(const proc::EnvVars& settings,
                                               const std::vector<std::string>& argv) {
    proc::EnvVars set = {{"LD_PRELOAD", KESTRO_FAKETIME_LIBRARY},
                         {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
    set.insert(set.end(), settings.begin(), settings.end());
    const proc::Environment env(set, {"FAKETIME", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_NO_CACHE"});
    std::vector<std::string> command{"/usr/bin/env", "-i"};
    for (char* const* e = env.envp(); *e; ++e) command.emplace_back(*e);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// A pipe whose ends close with their owners.
struct Pipe {
    OwnedFd read{-1}, write{-1};
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        read.fd = ends[0];
        write.fd = ends[1];
    }
};

// Reads what the pipe brings into `got` until it holds `text` (true), or
// until the pipe ends or `deadline_ms` (on now_ms()) has come (false). An
// empty `text` reads until the end of the pipe, which is then true.
bool read_until(int fd, std::string& got, std::string_view text, int64_t deadline_ms) {
    while (text.empty() || got.find(text) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return text.empty() && n == 0;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// "YYYY-MM-DDThh:mm:ssZ" as seconds since the epoch; -1 when it is not that.
time_t utc_seconds(const std::string& text) {
    tm t{};
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &zone) != 7 ||
        zone != 'Z')
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return timegm(&t);
}

class WallClockStep : public ::testing::TestWithParam<Step> {};

// The console never falls quiet once its text has begun: the third scan of
// the unlock, which echoes the console on standard output, gives up at the
// wait limit. The step comes once the echo shows that this wait is under way.
// Each scan ends after one quiet read time-out: the text must come after the
// second scan has ended and before the third has. With a read time-out of
// 600 ms (a TCP link's -t) and the text 900 ms after the second code, that
// holds by 300 ms either way, also on a busy machine.
TEST_P(WallClockStep, TheWaitEndsAtItsOwnLimit) {
    proc::TempDir dir;
    Sim sim(dir, {"--port", "0", "--endless-console", "--baud", "9600", "--set",
                  "console_delay_ms=900", kExamples + "/clean.scn"});
    ASSERT_FALSE(sim.line().empty());
    dir.write("policy.toml", "");
    dir.write("faketime.rc", "+0\n");
    const std::string events_path = dir.file("events.jsonl");
    const std::string err_path = dir.file("up_stderr.txt");

    // The time of day from the file, read again at every look at the clock.
    const std::vector<std::string> argv = with_faked_wall_clock(
        {{"FAKETIME_TIMESTAMP_FILE", dir.file("faketime.rc")},
         {"FAKETIME_NO_CACHE", "1"},
         {"KESTRO_CONFIG", dir.file("policy.toml")}},
        {KESTRO_UP_PATH, "--wait-limit", std::to_string(kWaitLimitMs), "--byte-limit", "100000000",
         "--events", events_path, "-x", "-t", "600", "-p", sim.line(), kPackage});
    Pipe out;
    OwnedFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(out.read.fd, 0);
    ASSERT_GE(err.fd, 0);
    const time_t launched_wall = time(nullptr);
    const int64_t launched = now_ms();
    proc::Child up;
    ASSERT_TRUE(up.start(argv, out.write.fd, err.fd, dir.path));
    close(out.write.release());  // the end of the pipe is kestro_up's end
    const int64_t deadline = launched + kWaitLimitMs + kMarginMs;

    std::string shown;
    const bool waiting = read_until(out.read.fd, shown, "console line 1\r\n", deadline);
    if (waiting) {
        dir.write("faketime.rc.new", std::string(GetParam().offset) + "\n");
        ASSERT_EQ(rename(dir.file("faketime.rc.new").c_str(), dir.file("faketime.rc").c_str()), 0);
    }
    const bool ended = waiting && read_until(out.read.fd, shown, "", deadline);
    const int status = up.wait_exit(ended ? 10000 : 0);
    const int64_t took = now_ms() - launched;
    const time_t ended_wall = time(nullptr);
    ASSERT_TRUE(waiting) << "the console was never shown\n" << read_file(err_path);
    ASSERT_TRUE(ended) << "still waiting " << took << " ms after the start\n"
                       << read_file(err_path);

    EXPECT_EQ(status, 7) << read_file(err_path);
    const std::string errors = read_file(err_path);
    EXPECT_TRUE(contains(errors, kGivenUp)) << errors;
    // The wait alone lasts its limit; the whole run not much longer.
    EXPECT_GE(took, kWaitLimitMs);
    EXPECT_LE(took, kWaitLimitMs + kMarginMs);

    // The summary's duration is the time that passed: at least the wait,
    // at most what the test saw (shown to a tenth of a second).
    const std::string summary = summary_of(errors);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(, (-?\d+\.\d) s$)"))) << summary;
    const double seconds = std::stod(m[1]);
    EXPECT_GE(seconds, kWaitLimitMs / 1000.0) << summary;
    EXPECT_LE(seconds, took / 1000.0 + 0.05) << summary;

    // The event stream's times go forward only and end at the same duration;
    // "started" names the moment of the start on the wall clock.
    std::vector<json> events;
    for (const std::string& line : split_lines(read_file(events_path)))
        events.push_back(json::parse(line, nullptr, false));
    ASSERT_GE(events.size(), 2u);
    int64_t last_ms = 0;
    for (const json& e : events) {
        ASSERT_TRUE(e.is_object() && e.contains("ms")) << e.dump();
        EXPECT_GE(e["ms"].get<int64_t>(), last_ms) << "times never go back: " << e.dump();
        last_ms = e["ms"].get<int64_t>();
    }
    EXPECT_GE(last_ms, kWaitLimitMs);
    EXPECT_LE(last_ms, took);
    const json& end = events.back();
    EXPECT_EQ(end["type"], "end");
    EXPECT_EQ(end["exit_status"], 7);
    EXPECT_GE(end["seconds"].get<double>(), kWaitLimitMs / 1000.0) << end.dump();
    const json& start = events.front();
    ASSERT_EQ(start["type"], "start");
    const time_t started = utc_seconds(start["started"].get<std::string>());
    EXPECT_GE(started, launched_wall) << start.dump();
    EXPECT_LE(started, ended_wall) << start.dump();
}

INSTANTIATE_TEST_SUITE_P(Steps, WallClockStep,
                         ::testing::Values(Step{"BackAnHour", "-1h"}, Step{"ForwardAnHour", "+1h"}),
                         [](const ::testing::TestParamInfo<Step>& info) {
                             return info.param.name;
                         });

// The simulator takes a TCP peer's bytes at the kernel's time of receipt, a
// wall-clock time, as a time ago. With its wall clock an hour ahead of the
// kernel's (as after a step between the receipt and the read), a byte did
// not come an hour ago: the device sees the first access code between the
// moment it was sent and the moment the simulator told of it.
TEST(SimulatorWallClock, APeersBytesKeepTheTimeTheyCame) {
    proc::TempDir dir;
    Pipe out, err;
    ASSERT_GE(out.read.fd, 0);
    ASSERT_GE(err.read.fd, 0);
    const int64_t launched = now_ms();
    proc::Child sim;
    ASSERT_TRUE(sim.start(
        with_faked_wall_clock({{"FAKETIME", "+1h"}}, {KESTRO_SIM_PATH, "--port", "0", "--pace",
                                                      "-v", kExamples + "/clean.scn"}),
        out.write.fd, err.write.fd, dir.path));
    close(out.write.release());
    close(err.write.release());
    const int64_t deadline = launched + 30000;
    std::string line, events;
    const bool named = read_until(out.read.fd, line, "\n", deadline);
    const int64_t listening = now_ms();
    ASSERT_TRUE(named) << line;
    ASSERT_EQ(line.rfind("127.0.0.1:", 0), 0u) << line;

    OwnedFd peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(line.find(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(peer.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel stamps what comes once the simulator has taken the connection.
    ASSERT_TRUE(read_until(err.read.fd, events, "run 1 start\n", deadline)) << events;
    const int64_t sent = now_ms();
    EXPECT_EQ(write(peer.fd, "7093\r", 5), 5);
    const bool seen = read_until(err.read.fd, events, "code1 ok\n", deadline);
    const int64_t told = now_ms();
    ASSERT_TRUE(seen) << events;

    // "kestro_sim MS code1 ok": MS since the simulator started, which was
    // between the launch and the naming of its line.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(events, m, std::regex(R"(kestro_sim +(-?\d+\.\d+) code1 ok\n)")))
        << events;
    const double at = std::stod(m[1]);
    EXPECT_GE(at, static_cast<double>(sent - listening)) << events;
    EXPECT_LE(at, static_cast<double>(told - launched)) << events;
}

}  // namespace
