// Fuzzes the reader of one fleet output's fleet.json (kestro-fleet report):
// any bytes give a state and, unless read, a reason; a report read whole
// goes through the merged report and its page, which must come out as
// valid UTF-8 (dump() throws on anything else).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kestro::fleet::OutputState;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<kestro::fleet::FleetOutput> sites;
    sites.push_back(kestro::fleet::parse_fleet_output(text));
    kestro::fleet::FleetOutput& out = sites.back();
    if ((out.state == OutputState::read) == !out.reason.empty()) __builtin_trap();
    if (out.state != OutputState::read && !out.report.is_null()) __builtin_trap();
    out.site = "site";
    out.folder = "/nonexistent-kestro-fuzz";
    const std::string page = kestro::fleet::rollout_page(sites, "2026-01-01T00:00:00Z");
    (void)nlohmann::json(page).dump();
    (void)kestro::fleet::rollout_report(sites, "2026-01-01T00:00:00Z").dump();
    return 0;
}
