// Fuzzes the fleet's readers and its page. The input is JSON Lines: the
// first line is a fleet report, read as a page drawn later reads fleet.json;
// the rest is the event streams of the runs of the report's first gateway,
// fed to the stream's line reader in pieces as a growing file gives them; a
// line starting with "---" starts the next run. The page must come out
// whatever the input's shape, as valid UTF-8 (dump() throws on anything else).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet_model.h"
#include "fleet/page.h"
#include "fleet/run_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestro;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t first_end = input.find('\n');
    auto report = fleet::parse_fleet_report(input.substr(0, first_end));
    input.remove_prefix(first_end == std::string_view::npos ? input.size() : first_end + 1);
    if (!report) return 0;
    const std::string name = report->gateways.empty() ? "" : report->gateways[0].name;
    std::vector<GatewayEvents> runs;
    while (true) {
        // This run's lines, to a line "---" or the end.
        size_t end = input.starts_with("---") ? 0 : input.find("\n---");
        std::string_view run = input.substr(0, end);
        runs.push_back({name, static_cast<int>(runs.size()) + 1, std::nullopt, {}});
        fleet::EventLines lines;
        // Pieces of 7 bytes: lines that arrive across reads.
        for (size_t at = 0; at < run.size(); at += 7)
            for (fleet::EventRead& e : lines.feed(run.substr(at, 7)))
                if (e.event) runs.back().events.push_back(std::move(*e.event));
        if (auto last = lines.finish(); last && last->event)
            runs.back().events.push_back(std::move(*last->event));
        if (end == std::string_view::npos) break;
        const size_t next = input.find('\n', end + 1);
        if (next == std::string_view::npos) break;
        input.remove_prefix(next + 1);
    }
    std::string page = fleet_page(*report, runs);
    (void)nlohmann::json(page).dump();
    (void)fleet::fleet_report_json(*report);
    return 0;
}
