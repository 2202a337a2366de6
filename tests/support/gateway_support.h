// Helpers for the gateway tests: a package parsed from text, an inventory that
// frees itself, node descriptions for table comparisons, and a compact
// rendering of the fake link's timeline.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "package/model.h"
#include "package/parser.h"
#include "tests/support/fake_link.h"
#include "util/util.h"
#include "xmodem/xmodem.h"

namespace gw_test {

// A small package of format 0: ABCd has an image, XYZa has none, QRS1t has
// a five-character name.
inline constexpr std::string_view small_package =
    "[dax_v0]\n"
    "A:ABCd,01,00,ABCd 2.0,IMAGE-ABCd\n"
    "B:XYZa,04,00,XYZa 1.1,\n"
    "n:QRS1t,08,02,QRS1t 3.0,IMG\n"
    "q:pair,ABCd,XYZa\n";

// An update package parsed from text with the program's own parser.
class Package {
   public:
    update_package pkg{};
    int parse_result = 0;

    explicit Package(std::string_view text = small_package) {
        pkg_init(&pkg);
        pkg.data = static_cast<uint8_t*>(util_calloc(text.size() + 1));
        memcpy(pkg.data, text.data(), text.size());
        pkg.size = static_cast<uint32_t>(text.size());
        parse_result = pkg_parse("test.dax", &pkg);
    }
    ~Package() { pkg_release(&pkg); }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    node_entry* node(const char* name) const {
        return static_cast<node_entry*>(list_find(pkg.nodes, name));
    }
};

// An inventory list, freed with its unknown-node records.
struct Inventory {
    list_cell* head = nullptr;
    Inventory() = default;
    explicit Inventory(list_cell* h) : head(h) {}
    ~Inventory() { list_free(head, unknown_node_release); }
    Inventory(const Inventory&) = delete;
    Inventory& operator=(const Inventory&) = delete;

    std::vector<node_entry*> items() const {
        std::vector<node_entry*> v;
        if (head)
            for (list_cell* c = head->next; c; c = c->next)
                v.push_back(static_cast<node_entry*>(c->item));
        return v;
    }
    void append(node_entry* node) { list_append(head ? head : (head = list_new()), node, false); }
};

// Flag letters: K known, V version read, U up to date, P pending, D updated.
inline std::string flag_letters(uint8_t flags) {
    std::string s;
    if (flags & NODE_KNOWN) s += 'K';
    if (flags & NODE_VERSION_READ) s += 'V';
    if (flags & NODE_UP_TO_DATE) s += 'U';
    if (flags & NODE_UPDATE_PENDING) s += 'P';
    if (flags & NODE_UPDATED) s += 'D';
    return s;
}

// One node as a line: package nodes "ABCd [KVP] 'ABCd 1.9'", unknown nodes
// "a02% t'%' @2,0 ''"; prev_version is shown only when it differs.
inline std::string describe(const node_entry* n) {
    char b[256];
    std::string prev = strcmp(n->prev_version, n->cur_version) == 0
                           ? ""
                           : std::string(" prev '") + n->prev_version + "'";
    if (n->flags & NODE_KNOWN)
        snprintf(b, sizeof b, "%s [%s] '%s'%s", n->name, flag_letters(n->flags).c_str(),
                 n->cur_version, prev.c_str());
    else
        snprintf(b, sizeof b, "%s t'%c' @%X,%X '%s'%s%s", n->name, n->kind, n->addr, n->sub_addr,
                 n->cur_version, prev.c_str(), n->flags ? " flags!" : "");
    return b;
}

inline std::vector<std::string> describe(const std::vector<node_entry*>& nodes) {
    std::vector<std::string> v;
    for (const node_entry* n : nodes) v.push_back(describe(n));
    return v;
}

// One entry per event of the fake link:
//   "cmd A", "cmd Y 01 00"       boot command frames (letter, payload in hex)
//   "block 1", "eot", "can can"  XMODEM frames
//   "write <hex>"                anything else written
//   "wait 200"                   a read that timed out
//   "read error -1", "sleep 600", "timeouts 1500/-2", "close"
inline std::vector<std::string> timeline(const fake::FakeLink& link) {
    static constexpr std::string_view prefix = "BOOT_GW_COMMAND:";
    std::vector<std::string> v;
    for (const auto& e : link.events) {
        switch (e.kind) {
            case fake::Event::Write: {
                std::string_view w = e.bytes;
                if (w.substr(0, prefix.size()) == prefix && w.size() > prefix.size()) {
                    std::string s = "cmd ";
                    s += w[prefix.size()];
                    std::string payload = fake::hex(w.substr(prefix.size() + 1));
                    if (!payload.empty()) s += " " + payload;
                    v.push_back(s);
                } else if (w.size() == XM_FRAME && w[0] == XM_SOH) {
                    v.push_back("block " + std::to_string(static_cast<uint8_t>(w[1])));
                } else if (w == std::string_view("\x04", 1)) {
                    v.push_back("eot");
                } else if (w == "\x18\x18") {
                    v.push_back("can can");
                } else {
                    v.push_back("write " + fake::hex(w));
                }
                break;
            }
            case fake::Event::Timeout:
                v.push_back("wait " + std::to_string(e.value));
                break;
            case fake::Event::ReadError:
                v.push_back("read error " + std::to_string(e.value));
                break;
            case fake::Event::Sleep:
                v.push_back("sleep " + std::to_string(e.value));
                break;
            case fake::Event::SetTimeouts:
                v.push_back("timeouts " + std::to_string(e.value) + "/" + std::to_string(e.value2));
                break;
            case fake::Event::Close:
                v.push_back("close");
                break;
        }
    }
    return v;
}

}  // namespace gw_test
