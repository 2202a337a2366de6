// Fuzzes kestro-fleet's inventory: the CSV reader (libcsv, with the line
// count kept alongside) and the checks of each record. The input is the
// inventory's text; every package it names is taken as usable, but for
// names ending in "x.dax"; no name service is asked. Checks that each
// record and problem names a line of the file, in order, and that each
// gateway passed the checks whole.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/csv.h"
#include "fleet/inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const kestro::fleet::CsvFile csv = kestro::fleet::read_csv(text);
    uint32_t last = 0;
    for (const auto& record : csv.records) {
        if (record.line < 1 || record.line > csv.lines || record.line < last) abort();
        last = record.line;
    }
    for (const auto& p : csv.problems)
        if (p.line < 1 || p.line > csv.lines) abort();

    auto check = [](const std::string& path) -> std::optional<std::string> {
        if (path.ends_with("x.dax")) return "does not exist";
        return std::nullopt;
    };
    // No name service: a host stands for one of four loopback addresses, by
    // its length, so that records of different names meet.
    auto resolve = [](const kestro::TelnetAddress& a) -> kestro::Resolution {
        kestro::Endpoint e;
        auto& in = reinterpret_cast<sockaddr_in&>(e.address);
        in.sin_family = AF_INET;
        in.sin_port = htons(a.port);
        in.sin_addr.s_addr = htonl(0x7f000000u + static_cast<uint32_t>(a.host.size() % 4));
        e.length = sizeof in;
        return std::vector<kestro::Endpoint>{e};
    };
    const kestro::fleet::Inventory inv =
        kestro::fleet::check_inventory(text, "/site", check, resolve);
    uint32_t previous = 0;
    for (const auto& p : inv.problems) {
        if (p.line < previous || p.line < 1 || p.reason.empty()) abort();
        previous = p.line;
    }
    if (inv.problems.empty()) {
        for (const auto& g : inv.gateways) {
            if (g.name.empty() || g.name.size() > 64 || g.address.empty()) abort();
            if (g.package.empty() || g.package.front() != '/') abort();
            if (g.mode == kestro::RunMode::interactive) abort();
        }
    }
    return 0;
}
