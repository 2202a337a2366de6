// fleet_page_render FOLDER: writes the fleet page of a kestro-fleet results
// folder (fleet.json and the gateways' folders with their event streams) to
// standard output. A developer's tool: it shows the page of any fleet run
// without running one.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "fleet/fleet_model.h"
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
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto report = kestro::fleet::parse_fleet_report(text);
    if (!report) {
        std::cerr << "fleet_page_render: " << folder << "/fleet.json: " << report.error() << "\n";
        return 1;
    }
    std::cout << kestro::fleet_page(*report, kestro::fleet_events(folder, *report));
    std::cout.flush();
    return std::cout ? 0 : 1;
}
