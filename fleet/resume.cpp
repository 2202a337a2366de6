#include "fleet/resume.h"

namespace kestro::fleet {

std::optional<std::string> resume_verdict(const nlohmann::json& report, std::string_view sha256,
                                          RunMode mode) {
    if (!report.is_object()) return std::nullopt;
    auto text_at = [&](const nlohmann::json& object,
                       const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto status = report.find("exit_status");
    if (status == report.end() || !status->is_number_integer() || *status != 0) return std::nullopt;
    const auto package = report.find("package");
    if (package == report.end() || !package->is_object() || text_at(*package, "sha256") != sha256)
        return std::nullopt;
    if (text_at(report, "mode") != mode_name(mode)) return std::nullopt;
    if (mode == RunMode::update || mode == RunMode::view) {
        const auto read = report.find("inventory_read");
        if (read == report.end() || *read != true) return std::nullopt;
        const auto nodes = report.find("nodes");
        if (nodes == report.end() || !nodes->is_array() || nodes->empty()) return std::nullopt;
        for (const nlohmann::json& n : *nodes) {
            if (!n.is_object()) return std::nullopt;
            const auto result = text_at(n, "result");
            if (result != "updated" && result != "current") return std::nullopt;
        }
    }
    return "done at " + text_at(report, "started").value_or("?");
}

}  // namespace kestro::fleet
