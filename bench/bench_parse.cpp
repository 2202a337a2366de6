// Package parse throughput and peak memory.
//
// Writes a large package (about 256 MB: thousands of node lines with binary
// images, controller and configuration lines), loads it the way the updater
// does (load_file into Package::bytes) and parses it with parse_package. The
// parse throughput is shown next to a plain memchr scan for line feeds over
// the same buffer, which is the floor any line-by-line parser has to pay; the
// peak resident memory next to the file size. Goals: parse at least half as
// fast as the scan, and peak memory at most the file size + 8 MiB.
//
// usage: bench_parse [package-path]   (default: a temporary file, removed at the end)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/big_package.h"
#include "package/package.h"
#include "package/parser.h"
#include "util/file.h"

namespace {

enum { ROUNDS = 5 };

size_t count_lines(const uint8_t* data, size_t size) {
    size_t lines = 0;
    const uint8_t* end = data + size;
    for (const uint8_t* p = data;
         (p = static_cast<const uint8_t*>(memchr(p, '\n', static_cast<size_t>(end - p)))); ++p) {
        ++lines;
    }
    return lines;
}

long vm_hwm_kib() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    fclose(f);
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool temporary = argc < 2;
    if (temporary) {
        char tmpl[] = "/tmp/bench_parse_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) {
            perror("mkstemp");
            return 1;
        }
        close(fd);
        path = tmpl;
    } else {
        path = argv[1];
    }
    if (!bench::write_big_package(path.c_str())) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }

    std::vector<double> scan_s, parse_s;
    size_t size = 0;
    size_t lines = 0, nodes = 0, ctrls = 0, configs = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        kestro::Package pkg;
        {
            auto loaded = kestro::load_file(path.c_str(), kestro::file_limit::package);
            if (!loaded) {
                fprintf(stderr, "%s: %s\n", loaded.error().message().c_str(),
                        loaded.error().reason().c_str());
                return 1;
            }
            pkg.bytes = std::move(*loaded);
        }
        size = pkg.bytes.size();

        // The floor: find every line feed, nothing else. The first pass is not
        // timed: it pays for the first touch of the fresh pages, which neither
        // timing should carry.
        for (int pass = 0; pass < 3; ++pass) {
            auto t0 = std::chrono::steady_clock::now();
            lines = count_lines(pkg.bytes.data(), pkg.bytes.size());
            if (pass > 0) scan_s.push_back(bench::seconds_since(t0));
        }

        auto t0 = std::chrono::steady_clock::now();
        auto parsed = kestro::parse_package(pkg);
        parse_s.push_back(bench::seconds_since(t0));
        if (!parsed) {
            fprintf(stderr, "parse_package failed: %d\n", static_cast<int>(parsed.error()));
            return 1;
        }
        nodes = pkg.nodes.size();
        ctrls = pkg.controllers.size();
        configs = pkg.configurations.size();
    }
    if (temporary) unlink(path.c_str());

    std::sort(scan_s.begin(), scan_s.end());
    std::sort(parse_s.begin(), parse_s.end());
    const double scan = scan_s[scan_s.size() / 2], parse = parse_s[ROUNDS / 2];  // medians
    const double gb = static_cast<double>(size) / 1e9;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const double peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
    const double file_mib = static_cast<double>(size) / (1024.0 * 1024.0);

    printf("package: %zu bytes, %zu lines: %zu nodes, %zu controllers, %zu configurations\n", size,
           lines, nodes, ctrls, configs);
    printf("memchr scan:   %8.3f ms  %6.2f GB/s   (median of %zu)\n", scan * 1e3, gb / scan,
           scan_s.size());
    printf("parse_package: %8.3f ms  %6.2f GB/s   (median of %d; best %.3f ms)\n", parse * 1e3,
           gb / parse, ROUNDS, parse_s[0] * 1e3);
    printf("parse / scan speed: %.2f  (goal >= 0.50: %s)\n", scan / parse,
           scan / parse >= 0.5 ? "met" : "MISSED");
    printf(
        "peak RSS: %.1f MiB (VmHWM %.1f MiB), file %.1f MiB, over file %.1f MiB  (goal <= 8 MiB: "
        "%s)\n",
        peak_mib, vm_hwm_kib() / 1024.0, file_mib, peak_mib - file_mib,
        peak_mib - file_mib <= 8.0 ? "met" : "MISSED");
    return 0;
}
