// Signature check and package digest times, and kestro_pkg info's peak memory.
//
// Writes a large package (about 256 MB, the same layout as bench_parse),
// makes a minisign key pair and signs the package with minisign (prehashed,
// its default). Then, each a median of a few runs:
//   - kestro_up's check (kestro::check_signature in this process, over the
//     bytes loaded as the updater loads them) next to `minisign -Vm FILE -p
//     KEY` on the same file; goal: at most 1.1 times minisign's time;
//   - `kestro_pkg info FILE` (SHA-256 of every image and of the file) next
//     to `sha256sum FILE`; goal: at most 0.5 times sha256sum's time;
//   - kestro_pkg info's peak resident memory (ru_maxrss from wait4); goal: at
//     most the file size + 8 MiB.
// minisign must be installed.
//
// usage: bench_signature [work-folder]   (default: a temporary folder, removed at the end)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/big_package.h"
#include "trust/policy.h"
#include "util/file.h"

namespace {

enum { ROUNDS = 5 };

const char* const minisign = "/usr/bin/minisign";
const char* const sha256sum = "/usr/bin/sha256sum";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One run of a program, its output thrown away: wall time, peak resident
// memory of that process alone (KiB), exit status.
struct Run {
    double seconds = 0;
    long maxrss_kib = -1;
    int status = -1;
};

Run run_measured(const std::vector<std::string>& argv) {
    Run out;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) return out;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) return out;
    }
    out.seconds = bench::seconds_since(t0);
    out.maxrss_kib = ru.ru_maxrss;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

// ROUNDS runs after one that is not counted (it warms the page cache).
bool measure(const std::vector<std::string>& argv, std::vector<Run>& runs) {
    if (run_measured(argv).status != 0) {
        fprintf(stderr, "%s failed\n", argv[0].c_str());
        return false;
    }
    for (int i = 0; i < ROUNDS; ++i) {
        Run r = run_measured(argv);
        if (r.status != 0) {
            fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), r.status);
            return false;
        }
        runs.push_back(r);
    }
    return true;
}

double median_seconds(const std::vector<Run>& runs) {
    std::vector<double> s;
    for (const Run& r : runs) s.push_back(r.seconds);
    return median(s);
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    if (access(minisign, X_OK) != 0) {
        fprintf(stderr, "%s is needed\n", minisign);
        return 1;
    }
    std::string folder;
    const bool temporary = argc < 2;
    if (temporary) {
        char tmpl[] = "/tmp/bench_signature_XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 1;
        }
        folder = tmpl;
    } else {
        folder = argv[1];
        std::filesystem::create_directories(folder);
    }
    const std::string pkg = folder + "/bench.dax", pub = folder + "/bench.pub",
                      sec = folder + "/bench.sec";
    const std::string kestro_pkg = bench::exe_dir() + "/kestro_pkg";
    auto cleanup = [&] {
        if (temporary) std::filesystem::remove_all(folder);
    };

    if (!bench::write_big_package(pkg)) {
        cleanup();
        return 1;
    }
    std::filesystem::remove(pub);
    std::filesystem::remove(sec);
    if (bench::run_quiet({minisign, "-G", "-W", "-p", pub, "-s", sec}) != 0 ||
        bench::run_quiet({minisign, "-S", "-m", pkg, "-s", sec, "-t", "bench package"}) != 0) {
        fprintf(stderr, "minisign could not make a key or sign\n");
        cleanup();
        return 1;
    }

    // kestro_up's check, in this process, over the bytes as the updater loads them.
    kestro::SignaturePolicy policy;
    policy.key_files = {pub};
    std::vector<double> check_s, load_check_s;
    size_t size = 0;
    for (int round = 0; round <= ROUNDS; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        auto bytes = kestro::load_file(pkg.c_str(), kestro::file_limit::package);
        if (!bytes) {
            fprintf(stderr, "%s: %s\n", bytes.error().message().c_str(),
                    bytes.error().reason().c_str());
            cleanup();
            return 1;
        }
        size = bytes->size();
        auto t1 = std::chrono::steady_clock::now();
        auto verified = kestro::check_signature(policy, pkg, *bytes);
        const double check = bench::seconds_since(t1), load_check = bench::seconds_since(t0);
        if (!verified) {
            fprintf(stderr, "check_signature refused: %s\n", verified.error().reason.c_str());
            cleanup();
            return 1;
        }
        if (round == 0) continue;  // warms the page cache
        check_s.push_back(check);
        load_check_s.push_back(load_check);
    }

    std::vector<Run> minisign_runs, info_runs, sha_runs;
    if (!measure({minisign, "-V", "-q", "-m", pkg, "-p", pub}, minisign_runs) ||
        !measure({kestro_pkg, "info", pkg}, info_runs) || !measure({sha256sum, pkg}, sha_runs)) {
        cleanup();
        return 1;
    }
    cleanup();

    const double check = median(check_s), load_check = median(load_check_s);
    const double mini = median_seconds(minisign_runs);
    const double info = median_seconds(info_runs), sha = median_seconds(sha_runs);
    long peak_kib = 0;
    for (const Run& r : info_runs) peak_kib = std::max(peak_kib, r.maxrss_kib);
    const double file_mib = static_cast<double>(size) / (1024.0 * 1024.0);
    const double peak_mib = static_cast<double>(peak_kib) / 1024.0;

    printf("package: %zu bytes (%.1f MiB), medians of %d runs (one more run first, not counted)\n",
           size, file_mib, ROUNDS);
    printf("%-44s %12s %12s %8s %-10s %s\n", "measure", "value", "reference", "ratio", "goal",
           "result");
    printf("%-44s %10.1f ms %10.1f ms %8.2f %-10s %s\n", "check_signature vs minisign -Vm",
           check * 1e3, mini * 1e3, check / mini, "<= 1.10", verdict(check / mini <= 1.10));
    printf("%-44s %10.1f ms %10.1f ms %8.2f %-10s %s\n",
           "  (load_file + check_signature vs minisign)", load_check * 1e3, mini * 1e3,
           load_check / mini, "-", "-");
    printf("%-44s %10.1f ms %10.1f ms %8.2f %-10s %s\n", "kestro_pkg info vs sha256sum", info * 1e3,
           sha * 1e3, info / sha, "<= 0.50", verdict(info / sha <= 0.5));
    printf("%-44s %9.1f MiB %9.1f MiB %8.2f %-10s %s\n", "kestro_pkg info peak RSS vs file size",
           peak_mib, file_mib, peak_mib / file_mib, "<= +8 MiB",
           verdict(peak_mib - file_mib <= 8.0));
    printf("  peak over file size: %.1f MiB (largest ru_maxrss of the %d counted runs)\n",
           peak_mib - file_mib, ROUNDS);
    return 0;
}
