// An update package read apart from the updater, for the end-to-end tests
// and the benchmarks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace e2e {

// The images of an update package, read here on their own so that a fault in
// the updater's parser cannot hide in a comparison.
struct Package {
    std::map<std::string, std::string> node_images;
    std::map<std::string, std::string> node_versions;
    std::map<std::string, std::string> ctrl_images;
};

inline Package read_package(const std::string& path) {
    Package p;
    std::string data = proc::read_file(path);
    size_t pos = 9;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string line = data.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.size() < 2 || line[1] != ':') continue;
        std::vector<size_t> commas;
        for (size_t i = 2; i < line.size() && commas.size() < 4; i++)
            if (line[i] == ',') commas.push_back(i);
        char k = line[0];
        if ((k == 'A' || k == 'B' || k == 'n') && commas.size() == 4) {
            std::string name = line.substr(2, commas[0] - 2);
            p.node_versions[name] = line.substr(commas[2] + 1, commas[3] - commas[2] - 1);
            p.node_images[name] = line.substr(commas[3] + 1);
        } else if (k == 'Q' && commas.size() >= 2) {
            p.ctrl_images[line.substr(2, commas[0] - 2)] = line.substr(commas[1] + 1);
        }
    }
    return p;
}

}  // namespace e2e
