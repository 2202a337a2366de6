// The records of a loaded update package. Once parsed, a package is only
// read: what a run learns about the nodes lives with the run
// (gateway/node_state.h).
//
// The package file is loaded once into one buffer. Version texts, controller
// and configuration names and every image are views into that buffer (zero
// copy); node names, at most five characters, are kept in the record. The
// records sit in three contiguous vectors, in file order, with an index of
// the nodes by name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestro {

inline constexpr size_t node_name_max = 5;

struct Node {
    char kind = 0;  // 'A', 'B', 'n'; for a node the package lacks '%', '?', '#' or '!'
    std::array<char, node_name_max + 1> name_text{};
    uint8_t name_len = 0;
    uint32_t addr = 0;
    uint32_t sub_addr = 0;
    std::string_view target_version;
    std::span<const uint8_t> image;

    std::string_view name() const { return {name_text.data(), name_len}; }
    const char* c_name() const { return name_text.data(); }
    void set_name(std::string_view n);
};

struct Controller {
    std::string_view name;
    uint32_t node = 0;  // index of its node (kind 'A') in Package::nodes
    std::span<const uint8_t> image;
};

struct Configuration {
    std::string_view name;
    std::vector<uint32_t> nodes;  // indexes into Package::nodes, each once
};

class Package {
   public:
    Package() = default;
    // The records point into `bytes`: a copy would point into the original.
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    Package(Package&&) = default;
    Package& operator=(Package&&) = default;

    std::vector<uint8_t> bytes;  // the file as loaded; the records point into it
    uint8_t format_version = 0;
    std::vector<Node> nodes;
    std::vector<Controller> controllers;
    std::vector<Configuration> configurations;

    // The node of that name, or nullptr.
    const Node* find_node(std::string_view name) const;
    int32_t node_index(std::string_view name) const;  // -1: none
    // Appends a node unless its name is taken (false).
    bool add_node(const Node& node);
    // Appends unless the name is taken (false).
    bool add_controller(const Controller& ctrl);
    bool add_configuration(Configuration config);

    const Node& node_of(const Controller& c) const { return nodes[c.node]; }

   private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using NameIndex = std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>>;
    NameIndex node_names_;
    NameIndex controller_names_;
    NameIndex configuration_names_;
};

}  // namespace kestro
