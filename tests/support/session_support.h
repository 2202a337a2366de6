// Helpers for the session-phase tests: packages built by hand (records made the
// way the parser makes them), inventories, the boot command frames and a
// compact rendering of the fake link's timeline.
#pragma once

#include <cstdio>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "package/model.h"
#include "tests/support/fake_link.h"
#include "util/util.h"

namespace session_test {

// The frame of a boot command without payload, as written to the link.
inline std::string frame(char letter, std::string_view payload = {}) {
    return std::string("BOOT_GW_COMMAND:") + letter + std::string(payload);
}

// Renders bytes readable: printable ASCII as is, the rest as \xNN.
inline std::string printable(std::string_view bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            s += b;
        }
    }
    return s;
}

// One entry per event: "w:<bytes>", "t200" (read time-out), "e-5" (read error),
// "s100" (sleep), "o3000,-1" (time-outs set), "close".
inline std::vector<std::string> timeline(const fake::FakeLink& link) {
    std::vector<std::string> v;
    for (const auto& e : link.events) {
        switch (e.kind) {
            case fake::Event::Write:
                v.push_back("w:" + printable(e.bytes));
                break;
            case fake::Event::Timeout:
                v.push_back("t" + std::to_string(e.value));
                break;
            case fake::Event::ReadError:
                v.push_back("e" + std::to_string(e.value));
                break;
            case fake::Event::Sleep:
                v.push_back("s" + std::to_string(e.value));
                break;
            case fake::Event::SetTimeouts:
                v.push_back("o" + std::to_string(e.value) + "," + std::to_string(e.value2));
                break;
            case fake::Event::Close:
                v.push_back("close");
                break;
        }
    }
    return v;
}

// A package whose records are built directly; released with pkg_release like
// the program's own. Texts live in the object (as they would in the file buffer).
class TestPackage {
   public:
    update_package pkg{};

    explicit TestPackage(uint8_t format_version = 0) {
        pkg_init(&pkg);
        pkg.format_version = format_version;
    }
    ~TestPackage() { pkg_release(&pkg); }
    TestPackage(const TestPackage&) = delete;
    TestPackage& operator=(const TestPackage&) = delete;

    node_entry* add_node(std::string_view name, uint32_t addr = 1, std::string_view target = {},
                         std::string_view image = "img", char kind = 'A') {
        auto* n = static_cast<node_entry*>(util_calloc(sizeof(node_entry)));
        n->name = text(name);
        n->name_len = static_cast<uint8_t>(name.size());
        n->addr = addr;
        n->kind = kind;
        n->target_version = text(target.empty() ? std::string(name) + " 2.0" : target);
        std::string_view img = texts_.emplace_back(image);
        n->image = reinterpret_cast<const uint8_t*>(img.data());
        n->image_len = static_cast<uint32_t>(img.size());
        list_append(pkg.nodes, n, false);
        return n;
    }

    ctrl_entry* add_ctrl(std::string_view name, node_entry* node, std::string_view image) {
        auto* c = static_cast<ctrl_entry*>(util_calloc(sizeof(ctrl_entry)));
        c->name = text(name);
        c->node = node;
        std::string_view img = texts_.emplace_back(image);
        c->image = reinterpret_cast<const uint8_t*>(img.data());
        c->image_len = static_cast<uint32_t>(img.size());
        list_append(pkg.ctrls, c, false);
        return c;
    }

    config_entry* add_config(std::string_view name, std::initializer_list<node_entry*> nodes) {
        auto* c = static_cast<config_entry*>(util_calloc(sizeof(config_entry)));
        c->name = text(name);
        c->nodes = list_new();
        for (node_entry* n : nodes) list_append(c->nodes, n, false);
        c->node_count = static_cast<uint32_t>(nodes.size());
        list_append(pkg.configs, c, false);
        return c;
    }

   private:
    std::deque<std::string> texts_;
    char* text(std::string_view s) { return texts_.emplace_back(s).data(); }
};

// An unknown-node record as the inventory query makes it (owns its name).
inline node_entry* unknown_node(std::string_view name, char kind = '!') {
    auto* n = static_cast<node_entry*>(util_calloc(sizeof(node_entry)));
    n->name = static_cast<char*>(util_calloc(name.size() + 1));
    name.copy(n->name, name.size());
    n->name_len = static_cast<uint8_t>(name.size());
    n->kind = kind;
    return n;
}

// An inventory released at the end of the scope as main releases it.
class Inventory {
   public:
    list_cell* head = list_new();
    Inventory() = default;
    Inventory(std::initializer_list<node_entry*> nodes) {
        for (node_entry* n : nodes) add(n);
    }
    ~Inventory() { list_free(head, unknown_node_release); }
    Inventory(const Inventory&) = delete;
    Inventory& operator=(const Inventory&) = delete;
    void add(node_entry* n) { list_append(head, n, false); }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (const list_cell* c = head->next; c; c = c->next)
            v.emplace_back(static_cast<const node_entry*>(c->item)->name);
        return v;
    }
};

}  // namespace session_test
