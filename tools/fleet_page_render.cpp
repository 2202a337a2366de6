// fleet_page_render FOLDER: writes the fleet page of a kestro-fleet results
// folder to standard output. The folder holds fleet.json and one folder per
// gateway with the event stream of its last run (events.jsonl) and those of
// its earlier runs in the folders fleet.json names (attempt-K/events.jsonl).
// A developer's tool: it shows the page of any fleet run without running one.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/page.h"

namespace {

using json = nlohmann::json;

// The lines of an event stream; a line that is no JSON (the last one of a
// run cut short) is left out.
std::vector<json> read_events(const std::string& path) {
    std::vector<json> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        json e = json::parse(line, nullptr, false);
        if (!e.is_discarded()) events.push_back(std::move(e));
    }
    return events;
}

std::string text(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fleet_page_render FOLDER > fleet.html\n";
        return 2;
    }
    const std::string folder = argv[1];
    std::ifstream in(folder + "/fleet.json");
    if (!in) {
        std::cerr << "fleet_page_render: cannot read " << folder << "/fleet.json\n";
        return 1;
    }
    json report = json::parse(in, nullptr, false);
    if (report.is_discarded() || !report.is_object()) {
        std::cerr << "fleet_page_render: " << folder << "/fleet.json is no JSON object\n";
        return 1;
    }
    std::vector<kestro::GatewayEvents> runs;
    const json gateways = report.value("gateways", json::array());
    for (const json& g : gateways.is_array() ? gateways : json::array()) {
        const std::string name = text(g, "name");
        const std::string dir = text(g, "dir");
        if (name.empty() || dir.empty()) continue;
        int attempt = 1;
        auto earlier = g.find("earlier_attempts");
        if (earlier != g.end() && earlier->is_array()) {
            for (const json& e : *earlier) {
                runs.push_back({name, attempt++, std::nullopt,
                                read_events(folder + "/" + text(e, "dir") + "/events.jsonl")});
            }
        }
        runs.push_back(
            {name, attempt, std::nullopt, read_events(folder + "/" + dir + "/events.jsonl")});
    }
    std::cout << kestro::fleet_page(report, runs);
    std::cout.flush();
    return std::cout ? 0 : 1;
}
