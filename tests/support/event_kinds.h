// The sequence of what a run did, from the lines of its event stream:
// "phase:unlock", "progress", "node", ... A phase is named with its step,
// and a run of events of one kind (the progress of an image, two errors in
// a row) is one entry, so that the sequence does not depend on the image
// sizes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ktest {

inline std::vector<std::string> event_kinds(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> v;
    for (const nlohmann::json& e : events) {
        std::string t = e["type"];
        if (t == "phase") t += ":" + e["phase"].get<std::string>();
        if (v.empty() || v.back() != t) v.push_back(t);
    }
    return v;
}

}  // namespace ktest
