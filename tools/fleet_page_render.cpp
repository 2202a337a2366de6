// fleet_page_render FOLDER: writes the fleet page of a kestro-fleet results
// folder (fleet.json and the gateways' folders with their event streams) to
// standard output. A developer's tool: it shows the page of any fleet run
// without running one.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "fleet/page.h"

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
    nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    if (report.is_discarded() || !report.is_object()) {
        std::cerr << "fleet_page_render: " << folder << "/fleet.json is no JSON object\n";
        return 1;
    }
    std::cout << kestro::fleet_page(report, kestro::fleet_events(folder, report));
    std::cout.flush();
    return std::cout ? 0 : 1;
}
