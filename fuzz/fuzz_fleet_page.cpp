// Fuzzes the fleet page. The input is JSON Lines: the first line is the
// fleet report, each further line an event of a run of the report's first
// gateway; a line starting with "---" starts that gateway's next run. Lines
// that are no JSON are left out, as the results folder's reader does. The
// page must come out whatever the report's shape, as valid UTF-8 (dump()
// throws on anything else).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using nlohmann::json;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    json report;
    std::vector<kestro::GatewayEvents> runs;
    std::string name;
    bool first = true;
    while (!input.empty()) {
        size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (first) {
            first = false;
            report = json::parse(line, nullptr, false);
            if (report.is_discarded()) return 0;
            if (report.is_object() && report.contains("gateways") &&
                report["gateways"].is_array() && !report["gateways"].empty() &&
                report["gateways"][0].is_object() && report["gateways"][0].contains("name") &&
                report["gateways"][0]["name"].is_string())
                name = report["gateways"][0]["name"].get<std::string>();
            runs.push_back({name, 1, std::nullopt, {}});
            continue;
        }
        if (line.substr(0, 3) == "---") {
            runs.push_back({name, static_cast<int>(runs.size()) + 1, std::nullopt, {}});
            continue;
        }
        json event = json::parse(line, nullptr, false);
        if (!event.is_discarded()) runs.back().events.push_back(std::move(event));
    }
    if (first) return 0;
    std::string page = kestro::fleet_page(report, runs);
    (void)json(page).dump();
    return 0;
}
