/*
 * Adds nodes, controllers and configurations in arrival order, each behind a name index that
 * refuses a taken name, and looks nodes up by name through that index.
 */
#include "package/package.h"

#include <algorithm>

namespace kestro {

void Node::set_name(std::string_view n) {
    // Longer names are cut to five characters: "ABCDEFG" keeps "ABCDE", and the fill leaves a NUL
    // after them for c_name.
    name_len = static_cast<uint8_t>(std::min(n.size(), node_name_max));
    name_text.fill('\0');
    std::copy_n(n.begin(), name_len, name_text.begin());
}

int32_t Package::node_index(std::string_view name) const {
    auto it = node_names_.find(name);
    return it == node_names_.end() ? -1 : static_cast<int32_t>(it->second);
}

const Node* Package::find_node(std::string_view name) const {
    int32_t i = node_index(name);
    return i < 0 ? nullptr : &nodes[static_cast<size_t>(i)];
}

bool Package::add_node(const Node& node) {
    // The index is the size before push_back, where the record lands; a duplicate leaves map and
    // vector untouched, so the first record of a name wins.
    auto [it, added] =
        node_names_.try_emplace(std::string(node.name()), static_cast<uint32_t>(nodes.size()));
    if (added) nodes.push_back(node);
    return added;
}

bool Package::add_controller(const Controller& ctrl) {
    auto [it, added] = controller_names_.try_emplace(std::string(ctrl.name),
                                                     static_cast<uint32_t>(controllers.size()));
    if (added) controllers.push_back(ctrl);
    return added;
}

bool Package::add_configuration(Configuration config) {
    auto [it, added] = configuration_names_.try_emplace(
        std::string(config.name), static_cast<uint32_t>(configurations.size()));
    if (added) configurations.push_back(std::move(config));
    return added;
}

}  // namespace kestro
